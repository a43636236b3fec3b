// halvik-sim's command line: what each option sets, and one line naming the
// option for anything it cannot take.
#include <gtest/gtest.h>

#include <iterator>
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
        {"--seed", "1", "--seed", "2"}, {"--phi0", "0.5\n\x1b[2J"},
    };
    for (const auto& args : bad) {
        const SimOptionsResult r = Parse(args);
        EXPECT_NE(r.error, "") << args[0];
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
        EXPECT_NE(r.error.find(args[0]), std::string::npos) << r.error;
    }
}

// A step below the resolution of a double near the values leaves a value
// where it was: 0.1 + 1e-20 is 0.1, and such a sweep would run the same run
// again and again (or, with no end in sight, until the memory ran out).
TEST(SimOptions, SweepWhoseValuesDoNotAdvanceIsRefused) {
    for (const char* sweep : {"phi0=0.1:0.1:1e-20", "phi0=0.5:0.5:1e-30", "phi0=0.1:0.1000000000000001:1e-20",
                              "noise-mm=1:1.000000000000001:1e-17"}) {
        const SimOptionsResult r = Parse({"--sweep", sweep});
        EXPECT_NE(r.error.find("does not advance the value"), std::string::npos) << sweep << ": " << r.error;
    }
    // The smallest steps that do advance, and a sweep of one value.
    for (const char* sweep : {"phi0=0.1:0.1000000000000005:1e-16", "phi0=0:1e-300:1e-304", "seed=7:7:1"}) {
        const SimOptionsResult r = Parse({"--sweep", sweep});
        EXPECT_EQ(r.error, "") << sweep;
        const std::vector<double> values = lockstep::SweepValues(r.options.sweepSpec);
        for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]) << sweep;
    }
}

// Every option against every mode: a mode takes the options it uses and
// refuses, naming it, each one it would ignore. The swept setting is set by
// the sweep for each run, so --phi0 goes with neither a sweep of phi0 nor
// its list.
// The box's releases are the ticks' lateness: another lateness, an order
// without a box, or the run's own box written over the one it reads, is
// refused with one line naming the option.
TEST(SimOptions, TimingFromRefusedWhereItMakesNoSense) {
    const SimOptionsResult taken = Parse({"--timing-from", "t.box", "--timing-in-order", "--seed", "3"});
    ASSERT_EQ(taken.error, "");
    EXPECT_EQ(taken.options.timingPath, "t.box");
    EXPECT_TRUE(taken.options.scenario.releasesInOrder);
    EXPECT_FALSE(taken.options.timingReplay);
    const SimOptionsResult replay = Parse({"--timing-replay", "--timing-from", "t.box"});
    ASSERT_EQ(replay.error, "");
    EXPECT_TRUE(replay.options.timingReplay);
    EXPECT_TRUE(replay.options.scenario.releasesInOrder);
    struct Case {
        std::vector<const char*> args;
        const char* starts;
    };
    const Case cases[] = {
        {{"--timing-from", "t.box", "--jitter-us", "100"}, "--timing-from: not with --jitter-us"},
        {{"--jitter-us", "0", "--timing-from", "t.box"}, "--timing-from: not with --jitter-us"},
        {{"--timing-in-order"}, "--timing-in-order orders the ticks of --timing-from"},
        {{"--timing-replay", "--seed", "2"}, "--timing-replay replays the ticks of --timing-from"},
        {{"--timing-in-order=1", "--timing-from", "t.box"}, "--timing-in-order takes no value"},
        {{"--timing-from", ""}, "--timing-from : expected a file name"},
        {{"--timing-from", "t.box", "--box", "t.box"}, "--box"},
        {{"--timing-from", "t.box", "--timing-from", "u.box"}, "--timing-from: given twice"},
        {{"--replay", "x.blackbox", "--timing-from", "t.box"}, "--timing-from: not used by --replay"},
        {{"--sweep", "seed=1:2:1", "--list", "--timing-from", "t.box"}, "--timing-from: not used by --list"},
    };
    for (const Case& c : cases) {
        const SimOptionsResult r = Parse(c.args);
        EXPECT_EQ(r.error.rfind(c.starts, 0), 0u) << c.args[0] << ": " << r.error;
    }
}

