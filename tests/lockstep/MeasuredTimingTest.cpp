// A machine's release timing read from a box, and the lock-step runs under
// it: one entry per tick as the plant lived it, the refusals, and runs that
// the seed alone decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/LockStep.h"
#include "lockstep/MeasuredTiming.h"
#include "sim/RigClock.h"
#include "tests/blackbox/BoxBuilder.h"

namespace lockstep {
namespace {

// A box of `cycles` whole cycles, each released `lateNs(seq)` late; with
// `skips`, two ticks skipped after cycle 500 and four after cycle 700 (whose
// release came 5 ms late, past those four).
std::vector<unsigned char> TimedBox(std::uint32_t cycles, const char* settings, std::int64_t intervalNs,
                                    const std::function<std::int64_t(std::uint64_t)>& lateNs, bool skips = true) {
    std::vector<unsigned char> file = halvik::test::BuildBox(cycles, cycles, true);
    blackbox::Header h;
    std::memcpy(&h, file.data(), sizeof h);
    std::strcpy(h.settings, settings);
    h.scheduleIntervalNs = intervalNs;
    h.headerChecksum = blackbox::HeaderChecksum(h);
    std::memcpy(file.data(), &h, sizeof h);
    // A lock-step run's box has no schedule; its cycles still come a period apart.
    const std::int64_t spacing = intervalNs > 0 ? intervalNs : 1250000;
    for (std::uint64_t seq = 1; seq <= cycles; ++seq) {
        blackbox::Cycle c = halvik::test::BuildCycle(seq);
        c.tick = seq + (skips && seq > 500 ? 2 : 0) + (skips && seq > 700 ? 4 : 0);
        c.releaseNs = h.scheduleFirstNs + static_cast<std::int64_t>(c.tick - 1) * spacing + lateNs(seq);
        c.checksum = blackbox::Checksum(c);
        std::memcpy(file.data() + blackbox::kHeaderBytes + (seq - 1) * blackbox::kCycleBytes, &c, sizeof c);
    }
    return file;
}

std::string Read(const std::vector<unsigned char>& file, std::vector<std::int64_t>* late) {
    blackbox::Box box;
    std::string error;
    if (!blackbox::ParseBox(file.data(), file.size(), &box, &error)) return "not a box: " + error;
    return TimingFromBox(box, late, &error) ? "" : error;
}

std::int64_t Stall(std::uint64_t seq) { return seq == 700 ? 5000000 : 20000; }

TEST(MeasuredTiming, OneEntryPerTickAsThePlantLivedIt) {
    struct Case {
        const char* settings;
        std::int64_t stallLivedNs;  // what cycle 700's 5 ms came to
    };
    for (const Case& c : {Case{"lab build (real ports)", 5000000}, Case{"simulated rig; HALVIK_RIG_TRACE=t.csv", 2500000},
                          Case{"simulated rig; HALVIK_RIG_CLOCK=stall-free", 2500000},
                          Case{"simulated rig; HALVIK_RIG_CLOCK=wall; HALVIK_BLACKBOX=b", 5000000}}) {
        SCOPED_TRACE(c.settings);
        std::vector<std::int64_t> late;
        ASSERT_EQ(Read(TimedBox(1000, c.settings, 1250000, Stall), &late), "");
        ASSERT_EQ(late.size(), 1006u);
        EXPECT_EQ(late[499], 20000);
        EXPECT_EQ(late[500], kSkippedTick);
        EXPECT_EQ(late[501], kSkippedTick);
        EXPECT_EQ(late[502], 20000);
        EXPECT_EQ(late[701], c.stallLivedNs);
        for (std::size_t i = 702; i < 706; ++i) EXPECT_EQ(late[i], kSkippedTick) << i;
        EXPECT_EQ(late[706], 20000);
        EXPECT_EQ(late[1005], 20000);
    }
}

TEST(MeasuredTiming, ABoxWithNoTimingToDrawFromIsRefusedSayingWhy) {
    struct Case {
        const char* name;
        std::uint32_t cycles;
        const char* settings;
        std::int64_t intervalNs;
        std::function<std::int64_t(std::uint64_t)> late;
        const char* says;
        bool skips = true;
    };
    const auto onTime = [](std::uint64_t) { return std::int64_t{0}; };
    const Case cases[] = {
        {"lock-step", 1000, "lock-step on the simulated rig", 0, onTime, "its timing is ideal", false},
        {"cycle clock", 1000, "simulated rig; HALVIK_RIG_CLOCK=cycle", 1250000, Stall, "its timing is ideal"},
        {"every release on time", 1000, "lab build (real ports)", 1250000, onTime, "the timing is ideal", false},
        {"too few", 799, "lab build (real ports)", 1250000, Stall, "holds 799 releases, fewer than the 800"},
        {"another period", 1000, "lab build (real ports)", 1000000, Stall, "ticking every 1000000 ns"},
        {"two seconds late", 1000, "lab build (real ports)", 1250000,
         [](std::uint64_t seq) { return seq == 1000 ? std::int64_t{2000000000} : std::int64_t{20000}; },
         "tick 1006 is 2000000000 ns late"},
        {"early", 1000, "lab build (real ports)", 1250000,
         [](std::uint64_t seq) { return seq == 3 ? std::int64_t{-5} : std::int64_t{20000}; }, "tick 3 is -5 ns late"},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> late{1, 2, 3};
        const std::string error = Read(TimedBox(c.cycles, c.settings, c.intervalNs, c.late, c.skips), &late);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(late, (std::vector<std::int64_t>{1, 2, 3})) << c.name;
    }
}

// A box of the simulated rig's default clock: one cycle per release
// (its tick, and how late it came on the wall), the motor on from cycle
// `motorFrom`, each cycle stamped by that clock as the loop reads it: at the
// release, at the sync pulse 10 us later and at the cycle's end 400 us after
// the release. `*stamps` gets each cycle's stamp.
struct Release {
    std::uint64_t tick;
    std::int64_t lateNs;
};
std::vector<unsigned char> StallFreeBox(const std::vector<Release>& releases, std::uint64_t motorFrom,
                                        std::vector<std::uint64_t>* stamps) {
    const auto cycles = static_cast<std::uint32_t>(releases.size());
    std::vector<unsigned char> file = halvik::test::BuildBox(cycles, cycles, true);
    blackbox::Header h;
    std::memcpy(&h, file.data(), sizeof h);
    std::strcpy(h.settings, "simulated rig; HALVIK_RIG_TRACE=t.csv");
    h.scheduleIntervalNs = 1250000;
    h.headerChecksum = blackbox::HeaderChecksum(h);
    std::memcpy(file.data(), &h, sizeof h);
    // A start-up 50 ms long: the rig owes the wall from the first cycle on.
    sim::ManualRigClock wall(static_cast<std::uint64_t>(h.scheduleFirstNs));
    sim::StallFreeRigClock rig(wall, 1250000, static_cast<std::uint64_t>(kStallFreeGapNs));
    for (std::uint64_t seq = 1; seq <= cycles; ++seq) {
        const Release& r = releases[seq - 1];
        blackbox::Cycle c = halvik::test::BuildCycle(seq);
        c.tick = r.tick + 40;
        c.releaseNs = h.scheduleFirstNs + static_cast<std::int64_t>(c.tick - 1) * 1250000 + r.lateNs;
        c.motorOn = seq >= motorFrom ? 1 : 0;
        const auto release = static_cast<std::uint64_t>(c.releaseNs);
        wall.SpendUntil(release);
        stamps->push_back(rig.Now());
        c.state.cycleStamp = static_cast<std::int64_t>(stamps->back());
        wall.SpendUntil(release + 10000);
        rig.SyncEdge(rig.Now());
        wall.SpendUntil(release + 400000);
        rig.Now();
        c.checksum = blackbox::Checksum(c);
        std::memcpy(file.data() + blackbox::kHeaderBytes + (seq - 1) * blackbox::kCycleBytes, &c, sizeof c);
    }
    return file;
}

// In order, the simulated rig's ticks are its plant's: each cycle comes
// after the first by as much of the rig's time as its stamp says, across a
// stall that the rig took out of its time and the catching up after a late
// release that it paid back; on a real rig the ticks are those drawn from.
TEST(MeasuredTiming, InOrderEachCycleComesWhenThePlantLivedIt) {
    std::vector<Release> releases;
    for (std::uint64_t tick = 1; releases.size() < 1200; ++tick) {
        if (tick == 300) {
            // 3 ms late, and the two ticks it overran run back to back.
            releases.push_back({300, 3000000});
            releases.push_back({301, 3000000 - 1250000 + 450000});
            releases.push_back({302, 3000000 - 2 * 1250000 + 900000});
            tick = 303;  // skipped
        } else if (tick == 700) {
            // The machine stalls for 40 ms; the loop skips the ticks it missed.
            releases.push_back({700, 40000000});
            tick = 732;
        } else {
            releases.push_back({tick, 20000});
        }
    }
    std::vector<std::uint64_t> stamps;
    const std::vector<unsigned char> file = StallFreeBox(releases, 500, &stamps);
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;

    std::vector<std::int64_t> late;
    std::size_t from = 0;
    ASSERT_TRUE(TimingFromBox(box, &late, &error, TickOrder::kInOrder, &from)) << error;
    // Each cycle's place on the lock-step's ticks.
    std::vector<std::int64_t> at;
    std::size_t fromCycle = 0;
    for (std::size_t i = 0; i < late.size(); ++i) {
        if (late[i] == kSkippedTick) continue;
        EXPECT_GE(late[i], 0) << i;
        EXPECT_LT(late[i], kStallFreeGapNs + static_cast<std::int64_t>(kPeriodNs)) << i;
        if (i == from) fromCycle = at.size();
        at.push_back(static_cast<std::int64_t>(i) * static_cast<std::int64_t>(kPeriodNs) + late[i]);
    }
    ASSERT_EQ(at.size(), stamps.size());
    for (std::size_t i = 1; i < at.size(); ++i)
        ASSERT_EQ(at[i] - at[0], static_cast<std::int64_t>(stamps[i] - stamps[0])) << "cycle " << i + 1;
    EXPECT_EQ(fromCycle, 499u);
    // The stall's skipped ticks were not lived: the rig's time is 37.5 ms
    // shorter than the wall's, and the ticks fewer.
    EXPECT_LT(late.size() + 25, releases.back().tick);

    // Drawn, each lateness alone: the stall comes to two periods, and every
    // tick the loop skipped is skipped; the replay starts at the same cycle.
    std::vector<std::int64_t> drawn;
    ASSERT_TRUE(TimingFromBox(box, &drawn, &error, TickOrder::kDrawn, &from)) << error;
    EXPECT_EQ(drawn.size(), releases.back().tick);
    EXPECT_EQ(drawn[from], 20000);
    EXPECT_EQ(std::count(drawn.begin(), drawn.begin() + static_cast<std::ptrdiff_t>(from), kSkippedTick) + 499,
              static_cast<std::ptrdiff_t>(from));
    // A box whose motor never came on has no m to replay from.
    std::vector<unsigned char> off = StallFreeBox(releases, 5000, &stamps);
    ASSERT_TRUE(blackbox::ParseBox(off.data(), off.size(), &box, &error)) << error;
    ASSERT_TRUE(TimingFromBox(box, &late, &error, TickOrder::kInOrder, &from)) << error;
    EXPECT_EQ(from, kNoReplayStart);

    // On a real rig the plant lived the wall's time: in order is drawn.
    std::vector<std::int64_t> inOrder;
    const std::vector<unsigned char> real = TimedBox(1000, "lab build (real ports)", 1250000, Stall);
    ASSERT_TRUE(blackbox::ParseBox(real.data(), real.size(), &box, &error)) << error;
    ASSERT_TRUE(TimingFromBox(box, &inOrder, &error, TickOrder::kInOrder));
    ASSERT_TRUE(TimingFromBox(box, &drawn, &error, TickOrder::kDrawn));
    EXPECT_EQ(inOrder, drawn);
}

// A replay takes the entry it is given at the first tick after m, for every
// seed: a timing whose one skipped tick is entry 1000 skips it only when the
// run's 800 ticks after m reach it.
TEST(MeasuredTiming, AReplayStartsAtTheEntryOfM) {
    Scenario scenario;
    scenario.seconds = 1.0;
    scenario.releaseLateNs.assign(2000, 50000);
    scenario.releaseLateNs[1000] = kSkippedTick;
    scenario.releasesInOrder = true;
    struct Case {
        std::size_t from;
        std::uint64_t skipped;
    };
    for (const Case& c : {Case{1000, 1}, Case{1001, 0}, Case{201, 1}, Case{200, 0}}) {
        scenario.releasesFrom = c.from;
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            scenario.seed = seed;
            const RunResult run = RunLockStep(scenario);
            ASSERT_EQ(run.ending, Ending::kRanToEnd) << run.message;
            EXPECT_EQ(run.skipped, c.skipped) << "from " << c.from << ", seed " << seed;
        }
    }
}

bool SameSamples(const RunResult& a, const RunResult& b) {
    return a.samples.size() == b.samples.size() &&
           std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(Sample)) == 0;
}

