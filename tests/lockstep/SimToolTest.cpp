// The built halvik-sim as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace halvik::simtool {
namespace {

struct Ran {
    int status;
    std::string output;  // standard output and error
};

// `shell`: commands of the shell that starts the tool, before it.
Ran RunTool(const std::string& args, const std::string& shell = "") {
    const std::string command = shell + std::string(HALVIK_SIM_BINARY) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    Ran ran{-1, ""};
    if (pipe == nullptr) return ran;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(SimTool, BadOptionGivesOneLineAndStatusTwo) {
    for (const char* args : {"--phi0 2", "--what", "--sweep phi0=0:1", "--trace"}) {
        const Ran ran = RunTool(args);
        EXPECT_EQ(ran.status, 2) << args;
        EXPECT_EQ(ran.output.rfind("halvik-sim: ", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
    }
}

TEST(SimTool, HelpNamesEveryOption) {
    const Ran ran = RunTool("--help");
    EXPECT_EQ(ran.status, 0);
    for (const char* name : {"--seconds", "--phi0", "--noise-mm", "--seed", "--latency-us", "--camera-delay",
                             "--skip-ticks", "--jitter-us", "--trace", "--svg", "--sweep", "--help"})
        EXPECT_NE(ran.output.find(name), std::string::npos) << name;
}

TEST(SimTool, RunWritesSummaryTraceAndPlot) {
    const std::string trace = ::testing::TempDir() + "simtool_trace.csv";
    const std::string svg = ::testing::TempDir() + "simtool_plot.svg";
    const Ran ran = RunTool("--seconds 1 --trace " + trace + " --svg " + svg);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.rfind("balanced at 1.000 s;", 0), 0u) << ran.output;
    const std::string rows = FileText(trace);
    EXPECT_EQ(rows.rfind("time,theta,theta_dot,phi,phi_dot,current,motor_enable,motor_volts\n", 0), 0u);
    // 0.5 s held and 1 s balancing, a row per sync pulse, and the last state.
    std::size_t lines = 0;
    for (char c : rows) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 1200u + 1u);
    const std::string plot = FileText(svg);
    EXPECT_NE(plot.find("<svg"), std::string::npos);
    EXPECT_NE(plot.find("theta [rad]"), std::string::npos);
    EXPECT_NE(plot.find("current [A]"), std::string::npos);
    std::remove(trace.c_str());
    std::remove(svg.c_str());
}

// The outcome is the plant's: a loop that misses every tick runs to the end
// without a cycle to see the object leave the hand (1.02 s after it is let go
// from 0.01 rad), and that run is no balance.
TEST(SimTool, OutcomeAndStatusFollowThePlant) {
    struct Case {
        const char* args;
        int status;
        const char* line;
    };
    for (const Case& c : {Case{"--seconds 2", 0, "balanced at 2.000 s;"},
                          Case{"--seconds 2 --skip-ticks 1", 1, "fell at 1.021 s;"}}) {
        const Ran ran = RunTool(c.args);
        EXPECT_EQ(ran.status, c.status) << c.args << ": " << ran.output;
        EXPECT_EQ(ran.output.rfind(c.line, 0), 0u) << c.args << ": " << ran.output;
    }
}

// A full disk under the trace (the run cannot start), a disk that fills up
// during the run (the file size limit stands for it) or under the plot: the
// file and the reason are said once, and the status is 1.
TEST(SimTool, AFileThatCannotBeWrittenIsSaidAndEndsNonZero) {
    const std::string trace = ::testing::TempDir() + "simtool_limited_trace.csv";
    struct Case {
        std::string shell;
        std::string args;
        std::string said;
    };
    const Case cases[] = {
        {"", "--trace /dev/full", "failed at 0.000 s: \"cannot write the trace /dev/full: No space left on device\""},
        // 2 KiB: the header and some twenty rows, then EFBIG (SIGXFSZ ignored).
        {"trap '' XFSZ; ulimit -f 4; ", "--trace " + trace, "halvik-sim: cannot write the trace " + trace + ": File too large\n"},
        {"", "--svg /dev/full", "halvik-sim: cannot write /dev/full: No space left on device\n"},
    };
    for (const Case& c : cases) {
        const Ran ran = RunTool("--seconds 1 " + c.args, c.shell);
        EXPECT_EQ(ran.status, 1) << ran.output;
        const std::size_t at = ran.output.find(c.said);
        EXPECT_NE(at, std::string::npos) << ran.output;
        EXPECT_EQ(at, ran.output.rfind(c.said)) << ran.output;  // said once
    }
    std::remove(trace.c_str());
}

TEST(SimTool, SweepPrintsTheCatchRegion) {
    const Ran ran = RunTool("--seconds 1 --noise-mm 0 --sweep phi0=-0.12:0.24:0.06");
    EXPECT_EQ(ran.status, 0) << ran.output;
    // -0.12 and 0.24 lie beyond the edges (-0.09 and 0.18).
    EXPECT_NE(ran.output.find("catch region: phi0 from -0.06 to 0.18 rad"), std::string::npos) << ran.output;
}

}  // namespace
}  // namespace halvik::simtool
