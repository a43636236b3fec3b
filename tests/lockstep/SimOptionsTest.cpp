// halvik-sim's command line: what each option sets, and one line naming the
// option for anything it cannot take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/sim/SimOptions.h"

namespace halvik::simtool {
namespace {

SimOptionsResult Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "halvik-sim");
    return ParseSimOptions(static_cast<int>(args.size()), args.data());
}

TEST(SimOptions, EveryOptionSetsItsSetting) {
    const SimOptionsResult r = Parse({"--seconds", "2.5", "--phi0=-0.05", "--noise-mm", "0", "--seed", "42",
                                      "--latency-us", "300", "--camera-delay", "3", "--skip-ticks", "0.01",
                                      "--jitter-us", "200", "--trace", "t.csv", "--svg", "p.svg"});
    ASSERT_EQ(r.error, "");
    const lockstep::Scenario& s = r.options.scenario;
    EXPECT_EQ(s.seconds, 2.5);
    EXPECT_EQ(s.phi0, -0.05);
    EXPECT_EQ(s.noiseMm, 0.0);
    EXPECT_EQ(s.seed, 42u);
    EXPECT_EQ(s.latencyUs, 300u);
    EXPECT_EQ(s.cameraDelayFrames, 3);
    EXPECT_EQ(s.skipRate, 0.01);
    EXPECT_EQ(s.jitterUs, 200u);
    EXPECT_EQ(s.tracePath, "t.csv");
    EXPECT_EQ(r.options.svgPath, "p.svg");
    EXPECT_FALSE(r.options.sweep);
}

TEST(SimOptions, SweepTakesNameAndRange) {
    const SimOptionsResult r = Parse({"--sweep", "latency-us=100:600:100"});
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.options.sweep);
    EXPECT_EQ(r.options.sweepSpec.setting, lockstep::SweepSetting::kLatencyUs);
    EXPECT_EQ(lockstep::SweepValues(r.options.sweepSpec), (std::vector<double>{100, 200, 300, 400, 500, 600}));
}

TEST(SimOptions, RefusedWithOneLineNamingTheOption) {
    const std::vector<std::vector<const char*>> bad = {
        {"--phi0", "1.5"},          {"--phi0", "x"},           {"--seconds", "0"},
        {"--noise-mm", "-1"},       {"--seed", "-1"},          {"--seed", "4294967296"},
        {"--latency-us", "1.5"},    {"--camera-delay", "65"},  {"--skip-ticks", "1.01"},
        {"--jitter-us", "1251"},    {"--trace", ""},           {"--seconds"},
        {"--sweep", "phi0=1:0:1"},  {"--sweep", "phi0=0:1:0"}, {"--sweep", "speed=0:1:1"},
        {"--sweep", "phi0=0:1"},    {"--frobnicate"},          {"--phi0", "nan"},
    };
    for (const auto& args : bad) {
        const SimOptionsResult r = Parse(args);
        EXPECT_NE(r.error, "") << args[0];
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(args[0]), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace halvik::simtool
