// halvik-sim --timing-from's reading of a box's release timing, driven by
// what a box says: a box of 805 whole cycles a period apart, 20 us late each,
// whose settings text, tick schedule and cycles' ticks, release times and
// cycle stamps the input edits (its checksums made right again, so that the edits reach the
// timing as what the box says). Whatever it says, the reading ends with a
// timing the runs can take, drawn or in order - one entry per tick, each
// skipped or from 0 to 1 s late, at least 800 releases, drawn at most two
// periods late on the simulated rig's stall-free clock - or with one line and
// the caller's vector as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/MeasuredTiming.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

constexpr std::uint32_t kCycles = 805;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "the timing read %s\n", what);
    std::abort();
}

const char* const kSettings[] = {"lab build (real ports)", "simulated rig; HALVIK_RIG_TRACE=t.csv",
                                 "simulated rig; HALVIK_RIG_CLOCK=wall", "simulated rig; HALVIK_RIG_CLOCK=cycle",
                                 "lock-step on the simulated rig", "simulated rig; HALVIK_RIG_CLOCK=", ""};

std::uint64_t Word(halvik::fuzz::FuzzInput& in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | in.Byte();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvik::fuzz::FuzzInput in(data, size);
    // Each cycle stamped as the wall's time, as on the rig.
    static const std::vector<unsigned char> base = [] {
        std::vector<unsigned char> box = halvik::test::BuildBox(kCycles, kCycles, true);
        for (std::uint32_t i = 0; i < kCycles; ++i) {
            blackbox::Cycle& c = halvik::test::SlotOf(box, i);
            c.state.cycleStamp = c.releaseNs;
            c.checksum = blackbox::Checksum(c);
        }
        return box;
    }();
    std::vector<unsigned char> file = base;
    blackbox::Header& h = halvik::test::HeaderOf(file);
    const char* settings = kSettings[in.Byte() % std::size(kSettings)];
    std::strncpy(h.settings, settings, sizeof h.settings - 1);
    const std::uint8_t schedule = in.Byte();
    if (schedule & 1) h.scheduleIntervalNs = static_cast<std::int64_t>(Word(in));
    if (schedule & 2) h.scheduleFirstNs = static_cast<std::int64_t>(Word(in));
    // Edits of cycles: which (two bytes), what (tick or release), the value
    // as a step past the cycle before (small steps keep the box whole).
    while (!in.Empty()) {
        const std::uint32_t which = (static_cast<std::uint32_t>(in.Byte()) << 8 | in.Byte()) % kCycles;
        const std::uint8_t what = in.Byte();
        const std::uint64_t step = (static_cast<std::uint64_t>(in.Byte()) << 16 | in.Byte() << 8 | in.Byte()) *
                                   ((what & 2) ? 1000 : 1);
        blackbox::Cycle& c = halvik::test::SlotOf(file, which);
        const blackbox::Cycle* before = which > 0 ? &halvik::test::SlotOf(file, which - 1) : nullptr;
        if (what & 4)
            c.state.cycleStamp = (before ? before->state.cycleStamp : 0) + static_cast<std::int64_t>(step);
        else if (what & 1)
            c.tick = (before ? before->tick : 0) + step;
        else
            c.releaseNs = (before ? before->releaseNs : 0) + static_cast<std::int64_t>(step);
        c.checksum = blackbox::Checksum(c);
    }
    halvik::test::Seal(file);

    blackbox::Box box;
    std::string error;
    if (!blackbox::ParseBox(file.data(), file.size(), &box, &error)) return 0;
    const bool stallFree = lockstep::RigTimeOf(box.header) == lockstep::RigTime::kStallFree;
    for (const lockstep::TickOrder order : {lockstep::TickOrder::kDrawn, lockstep::TickOrder::kInOrder}) {
        std::vector<std::int64_t> late{7};
        std::size_t from = 7;
        if (!lockstep::TimingFromBox(box, &late, &error, order, &from)) {
            if (error.empty() || error.find('\n') != std::string::npos) Fail("refused in other than one line");
            if (late != std::vector<std::int64_t>{7}) Fail("refused but changed the caller's vector");
            if (from != 7) Fail("refused but changed the caller's replay start");
            continue;
        }
        if (!lockstep::CheckTiming(late).empty()) Fail("gave a timing it would refuse");
        if (late.size() < box.cycles.size() || late.size() > box.cycles.size() * (lockstep::kMaxSkippedTicks + 1))
            Fail("gave another number of ticks than the box spans");
        // BuildCycle's motor is never on.
        if (from != lockstep::kNoReplayStart) Fail("found an m in a box without one");
        std::size_t releases = 0;
        for (std::int64_t l : late) {
            if (l == lockstep::kSkippedTick) continue;
            ++releases;
            if (l < 0 || l > lockstep::kMaxLatenessNs) Fail("gave a lateness out of range");
            if (stallFree && order == lockstep::TickOrder::kDrawn && l > lockstep::kStallFreeGapNs)
                Fail("gave more than the stall-free clock lets the plant live");
        }
        if (releases != box.cycles.size()) Fail("lost or made releases");
    }
    return 0;
}
