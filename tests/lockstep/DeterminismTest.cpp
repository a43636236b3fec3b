// The same scenario gives the same run, bit for bit: the plant at every tick,
// the controller's output and the rig's trace file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lockstep/LockStep.h"

namespace lockstep {
namespace {

std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool SameSamples(const RunResult& a, const RunResult& b) {
    return a.samples.size() == b.samples.size() &&
           std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(Sample)) == 0;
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

}  // namespace
}  // namespace lockstep
