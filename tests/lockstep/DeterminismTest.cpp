// The same scenario gives the same run, bit for bit: the plant at every tick,
// the controller's output and the rig's trace file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lockstep/LockStep.h"
#include "lockstep/Sweep.h"
#include "tests/support/TestHelpers.h"

namespace lockstep {
namespace {

using halvik::test::FileText;

bool SameSamples(const RunResult& a, const RunResult& b) {
    return a.samples.size() == b.samples.size() &&
           (a.samples.empty() ||
            std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(Sample)) == 0);
}

TEST(LockStepDeterminism, SameSeedSameRunBitForBit) {
    // Every source of chance at once: camera noise, the analog inputs' noise,
    // late ticks and missed ticks.
    Scenario scenario;
    scenario.seconds = 2.0;
    scenario.noiseMm = 0.3;
    scenario.jitterUs = 400;
    scenario.skipRate = 0.02;
    scenario.seed = 7;
    const std::string base = ::testing::TempDir() + "lockstep_determinism_";
    scenario.tracePath = base + "a.csv";
    const RunResult first = RunLockStep(scenario);
    scenario.tracePath = base + "b.csv";
    const RunResult second = RunLockStep(scenario);
    scenario.seed = 8;
    scenario.tracePath = "";
    const RunResult otherSeed = RunLockStep(scenario);

    ASSERT_EQ(first.ending, Ending::kRanToEnd) << first.message << first.output;
    EXPECT_EQ(first.samples.size(), 1600u);
    EXPECT_GT(first.skipped, 0u);
    EXPECT_TRUE(SameSamples(first, second));
    EXPECT_EQ(first.cycles, second.cycles);
    EXPECT_EQ(first.output, second.output);
    const std::string trace = FileText(base + "a.csv");
    EXPECT_GT(trace.size(), 100000u);
    EXPECT_EQ(trace, FileText(base + "b.csv"));
    // Another seed is another run: the comparison above can fail.
    EXPECT_FALSE(SameSamples(first, otherSeed));
    std::remove((base + "a.csv").c_str());
    std::remove((base + "b.csv").c_str());
}

// A sweep of poles gives each run the law poles=P, exactly as written; at 6
// it is the standard law's run to the bit, and another location is another
// run (the comparison can fail).
TEST(LockStepDeterminism, ASweepOfPolesRunsThatLaw) {
    Scenario standard;
    standard.seconds = 2.0;
    const Scenario six = WithSetting(standard, SweepSetting::kPoles, 6.0);
    const Scenario other = WithSetting(standard, SweepSetting::kPoles, 7.3);
    EXPECT_EQ(six.law, "poles=6");
    EXPECT_EQ(other.law, "poles=7.3");
    EXPECT_EQ(SettingOf(other, SweepSetting::kPoles), 7.3);
    const RunResult a = RunLockStep(standard);
    const RunResult b = RunLockStep(six);
    const RunResult c = RunLockStep(other);
    ASSERT_EQ(b.ending, Ending::kRanToEnd) << b.message << b.output;
    ASSERT_EQ(c.ending, Ending::kRanToEnd) << c.message << c.output;
    EXPECT_TRUE(SameSamples(a, b));
    EXPECT_FALSE(SameSamples(a, c));
}

// A poll that jumps the clock to the port's next change changes nothing the
// loop sees or measures: the same plant at every tick, the same trace (the
// sync edges' times and states), the same ending. The answers 626 and 627 µs
// after the sync pulse lie at the frame wait's last read: the first is taken,
// the second stops the loop, with every read counted as without the jumps.
TEST(LockStepDeterminism, ShortPollsGiveTheSameRun) {
    struct Case {
        std::uint64_t latencyUs;
        std::uint64_t jitterUs;
        double skipRate;
        Ending ending;
    };
    const std::string base = ::testing::TempDir() + "lockstep_polls_";
    for (const Case& c : {Case{150, 0, 0.0, Ending::kRanToEnd}, Case{626, 0, 0.0, Ending::kRanToEnd},
                          Case{627, 0, 0.0, Ending::kStoppedItself}, Case{150, 400, 0.02, Ending::kRanToEnd}}) {
        Scenario scenario;
        scenario.seconds = 1.0;
        scenario.latencyUs = c.latencyUs;
        scenario.jitterUs = c.jitterUs;
        scenario.skipRate = c.skipRate;
        scenario.shortPolls = false;
        scenario.tracePath = base + "every_read.csv";
        const RunResult everyRead = RunLockStep(scenario);
        scenario.shortPolls = true;
        scenario.tracePath = base + "short.csv";
        const RunResult shortPolls = RunLockStep(scenario);
        const std::string label = "latency " + std::to_string(c.latencyUs) + " us, jitter " +
                                  std::to_string(c.jitterUs) + " us";
        EXPECT_EQ(everyRead.ending, c.ending) << label << ": " << everyRead.message;
        EXPECT_EQ(shortPolls.ending, everyRead.ending) << label << ": " << shortPolls.message;
        EXPECT_EQ(shortPolls.message, everyRead.message) << label;
        EXPECT_TRUE(SameSamples(shortPolls, everyRead)) << label;
        EXPECT_EQ(shortPolls.cycles, everyRead.cycles) << label;
        EXPECT_EQ(FileText(base + "short.csv"), FileText(base + "every_read.csv")) << label;
    }
    std::remove((base + "every_read.csv").c_str());
    std::remove((base + "short.csv").c_str());
}

}  // namespace
}  // namespace lockstep
