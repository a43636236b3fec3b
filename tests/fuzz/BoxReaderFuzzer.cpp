// The flight recorder's box reader under damaged files. Two kinds of input,
// chosen by the first byte: even, the rest is the file as it stands; odd, a
// whole box of a few slots is built (slots, cycles, and from the next bytes
// the end record and whether its checksums are made right after the edits,
// and the other threads' ring with a few writes of the motor's lines) and
// then changed by the rest: (offset, byte) edits, four bytes each, the
// offset taken modulo the file's length, and a last byte that cuts the file
// short when it is odd. Whatever the file, the reader must not crash;
// whatever it accepts must be a whole box: consecutive cycles in tick and
// time order, no more than the slots, counts within the entries, the run
// ended by the last cycle only, its words for the end printable, the other
// threads' records whole, in the order of their numbers, no more than their
// ring holds; and the last writes of the motor's lines are named from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "blackbox/BoxReader.h"
#include "blackbox/MotorLines.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "the reader accepted a box that is not whole: %s\n", what);
    std::abort();
}

void Check(const blackbox::Box& box) {
    if (box.cycles.size() > box.header.slots) Fail("more cycles than slots");
    for (std::size_t i = 0; i < box.cycles.size(); ++i) {
        const blackbox::Cycle c = box.cycles[i];
        if (c.accessCount > blackbox::kMaxAccesses || c.clockCount > blackbox::kMaxClocks) Fail("counts");
        if (c.tick == 0 || c.tick < c.begin) Fail("a tick before its cycle");
        if (i > 0) {
            const blackbox::Cycle before = box.cycles[i - 1];
            if (c.begin != before.begin + 1) Fail("not consecutive");
            if (c.tick <= before.tick || c.releaseNs <= before.releaseNs) Fail("not in tick and time order");
        }
        if (i + 1 < box.cycles.size() && (c.flags & blackbox::kPartial) != 0) Fail("ended before the last");
        (void)blackbox::LatenessNs(box.header, c);
    }
    if (blackbox::EndText(box).find_first_of("\x1b\r\n") != std::string::npos) Fail("a control in the end's words");
    if (!box.Changed().empty()) Fail("bytes that did not change read as changed");
    if (box.others.size() > box.header.othersSlots) Fail("more records than the other threads' ring holds");
    for (std::size_t i = 0; i < box.others.size(); ++i) {
        const blackbox::Other& o = box.others[i];
        if (o.begin == 0 || o.begin != o.end) Fail("a record not whole");
        if (i > 0 && o.begin <= box.others[i - 1].begin) Fail("records out of order");
        if (std::memchr(o.thread, '\0', sizeof o.thread) == nullptr) Fail("a thread's name without its end");
    }
    (void)blackbox::MotorLeftText(box);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvik::fuzz::FuzzInput in(data, size);
    std::vector<unsigned char> file;
    if ((in.Byte() & 1) == 0) {
        std::size_t taken;
        const std::uint8_t* rest = in.Bytes(size, &taken);
        file.assign(rest, rest + taken);
    } else {
        const std::uint32_t slots = 1 + in.Byte() % 4;
        const std::uint64_t cycles = in.Byte() % 9;
        const std::uint8_t kind = in.Byte();
        file = halvik::test::BuildBox(slots, cycles, (kind & 1) != 0);
        const std::uint8_t others = in.Byte();
        if ((others & 1) != 0) {
            // The stop's four writes, numbered from 1 and placed in the
            // last cycle; a ring of 1 to 4 entries keeps the newest.
            std::vector<blackbox::Other> records;
            const std::pair<std::uint16_t, std::uint8_t> stop[] = {
                {blackbox::kAnalogOutCodeLow, 0}, {blackbox::kAnalogOutChannel, 0},
                {blackbox::kAnalogOutCodeHigh, 8}, {blackbox::kMotorEnablePort, 0}};
            const std::uint32_t ring = 1 + (others >> 1) % 4;
            for (std::uint64_t n = 1; n <= 4; ++n)
                if (n + ring > 4)
                    records.push_back(halvik::test::OtherWrite(n, cycles, 2, stop[n - 1].first, stop[n - 1].second,
                                                               "signals"));
            halvik::test::AddOthers(file, ring, records);
        }
        while (!in.Empty()) {
            const std::size_t offset = (static_cast<std::size_t>(in.Byte()) << 16 | in.Byte() << 8 | in.Byte());
            const std::uint8_t value = in.Byte();
            if (in.Empty() && (value & 1) != 0) {
                file.resize(offset % (file.size() + 1));
                break;
            }
            file[offset % file.size()] = value;
        }
        // Sealed: the edits are what a writer meant (ticks, times, texts,
        // the end), not damage the checksums would catch.
        if ((kind & 2) != 0) halvik::test::Seal(file);
    }
    blackbox::Box box;
    std::string error;
    if (blackbox::ParseBox(file.data(), file.size(), &box, &error)) {
        Check(box);
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        Fail("a refusal that is not one line");
    }
    return 0;
}