TEST(SimOptions, EachModeRefusesTheOptionsItDoesNotUse) {
    struct Mode {
        const char* name;
        std::vector<const char*> args;
    };
    const Mode modes[] = {
        {"run", {}},
        {"row", {"--row", "seed"}},
        {"sweep", {"--sweep", "phi0=0:0.1:0.1"}},
        {"list", {"--sweep", "phi0=0:0.1:0.1", "--list"}},
        {"table", {"--table", "rows.tsv"}},
        {"replay", {"--replay", "x.blackbox"}},
        {"counterfactual", {"--replay", "x.blackbox", "--law", "poles=7"}},
    };
    struct Case {
        std::vector<const char*> args;
        const char* usedBy;  // the modes that take it, as letters of "run row sweep list table replay counterfactual"
    };
    const Case cases[] = {
        {{"--seconds", "2"}, "RrSL"},     {{"--phi0", "0.1"}, "Rr"},       {{"--noise-mm", "0"}, "RrSL"},
        {{"--seed", "3"}, "RrSL"},        {{"--latency-us", "200"}, "RrSL"}, {{"--camera-delay", "1"}, "RrSL"},
        {{"--skip-ticks", "0.1"}, "RrSL"}, {{"--jitter-us", "10"}, "RrSL"},  {{"--trace", "t.csv"}, "Rr"},
        {{"--svg", "p.svg"}, "RST"},      {{"--box", "b.blackbox"}, "Rr"}, {{"--from", "0"}, "PC"},
        {{"--to", "1"}, "PC"},             {{"--jobs", "2"}, "S"},          {{"--chart", "c.svg"}, "T"},
        {{"--timing-from", "t.box"}, "RrS"},
        {{"--timing-from", "t.box", "--timing-in-order"}, "RrS"},
        {{"--timing-from", "t.box", "--timing-replay"}, "RrS"},
        {{"--law-library", "l.so"}, "P"},
    };
    const char letters[] = "RrSLTPC";
    for (std::size_t m = 0; m < std::size(modes); ++m) {
        for (const Case& c : cases) {
            std::vector<const char*> args = modes[m].args;
            args.insert(args.end(), c.args.begin(), c.args.end());
            const SimOptionsResult r = Parse(args);
            const bool used = std::string(c.usedBy).find(letters[m]) != std::string::npos;
            if (used) {
                EXPECT_EQ(r.error, "") << modes[m].name << " with " << c.args[0];
            } else {
                EXPECT_EQ(r.error.rfind(std::string(c.args[0]) + ": ", 0), 0u) << modes[m].name << ": " << r.error;
            }
        }
    }
    // The modes themselves exclude each other.
    const std::vector<std::vector<const char*>> together = {
        {"--replay", "x", "--table", "rows.tsv"}, {"--replay", "x", "--sweep", "seed=1:2:1"},
        {"--replay", "x", "--row", "seed"},       {"--table", "rows.tsv", "--sweep", "seed=1:2:1"},
        {"--table", "rows.tsv", "--row", "seed"}, {"--sweep", "seed=1:2:1", "--row", "seed"},
        {"--replay", "x", "--list"},
    };
    for (const auto& args : together) {
        const SimOptionsResult r = Parse(args);
        EXPECT_NE(r.error, "") << args[0] << " " << args[2];
        EXPECT_EQ(r.error.rfind(args[2], 0), 0u) << r.error;
    }
    EXPECT_EQ(Parse({"--sweep", "seed=1:2:1", "--list"}).options.mode, SimMode::kList);
    EXPECT_EQ(Parse({"--row", "seed"}).options.mode, SimMode::kRow);
    // --law with --replay: the law on the box's inputs, never the box's own.
    const SimOptionsResult counterfactual = Parse({"--law", "poles=7", "--replay", "x.blackbox"});
    EXPECT_EQ(counterfactual.options.mode, SimMode::kCounterfactual);
    EXPECT_EQ(counterfactual.options.scenario.law, "poles=7");
    EXPECT_EQ(Parse({"--replay", "x", "--law", "poles=0"}).error.rfind("--law poles=0: ", 0), 0u);
    EXPECT_EQ(Parse({"--replay", "x", "--law", "standard", "--law-library", "l.so"}).error,
              "--law-library: not used by --replay with --law, which runs the law --law names, never the box's");
}