// A measured timing: mostly 100 us late, now and then a millisecond, and a
// skipped tick.
std::vector<std::int64_t> Measured() {
    std::vector<std::int64_t> late(1000, 100000);
    for (std::size_t i = 0; i < late.size(); i += 37) late[i] = 1000000;
    late[500] = kSkippedTick;
    return late;
}

TEST(MeasuredTiming, TheSeedAloneDecidesTheRun) {
    Scenario scenario;
    scenario.seconds = 1.0;
    scenario.releaseLateNs = Measured();
    for (bool inOrder : {false, true}) {
        SCOPED_TRACE(inOrder ? "in order" : "drawn");
        scenario.releasesInOrder = inOrder;
        scenario.seed = 5;
        const RunResult first = RunLockStep(scenario);
        const RunResult again = RunLockStep(scenario);
        scenario.seed = 6;
        const RunResult otherSeed = RunLockStep(scenario);
        ASSERT_EQ(first.ending, Ending::kRanToEnd) << first.message;
        EXPECT_TRUE(SameSamples(first, again));
        EXPECT_EQ(first.cycles, again.cycles);
        EXPECT_FALSE(SameSamples(first, otherSeed));
    }
    // The skipped ticks are skipped: one in a hundred of a timing's ticks,
    // about 40 of 5 runs of 800 ticks; none where it skipped none.
    scenario.releasesInOrder = false;
    std::vector<std::int64_t> skipping(1000, 100000);
    for (std::size_t i = 0; i < skipping.size(); i += 100) skipping[i] = kSkippedTick;
    std::uint64_t skipped = 0, skippedWithout = 0;
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        scenario.seed = seed;
        scenario.releaseLateNs = skipping;
        skipped += RunLockStep(scenario).skipped;
        scenario.releaseLateNs.assign(1000, 100000);
        skippedWithout += RunLockStep(scenario).skipped;
    }
    EXPECT_GT(skipped, 15u);
    EXPECT_LT(skipped, 70u);
    EXPECT_EQ(skippedWithout, 0u);

    // In order, the seed picks where the run starts in the timing: half of
    // it skips every other tick, and 800 ticks taken in order from one place
    // or another skip more or fewer of them.
    scenario.releasesInOrder = true;
    std::vector<std::int64_t> halves(2000, 100000);
    for (std::size_t i = 1000; i < halves.size(); i += 2) halves[i] = kSkippedTick;
    scenario.releaseLateNs = halves;
    std::set<std::uint64_t> skippedBySeed;
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        scenario.seed = seed;
        skippedBySeed.insert(RunLockStep(scenario).skipped);
    }
    EXPECT_GT(skippedBySeed.size(), 1u);
}

// Releases that all came on time are the ideal run to the digit, drawn or in
// order: the timing's draws touch none of the run's other chances.
TEST(MeasuredTiming, OnTimeReleasesGiveTheIdealRun) {
    Scenario scenario;
    scenario.seconds = 1.0;
    scenario.seed = 3;
    const RunResult ideal = RunLockStep(scenario);
    scenario.releaseLateNs.assign(1000, 0);
    for (bool inOrder : {false, true}) {
        scenario.releasesInOrder = inOrder;
        const RunResult timed = RunLockStep(scenario);
        EXPECT_TRUE(SameSamples(ideal, timed)) << inOrder;
        EXPECT_EQ(ideal.output, timed.output);
    }
    // and a measured timing is not.
    scenario.releaseLateNs = Measured();
    EXPECT_FALSE(SameSamples(ideal, RunLockStep(scenario)));
}

}  // namespace
}  // namespace lockstep
