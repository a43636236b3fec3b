// The flight recorder's seconds, HALVIK_BLACKBOX_SECONDS, read as strictly
// as every other setting: a refused value stops start-up with one line and
// status 2, each case in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/Startup.h"

namespace halvik::test {
namespace {

TEST(RecorderSettings, SecondsAreAPlainDecimalFromATenthTo600) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"10", true},      {"0.1", true},     {"600", true},     {"2.5", true},   {"1e1", true},
        {" 10", false},    {"10 ", false},    {"\t10", false},   {"\n10", false}, {"0x10", false},
        {"0x1p3", false},  {"10s", false},    {"inf", false},    {"nan", false},  {"1e999", false},
        {"0.09", false},   {"600.5", false},  {"-1", false},     {"+", false},    {".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("HALVIK_BLACKBOX_SECONDS=\"") + c.text + "\"");
        const auto read = [&c] {
            setenv("HALVIK_BLACKBOX_SECONDS", c.text, 1);
            ReadRecorderSettings();
            std::_Exit(0);
        };
        if (c.accepted) {
            EXPECT_EXIT(read(), ::testing::ExitedWithCode(0), "^$");
        } else {
            EXPECT_EXIT(read(), ::testing::ExitedWithCode(2),
                        "^halvik: HALVIK_BLACKBOX_SECONDS=\"[^\"]*\" is not valid: expected the seconds the flight "
                        "recorder keeps, from 0\\.1 to 600\n$");
        }
    }
}

}  // namespace
}  // namespace halvik::test