// Two sweeps cross: a run for every value of the first with every value of
// the second; a run's row names both.
TEST(SimOptions, TwoSweepsCrossTheirValues) {
    SimOptionsResult r = Parse({"--sweep", "noise-mm=0:0.5:0.25", "--sweep=seed=1:20:1", "--chart", "c.svg"});
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.options.crossed);
    EXPECT_EQ(r.options.mode, SimMode::kSweep);
    EXPECT_EQ(r.options.sweepSpec.setting, lockstep::SweepSetting::kNoiseMm);
    EXPECT_EQ(r.options.crossSpec.setting, lockstep::SweepSetting::kSeed);
    EXPECT_EQ(lockstep::SweepValues(r.options.sweepSpec).size(), 3u);
    EXPECT_EQ(lockstep::SweepValues(r.options.crossSpec).size(), 20u);
    EXPECT_EQ(r.options.chartPath, "c.svg");
    EXPECT_FALSE(Parse({"--sweep", "seed=1:2:1"}).options.crossed);

    r = Parse({"--row", "latency-us,phi0"});
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.options.rowCrossed);
    EXPECT_EQ(r.options.rowSetting, lockstep::SweepSetting::kLatencyUs);
    EXPECT_EQ(r.options.rowCrossSetting, lockstep::SweepSetting::kPhi0);
    EXPECT_FALSE(Parse({"--row", "seed"}).options.rowCrossed);

    // The most runs two sweeps may make together, and one value more.
    EXPECT_EQ(Parse({"--sweep", "seed=1:10000:1", "--sweep", "latency-us=0:9:1", "--list"}).error, "");
    EXPECT_EQ(Parse({"--sweep", "seed=1:10000:1", "--sweep", "latency-us=0:10:1", "--list"}).error,
              "--sweep latency-us=0:10:1: 110000 runs crossed, more than 100000");
}

// What a crossed sweep cannot take, each said in one line that names the
// option.
TEST(SimOptions, CrossedSweepRefusesWhatItCannotRun) {
    struct Case {
        std::vector<const char*> args;
        const char* said;  // the start of the refusal
    };
    const Case cases[] = {
        {{"--sweep", "seed=1:2:1", "--sweep", "seed=3:4:1"}, "--sweep seed=3:4:1: a second sweep of seed"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:0.1", "--sweep", "noise-mm=0:1:1"},
         "--sweep: given three times"},
        {{"--sweep", "seed=1:10000:1", "--sweep", "phi0=-1:1:0.01"}, "--sweep phi0=-1:1:0.01: 2010000 runs crossed"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:inf:0.1"}, "--sweep phi0=0:inf:0.1: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=nan:0:0.1"}, "--sweep phi0=nan:0:0.1: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:1e-400"}, "--sweep phi0=0:0.1:1e-400: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:1"}, "--sweep phi0=0:1: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0"}, "--sweep phi0: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0.1:0.1:1e-20"}, "--sweep phi0=0.1:0.1:1e-20: the STEP"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=-2:2:1"}, "--sweep phi0: the value -2: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "latency-us=0:1:0.5"}, "--sweep latency-us: the value 0.5: expected"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:0.1", "--phi0", "0.1"}, "--phi0: not used by --sweep phi0"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:0.1", "--seed", "3"}, "--seed: not used by --sweep seed"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:0.1", "--svg", "s.svg"}, "--svg: not used by a crossed"},
        {{"--sweep", "seed=1:2:1", "--chart", "c.svg"}, "--chart: used by a crossed --sweep"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:0.1", "--list", "--chart", "c.svg"},
         "--chart: not used by --list"},
        {{"--chart", "c.svg"}, "--chart: used by --sweep or --table only"},
        {{"--sweep", "seed=1:2:1", "--sweep", "phi0=0:0.1:0.1", "--chart", ""}, "--chart : expected a file name"},
        {{"--table", "rows.tsv", "--chart", "rows.tsv"},
         "--chart rows.tsv is the same file as the input --table rows.tsv"},
        // A sweep of poles makes each run's law: it goes first, and no other
        // law stands beside it.
        {{"--sweep", "seed=1:2:1", "--sweep", "poles=4:8:2"}, "--sweep poles=4:8:2: a sweep of poles crosses as the first"},
        {{"--law", "gains=1,2,3,4", "--sweep", "poles=4:8:2"}, "--law gains=1,2,3,4: not used by --sweep poles"},
        {{"--sweep", "poles=0:8:2"}, "--sweep poles: the value 0: poles=0: expected"},
        {{"--sweep", "poles=900:1100:100"}, "--sweep poles: the value 1100: poles=1100: expected"},
        {{"--row", "seed,seed"}, "--row seed,seed: expected"},
        {{"--row", "seed,"}, "--row seed,: expected"},
        {{"--row", "seed,phi0,noise-mm"}, "--row seed,phi0,noise-mm: expected"},
        {{"--row", "seed,phi0\x1b[2J"}, "--row seed,phi0?[2J: expected"},
    };
    for (const Case& c : cases) {
        const SimOptionsResult r = Parse(c.args);
        EXPECT_EQ(r.error.rfind(c.said, 0), 0u) << c.said << "\n" << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace halvik::simtool
