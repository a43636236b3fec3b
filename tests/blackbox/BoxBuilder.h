// A flight recorder's box made in memory, slot by slot as the recorder
// writes them, for the reader's tests and its fuzzing harness.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "blackbox/BoxFormat.h"

namespace halvik::test {

// The header of a box of `slots` slots after `cycles` cycles, with an end
// record when `ended`, its checksums made.
inline blackbox::Header BuildHeader(std::uint32_t slots, std::uint64_t cycles, bool ended) {
    blackbox::Header h{};
    std::memcpy(h.magic, blackbox::kMagic, sizeof h.magic);
    h.version = blackbox::kVersion;
    h.headerBytes = sizeof(blackbox::Header);
    h.cycleBytes = sizeof(blackbox::Cycle);
    h.slots = slots;
    h.periodNs = 1250000;
    h.cyclesPerSec = 1000000000;
    h.scheduleFirstNs = 1000;
    h.scheduleIntervalNs = 1250000;
    std::strcpy(h.revision, "test");
    if (ended) {
        h.endMark = blackbox::kEndMark;
        h.endStatus = 0;
        h.endCycles = cycles;
        std::strcpy(h.endReport, "Error: Object lost - 1 Test.cpp");
        h.endChecksum = blackbox::EndChecksum(h);
    }
    h.headerChecksum = blackbox::HeaderChecksum(h);
    return h;
}

// The whole entry of cycle `seq` (1, 2, ...): released 20 us late, a frame
// received, two runs of accesses and one clock reading.
inline blackbox::Cycle BuildCycle(std::uint64_t seq) {
    blackbox::Cycle c{};
    c.tick = seq;
    c.releaseNs = static_cast<std::int64_t>(1000 + (seq - 1) * 1250000 + 20000);
    c.flags = blackbox::kCamera | blackbox::kFrame;
    c.camera = 1;
    c.recvResult = 24;
    c.frameWaitNs = static_cast<std::int64_t>(seq * 1000);
    c.accessCount = 2;
    c.accesses[0] = {0x305, 1, 0, 5};
    c.accesses[1] = {0x304, 2, 1, 1};
    c.clockCount = 1;
    c.clocks[0] = seq * 1250000;
    c.state.aCmd = static_cast<double>(seq) / 3.0;
    c.state.cnt = static_cast<std::int64_t>(seq);
    c.checksum = blackbox::Checksum(c);
    c.begin = c.end = seq;
    return c;
}

// A box of `slots` slots after `cycles` cycles (the ring wrapped when there
// were more cycles than slots), every entry whole, with an end record when
// `ended`.
inline std::vector<unsigned char> BuildBox(std::uint32_t slots, std::uint64_t cycles, bool ended) {
    std::vector<unsigned char> file(blackbox::FileBytes(slots), 0);
    const blackbox::Header h = BuildHeader(slots, cycles, ended);
    std::memcpy(file.data(), &h, sizeof h);
    for (std::uint64_t seq = cycles > slots ? cycles - slots + 1 : 1; seq <= cycles; ++seq) {
        const blackbox::Cycle c = BuildCycle(seq);
        std::memcpy(file.data() + blackbox::kHeaderBytes + (seq - 1) % slots * blackbox::kCycleBytes, &c, sizeof c);
    }
    return file;
}

// The ring of the other threads' accesses after the cycles, `othersSlots`
// entries, holding `records` (numbered as they are) in their slots.
inline void AddOthers(std::vector<unsigned char>& file, std::uint32_t othersSlots,
                      const std::vector<blackbox::Other>& records) {
    blackbox::Header h;
    std::memcpy(&h, file.data(), sizeof h);
    h.othersOffset = blackbox::FileBytes(h.slots);
    h.othersSlots = othersSlots;
    h.otherBytes = sizeof(blackbox::Other);
    h.headerChecksum = blackbox::HeaderChecksum(h);
    std::memcpy(file.data(), &h, sizeof h);
    file.resize(blackbox::FileBytes(h.slots, othersSlots), 0);
    for (const blackbox::Other& o : records)
        std::memcpy(file.data() + h.othersOffset + (o.begin - 1) % othersSlots * blackbox::kOtherBytes, &o, sizeof o);
}

// Another thread's write, number `number`, after the loop's `after`
// accesses of cycle `cycle`.
inline blackbox::Other OtherWrite(std::uint64_t number, std::uint64_t cycle, std::uint32_t after, std::uint16_t port,
                                  std::uint8_t value, const char* thread, std::uint8_t flags = blackbox::kOtherWrite) {
    blackbox::Other o{};
    o.begin = o.end = number;
    o.cycle = cycle;
    o.after = after;
    o.tid = 7;
    o.port = port;
    o.value = value;
    o.flags = flags;
    std::strncpy(o.thread, thread, sizeof o.thread - 1);
    return o;
}

// Where slot `slot` begins in the file.
inline std::size_t SlotOffset(std::uint64_t slot) { return blackbox::kHeaderBytes + slot * blackbox::kCycleBytes; }

inline blackbox::Header& HeaderOf(std::vector<unsigned char>& file) {
    return *reinterpret_cast<blackbox::Header*>(file.data());
}
inline blackbox::Cycle& SlotOf(std::vector<unsigned char>& file, std::uint64_t slot) {
    return *reinterpret_cast<blackbox::Cycle*>(file.data() + SlotOffset(slot));
}

// The checksums made right again after a change, as a writer that meant it
// would have made them: the header's, the end record's when there is one,
// and every whole slot's (of as many slots as the file holds).
inline void Seal(std::vector<unsigned char>& file) {
    if (file.size() < sizeof(blackbox::Header)) return;
    blackbox::Header& h = HeaderOf(file);
    h.headerChecksum = blackbox::HeaderChecksum(h);
    if (h.endMark == blackbox::kEndMark) h.endChecksum = blackbox::EndChecksum(h);
    for (std::uint64_t slot = 0; SlotOffset(slot + 1) <= file.size(); ++slot) {
        blackbox::Cycle& c = SlotOf(file, slot);
        if (c.begin != 0 && c.begin == c.end) c.checksum = blackbox::Checksum(c);
    }
}

}  // namespace halvik::test
