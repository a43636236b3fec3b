// The scenario variables: defaults, accepted values, and the one-line refusal
// of anything else.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sim/RigSettings.h"

namespace sim {
namespace {

// Looks each name up in `env` and returns null for an absent name but a pointer to "" for a name
// set empty, so the parser can tell unset apart from empty. The pointers stay valid because `env`
// outlives the call.
RigSettingsResult Parse(const std::map<std::string, std::string>& env) {
    return ParseRigSettings([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// Runs the same checks twice, once with no variables set and once with two set to the empty
// string. Both must give the defaults with no error, so an empty value counts the same as an unset
// one.
TEST(RigSettingsTest, UnsetOrEmptyVariablesGiveTheStandardDemonstration) {
    for (const auto& env : {std::map<std::string, std::string>{},
                            std::map<std::string, std::string>{{"HALVIK_RIG_PHI0", ""}, {"HALVIK_RIG_HOLD", ""}}}) {
        const RigSettingsResult r = Parse(env);
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.settings.vision);
        EXPECT_EQ(r.settings.visionAfterMs, 0u);
        // Doubles are compared exactly, so the parsed default must be the very double that the
        // literal 0.01 gives.
        EXPECT_EQ(r.settings.phi0, 0.01);
        EXPECT_TRUE(r.settings.hold);
        EXPECT_EQ(r.settings.noiseMm, 0.1);
        EXPECT_EQ(r.settings.latencyUs, 150u);
        EXPECT_EQ(r.settings.tracePath, "");
        EXPECT_EQ(r.settings.extIntMs, 0u);
        EXPECT_EQ(r.settings.visionPort, 3490);
    }
}

TEST(RigSettingsTest, AcceptedValues) {
    // Sets eight variables at once, each to a value other than its default, so every field shows
    // it was read from its own variable.
    const RigSettingsResult r = Parse({{"HALVIK_RIG_VISION", "0"},
                                       {"HALVIK_RIG_VISION_AFTER_MS", "2500"},
                                       {"HALVIK_RIG_PHI0", "-0.25"},
                                       {"HALVIK_RIG_HOLD", "0"},
                                       {"HALVIK_RIG_NOISE_MM", "0"},
                                       {"HALVIK_RIG_LATENCY_US", "700"},
                                       {"HALVIK_RIG_TRACE", "/tmp/run.csv"},
                                       {"HALVIK_RIG_EXTINT_MS", "500"}});
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.settings.vision);
    EXPECT_EQ(r.settings.visionAfterMs, 2500u);
    EXPECT_EQ(r.settings.phi0, -0.25);
    EXPECT_FALSE(r.settings.hold);
    EXPECT_EQ(r.settings.noiseMm, 0.0);
    EXPECT_EQ(r.settings.latencyUs, 700u);
    EXPECT_EQ(r.settings.tracePath, "/tmp/run.csv");
    EXPECT_EQ(r.settings.extIntMs, 500u);
}

TEST(RigSettingsTest, InvalidValuesAreRefusedNamingTheVariableAndWhatIsExpected) {
    struct Case {
        const char* name;
        const char* value;
        const char* error;
    };
    // Refused cases cover trailing units, values past either bound, a non-finite "nan", a
    // hexadecimal float, leading whitespace, booleans other than 0 and 1, and a fraction where
    // whole numbers are expected. HALVIK_RIG_EXTINT_MS refuses 0, while HALVIK_RIG_VISION_AFTER_MS
    // accepts it.
    const Case cases[] = {
        {"HALVIK_RIG_VISION", "yes",
         "HALVIK_RIG_VISION=\"yes\" is not valid: expected 1 (simulated vision computer) or 0 (none)"},
        {"HALVIK_RIG_VISION", "10", nullptr},
        {"HALVIK_RIG_VISION_AFTER_MS", "-5",
         "HALVIK_RIG_VISION_AFTER_MS=\"-5\" is not valid: expected a whole number of milliseconds, 0 to 86400000"},
        {"HALVIK_RIG_VISION_AFTER_MS", "1.5", nullptr},
        {"HALVIK_RIG_PHI0", "0.01rad",
         "HALVIK_RIG_PHI0=\"0.01rad\" is not valid: expected an angle in radians from -1.0 to 1.0"},
        {"HALVIK_RIG_PHI0", "1.2", nullptr},
        {"HALVIK_RIG_PHI0", "nan", nullptr},
        {"HALVIK_RIG_PHI0", "0x0.1", nullptr},
        {"HALVIK_RIG_PHI0", "\n0.1", nullptr},
        {"HALVIK_RIG_HOLD", "true", nullptr},
        {"HALVIK_RIG_NOISE_MM", "-0.1",
         "HALVIK_RIG_NOISE_MM=\"-0.1\" is not valid: expected a standard deviation in millimetres from 0 to 100"},
        {"HALVIK_RIG_LATENCY_US", "150us",
         "HALVIK_RIG_LATENCY_US=\"150us\" is not valid: expected a whole number of microseconds, 0 to 100000"},
        {"HALVIK_RIG_LATENCY_US", "100001", nullptr},
        {"HALVIK_RIG_EXTINT_MS", "0",
         "HALVIK_RIG_EXTINT_MS=\"0\" is not valid: expected a whole number of milliseconds, 1 to 86400000"},
        {"HALVIK_RIG_EXTINT_MS", " 5", nullptr},
    };
    for (const Case& c : cases) {
        const RigSettingsResult r = Parse({{c.name, c.value}});
        // A null `error` checks only the message's fixed prefix, because the expected range text
        // is already pinned by another case for the same variable.
        if (c.error != nullptr) {
            EXPECT_EQ(r.error, c.error);
        } else {
            // `rfind(prefix, 0)` can only match at position 0, so comparing the result with 0 is a
            // starts-with test; any other result, npos included, fails. The streamed text shows
            // the variable, the value and the actual error.
            EXPECT_EQ(r.error.rfind(std::string(c.name) + "=\"" + c.value + "\" is not valid: expected ", 0), 0u)
                << c.name << "=" << c.value << ": " << r.error;
        }
    }
}

}  // namespace
}  // namespace sim

namespace sim::test {
namespace {

// Unset or "stall-free" gives the stall-free clock, and "wall" and "cycle" give their modes.
// Matching is exact and case-sensitive, so "Wall", "cycles" and "1" are refused.
TEST(RigClockSetting, StallFreeByDefaultWallOrCycleOnRequestAnythingElseRefused) {
    struct Case {
        const char* value;
        RigClockMode mode;
        bool refused;
    };
    constexpr RigClockMode kStallFree = RigClockMode::kStallFree;
    for (const Case& c : {Case{nullptr, kStallFree, false}, Case{"stall-free", kStallFree, false},
                          Case{"wall", RigClockMode::kWall, false}, Case{"cycle", RigClockMode::kCycle, false},
                          Case{"Wall", kStallFree, true}, Case{"cycles", kStallFree, true}, Case{"1", kStallFree, true}}) {
        // Only HALVIK_RIG_CLOCK has a value and every other name reads as unset, so any error can
        // only come from the clock variable.
        const auto r = ParseRigSettings([&](const char* name) -> const char* {
            return std::string(name) == "HALVIK_RIG_CLOCK" ? c.value : nullptr;
        });
        EXPECT_EQ(!r.error.empty(), c.refused) << (c.value ? c.value : "unset");
        if (c.refused) {
            // A refusal must name the variable. In refused cases the `mode` field is never
            // checked.
            EXPECT_NE(r.error.find("HALVIK_RIG_CLOCK"), std::string::npos);
        } else {
            EXPECT_EQ(r.settings.clock, c.mode);
        }
    }
}

}  // namespace
}  // namespace sim::test
