// The end report's tail shared by every end that reports (the framework's
// fatal exit, the facade's and the loop's fatal stops): the line printed, the
// same line noted for the flight recorder, and the claimed status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/platform/ProcessEnd.h"

namespace {

// The end hook as the recorder gets it, on standard error after the printed
// line, which standard output (sent to standard error here) flushed before.
void ShowNotedReport(int status, int, const char* report) {
    char line[400];
    const int n = std::snprintf(line, sizeof line, "noted [%s] status %d\n", report, status);
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(n));
}

void PrepareEnd() {
    std::fflush(stdout);  // gtest's own lines stay where they were
    dup2(STDERR_FILENO, STDOUT_FILENO);  // what is printed, where the test sees it
    platform::SetEndHook(ShowNotedReport);
    ASSERT_TRUE(platform::ClaimEnd(3));
}

void PrintValues(void* context) { std::printf("values %s\n", static_cast<const char*>(context)); }

}  // namespace

TEST(ReportEndDeathTest, PrintsTheLineNotesItWithoutItsNewlineAndEndsWithTheClaimedStatus) {
    EXPECT_EXIT(
        {
            PrepareEnd();
            platform::ReportEnd("Error: %s %d %s\n", "Frame not received -", 412, "SampleLoopTask.cpp");
        },
        ::testing::ExitedWithCode(3),
        "^Error: Frame not received - 412 SampleLoopTask.cpp\n"
        "noted \\[Error: Frame not received - 412 SampleLoopTask.cpp\\] status 3\n$");
}

TEST(ReportEndDeathTest, WhatRunsBeforeTheLineIsPrintedJustBeforeIt) {
    EXPECT_EXIT(
        {
            PrepareEnd();
            char cycle[] = "cycle 7";
            platform::ReportEndAfter(PrintValues, cycle, "Error: %s\n", "Object lost -");
        },
        ::testing::ExitedWithCode(3), "^values cycle 7\nError: Object lost -\nnoted \\[Error: Object lost -\\] status 3\n$");
}

TEST(ReportEndDeathTest, ALineLongerThanTheReportKeepsItsFirst255Characters) {
    const std::string text(300, 'x');
    const std::string kept = text.substr(0, 255);
    EXPECT_EXIT(
        {
            PrepareEnd();
            platform::ReportEnd("%s", text.c_str());
        },
        ::testing::ExitedWithCode(3), "^" + kept + "noted \\[" + kept + "\\] status 3\n$");
}
