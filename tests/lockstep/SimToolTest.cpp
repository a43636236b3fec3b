// The built halvik-sim as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "blackbox/BoxFormat.h"
#include "lockstep/RunSummary.h"
#include "lockstep/Sweep.h"
#include "tools/sim/SweepTable.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/support/FileKinds.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestHelpers.h"

namespace halvik::simtool {
namespace {

struct Ran {
    int status;
    std::string output;  // standard output and error
};

// `shell`: commands of the shell that starts the tool, before it.
Ran RunTool(const std::string& args, const std::string& shell = "") {
    const test::CommandOutcome run = test::RunCommand(shell + std::string(HALVIK_SIM_BINARY) + " " + args + " 2>&1");
    return {run.status, run.output};
}

using halvik::test::FileText;

TEST(SimTool, BadOptionGivesOneLineAndStatusTwo) {
    // A sweep's values are taken as the single-run options take them; the
    // options that cannot go together say so.
    for (const char* args :
         {"--phi0 2", "--what", "--sweep phi0=0:1", "--trace", "--sweep phi0=-2:2:1", "--sweep noise-mm=0:1e6:1e5",
          "--sweep latency-us=0:100:0.5", "--sweep seed=1:3:0.5", "--sweep phi0=0:0.1:0.05 --trace x.csv",
          "--trace same.svg --svg same.svg", "--list", "--table", "--jobs 0", "--row phi0 --sweep phi0=0:0.1:0.1",
          "--sweep phi0=0.1:0.1:1e-20 --list", "--sweep phi0=0.5:0.5:1e-30", "--replay x.blackbox --svg y.svg",
          "--replay x.blackbox --sweep seed=1:2:1", "--replay x.blackbox --table rows.tsv",
          "--replay x.blackbox --phi0 0.1", "--replay x.blackbox --row phi0", "--replay x.blackbox --box b.blackbox",
          "--sweep seed=1:2:1 --box b.blackbox", "--sweep seed=1:2:1 --list --svg y.svg", "--seed 1 --seed 2",
          "--sweep seed=1:2:1 --sweep seed=1:2:1", "--sweep seed=1:10000:1 --sweep phi0=-1:1:0.01",
          "--sweep seed=1:2:1 --sweep phi0=0:1e999:1", "--sweep seed=1:2:1 --chart c.svg",
          "--sweep seed=1:2:1 --sweep phi0=0:0.1:0.1 --svg s.svg"}) {
        const Ran ran = RunTool(args);
        EXPECT_EQ(ran.status, 2) << args;
        EXPECT_EQ(ran.output.rfind("halvik-sim: ", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
    }
}

// A --box that names anything but a box or a new name is refused in one line
// with status 2, and left as it was.
TEST(SimTool, ABoxTheRecorderMayNotTakeEndsTwoAndIsLeftAsItWas) {
    std::string dir = ::testing::TempDir() + "simtool-box-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    for (const test::FileKind& kind : test::kForeignFiles) {
        SCOPED_TRACE(kind.name);
        const std::string path = dir + "/box";
        const std::string target = dir + "/target";
        if (!kind.make(path, target)) continue;  // a device node without root
        const test::FileSnapshot before = test::Snapshot(path);
        const Ran ran = RunTool("--seconds 0.2 --box " + path);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_EQ(ran.output.rfind("halvik-sim: cannot record the box: " + path + " is " + kind.said, 0), 0u)
            << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
        EXPECT_TRUE(test::Snapshot(path) == before);
        std::system(("rm -rf '" + path + "' '" + target + "'").c_str());
    }
    ::rmdir(dir.c_str());
}

// --timing-from reads a box as the replay does: anything but a box is refused
// without waiting on it, and a box of a lock-step run says that its timing is
// ideal; a box of a real run's timing gives the same run for a seed.
TEST(SimTool, TimingFromTakesOnlyABoxWithATiming) {
    std::string dir = ::testing::TempDir() + "simtool-timing-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/box";
    for (const test::FileKind& kind : test::kForeignFiles) {
        SCOPED_TRACE(kind.name);
        const std::string target = dir + "/target";
        if (!kind.make(path, target)) continue;  // a device node without root
        const Ran ran = RunTool("--seconds 0.2 --timing-from " + path);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_EQ(ran.output.rfind("halvik-sim: --timing-from " + path + ": ", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
        std::system(("rm -rf '" + path + "' '" + target + "'").c_str());
    }
    ASSERT_EQ(RunTool("--seconds 1.1 --box " + path).status, 0);
    const Ran lockStep = RunTool("--seconds 0.2 --timing-from " + path);
    EXPECT_EQ(lockStep.status, 2);
    EXPECT_NE(lockStep.output.find("its timing is ideal"), std::string::npos) << lockStep.output;

    const std::vector<unsigned char> real = test::BuildBox(1000, 1000, true);  // each cycle 20 us late
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(real.data()),
                                                                  static_cast<std::streamsize>(real.size()));
    const Ran first = RunTool("--seconds 0.5 --seed 4 --timing-from " + path);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(RunTool("--seconds 0.5 --seed 4 --timing-from " + path).output, first.output);
    // Its motor never came on: there is no m to replay the timing from.
    const Ran replay = RunTool("--seconds 0.5 --timing-replay --timing-from " + path);
    EXPECT_EQ(replay.status, 2);
    EXPECT_EQ(replay.output, "halvik-sim: --timing-replay: the motor never came on in " + path + ": no run to replay\n");
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

// The same for a MAT trace, which is renamed into place: only a file or a
// new name is taken.
TEST(SimTool, AMatTraceTakesOnlyAFileOrANewName) {
    std::string dir = ::testing::TempDir() + "simtool-mat-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    for (const test::FileKind& kind : test::kForeignFiles) {
        if (std::string(kind.said) == "no flight recorder's box") continue;  // a file: replaced
        SCOPED_TRACE(kind.name);
        const std::string path = dir + "/trace.mat";
        const std::string target = dir + "/target";
        if (!kind.make(path, target)) continue;  // a device node without root
        const test::FileSnapshot before = test::Snapshot(path);
        const Ran ran = RunTool("--seconds 0.2 --trace " + path);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_EQ(ran.output, "halvik-sim: --trace " + path + " is " + kind.said + ": not written\n");
        EXPECT_TRUE(test::Snapshot(path) == before);
        std::system(("rm -rf '" + path + "' '" + target + "'").c_str());
    }
    ::rmdir(dir.c_str());
}

// The trace's writer has no thread in a lock-step run: a run longer than its
// ring's 16384 rows (20 s) still holds every row.
TEST(SimTool, ALongRunsTraceHoldsEveryRow) {
    const std::string trace = ::testing::TempDir() + "simtool_long_trace.csv";
    const Ran ran = RunTool("--seconds 25 --trace " + trace);
    EXPECT_EQ(ran.status, 0) << ran.output;
    const std::string rows = FileText(trace);
    std::size_t lines = 0;
    for (char c : rows) lines += c == '\n';
    EXPECT_EQ(lines, 1u + 400u + 20000u + 1u);
    std::remove(trace.c_str());
}

TEST(SimTool, HelpNamesEveryOption) {
    const Ran ran = RunTool("--help");
    EXPECT_EQ(ran.status, 0);
    for (const char* name : {"--seconds", "--phi0", "--noise-mm", "--seed", "--latency-us", "--camera-delay",
                             "--skip-ticks", "--jitter-us", "--trace", "--svg", "--sweep", "--chart", "--jobs", "--list",
                             "--row", "--table", "--help"})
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

// Standard output on a full disk: the summary, the row that a cluster's run
// leaves for the merge, the sweep's table. Each is said and ends non-zero.
TEST(SimTool, OutputThatCannotBeWrittenIsSaidAndEndsNonZero) {
    for (const char* args : {"--seconds 0.5", "--seconds 0.5 --row seed", "--seconds 0.5 --jobs 1 --sweep seed=1:2:1",
                             "--sweep seed=1:3:1 --list"}) {
        const test::CommandOutcome ran =
            test::RunCommand(std::string(HALVIK_SIM_BINARY) + " " + args + " 2>&1 >/dev/full");
        EXPECT_EQ(ran.status, 1) << args << ": " << ran.output;
        EXPECT_EQ(ran.output, "halvik-sim: cannot write standard output: No space left on device\n") << args;
    }
}

TEST(SimTool, SweepPrintsTheCatchRegionAndTheAggregate) {
    struct Case {
        const char* sweep;
        const char* reach;
        const char* aggregate;
    };
    // -0.12 and 0.24 lie beyond the edges (-0.09 and 0.18); from 0.3 rad on
    // nothing balances.
    for (const Case& c : {Case{"phi0=-0.12:0.24:0.06", "catch region: phi0 from -0.06 to 0.18 rad\n",
                               "aggregate: 7 runs, 5 balanced; settled to 1%: median "},
                          Case{"phi0=0.3:0.5:0.1", "catch region: none: the run nearest phi0 = 0 did not balance\n",
                               "aggregate: 3 runs, 0 balanced; settled to 1%: -; hand error after settling: -\n"}}) {
        const Ran ran = RunTool(std::string("--seconds 2.5 --noise-mm 0 --sweep ") + c.sweep);
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_NE(ran.output.find(c.reach), std::string::npos) << ran.output;
        EXPECT_NE(ran.output.find(c.aggregate), std::string::npos) << ran.output;
    }
}

// The same table in the same order from one job, from several, and from the
// runs listed, run apart by GNU parallel in whatever order it finishes them,
// and merged.
TEST(SimTool, SweepTableIsTheSameWithJobsAndThroughGnuParallel) {
    const std::string sweep = "--seconds 0.5 --skip-ticks 0.02 --sweep seed=1:5:1";
    const Ran one = RunTool(sweep + " --jobs 1");
    ASSERT_EQ(one.status, 0) << one.output;
    EXPECT_NE(one.output.find("aggregate: 5 runs, 5 balanced"), std::string::npos) << one.output;
    const Ran three = RunTool(sweep + " --jobs 3");
    EXPECT_EQ(three.output, one.output);

    const std::string rows = ::testing::TempDir() + "simtool_rows.tsv";
    const std::string split = std::string(HALVIK_SIM_BINARY) + " " + sweep +
                              " --list | parallel --will-cite -j 3 > " + rows;
    ASSERT_EQ(std::system(split.c_str()), 0) << "GNU parallel (scripts/deps installs it): " << split;
    const Ran merged = RunTool("--table " + rows);
    EXPECT_EQ(merged.status, 0) << merged.output;
    EXPECT_EQ(merged.output, one.output);
    std::remove(rows.c_str());
}

// A crossed sweep: a row per run, then a line per value of the first setting
// over its runs and the aggregate over all; the same from one job, from
// several and from the runs listed, run apart and merged; and its chart.
// With the camera free of noise, the catch region at the default latency is
// that of the sweep of phi0 alone.
TEST(SimTool, CrossedSweepSaysEachValueAndDrawsItsChart) {
    const std::string chart = ::testing::TempDir() + "simtool_chart.svg";
    const std::string sweep =
        "--seconds 2.5 --noise-mm 0 --sweep latency-us=150:1150:1000 --sweep phi0=-0.12:0.24:0.06 --chart ";
    const Ran one = RunTool(sweep + chart + " --jobs 1");
    ASSERT_EQ(one.status, 0) << one.output;
    EXPECT_EQ(one.output.rfind("  latency-us         phi0  outcome ", 0), 0u) << one.output;
    EXPECT_NE(one.output.find("\n         150        -0.12  stopped itself "), std::string::npos) << one.output;
    EXPECT_NE(one.output.find("\nlatency-us 150: 7 runs, 5 balanced; catch region phi0 from -0.06 to 0.18 rad; "
                              "settled to 1%: median "),
              std::string::npos)
        << one.output;
    EXPECT_NE(one.output.find("\nlatency-us 1150: 7 runs, "), std::string::npos) << one.output;
    EXPECT_NE(one.output.find("\naggregate: 14 runs, "), std::string::npos) << one.output;
    const std::string plot = FileText(chart);
    for (const char* part : {"<svg", "balanced [%]", "catch region [rad] (phi0)", "settled to 1% [s]",
                             "error after settling [mrad]", ">latency-us</text>"})
        EXPECT_NE(plot.find(part), std::string::npos) << part;
    std::remove(chart.c_str());

    EXPECT_EQ(RunTool(sweep + chart + " --jobs 3").output, one.output);
    // The rows merged in the reverse order of the runs.
    const std::string listed = ::testing::TempDir() + "simtool_crossed_rows.tsv";
    const std::string split = std::string(HALVIK_SIM_BINARY) + " " + sweep.substr(0, sweep.find(" --chart")) +
                              " --list | parallel --will-cite -k -j 3 | tac > " + listed;
    ASSERT_EQ(std::system(split.c_str()), 0) << split;
    const Ran merged = RunTool("--table " + listed + " --chart " + chart);
    EXPECT_EQ(merged.status, 0) << merged.output;
    EXPECT_EQ(merged.output, one.output);
    EXPECT_EQ(FileText(chart), plot);

    // The table refuses, before it prints or writes, the plot that does not
    // fit its rows.
    const std::string single = ::testing::TempDir() + "simtool_single_rows.tsv";
    ASSERT_EQ(std::system((std::string(HALVIK_SIM_BINARY) + " --seconds 0.2 --row seed > " + single).c_str()), 0);
    std::remove(chart.c_str());
    for (const std::string& args :
         {"--table " + listed + " --svg " + chart, "--table " + single + " --chart " + chart}) {
        const Ran ran = RunTool(args);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_EQ(ran.output.rfind("halvik-sim: --", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
        EXPECT_EQ(access(chart.c_str(), F_OK), -1) << args;
    }
    std::remove(listed.c_str());
    std::remove(single.c_str());
}

// Rows as they come back from other machines: with CR LF line ends and a
// blank line at the end they merge into the same table; a row given twice,
// here by giving its file twice, is named and nothing is merged.
TEST(SimTool, TableTakesRowsFromOtherSystemsAndNamesTheBadOne) {
    lockstep::Summary up;
    up.ending = lockstep::Ending::kRanToEnd;
    up.endTime = 2.0;
    lockstep::Summary stopped;
    stopped.ending = lockstep::Ending::kStoppedItself;
    stopped.message = "MOTOR RUNS TOO FAST";
    const std::string a = FormatRow(lockstep::SweepSetting::kPhi0, 0.05, up, false);
    const std::string b = FormatRow(lockstep::SweepSetting::kPhi0, 0.3, stopped, false);
    const std::string plain = ::testing::TempDir() + "simtool_rows_lf.tsv";
    const std::string crlf = ::testing::TempDir() + "simtool_rows_crlf.tsv";
    std::ofstream(plain) << b << "\n" << a << "\n";
    std::ofstream(crlf) << b << "\r\n" << a << "\r\n\r\n";
    const Ran lf = RunTool("--table " + plain);
    EXPECT_EQ(lf.status, 0) << lf.output;
    EXPECT_NE(lf.output.find("MOTOR RUNS TOO FAST\n"), std::string::npos) << lf.output;
    EXPECT_EQ(RunTool("--table " + crlf).output, lf.output);

    const Ran twice = RunTool("--table " + plain + " " + crlf);
    EXPECT_EQ(twice.status, 2) << twice.output;
    EXPECT_EQ(twice.output, "halvik-sim: " + crlf + ":1: a second row of phi0 0.29999999999999999 (the first: " +
                                plain + ":1)\n");
    std::remove(plain.c_str());
    std::remove(crlf.c_str());
}

// A box recorded by halvik-sim itself, replayed by it; the same box with one
// recorded value changed (its entry's check made good again) diverges there;
// a file that is no box is one line and status 2.
TEST(SimTool, ReplayOfABoxSaysIdenticalOrTheFirstDivergence) {
    const std::string box = ::testing::TempDir() + "simtool.blackbox";
    ASSERT_EQ(RunTool("--seconds 0.5 --box " + box).status, 0);
    Ran ran = RunTool("--replay " + box);
    EXPECT_EQ(ran.status, 0) << ran.output;
    // A lock-step run whose time is up stops nothing: the loop's last
    // writes left the motor driven.
    EXPECT_EQ(ran.output.rfind("identical: 799 cycles (ticks 2 to 800)\nmotor not left safe: MOTOR_CMD ", 0), 0u)
        << ran.output;

    std::string bytes = FileText(box);
    ASSERT_GT(bytes.size(), blackbox::FileBytes(800));
    blackbox::Cycle c;
    const std::size_t at = blackbox::kHeaderBytes + 599 * blackbox::kCycleBytes;  // tick 600
    std::memcpy(&c, bytes.data() + at, sizeof c);
    c.state.phi += 1e-6;
    c.checksum = blackbox::Checksum(c);
    std::memcpy(bytes.data() + at, &c, sizeof c);
    std::ofstream(box, std::ios::binary | std::ios::trunc) << bytes;
    ran = RunTool("--replay " + box + " --from 0.5");
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_EQ(ran.output.rfind("first divergence at tick 600: phi recorded ", 0), 0u) << ran.output;

    ran = RunTool("--replay " + box + " --from 0.8");  // after the change
    EXPECT_EQ(ran.status, 0) << ran.output;

    // A FIFO is refused as it stands, never opened to wait for a writer; a
    // device is not read.
    const std::string fifo = box + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& bad : {std::string("--replay ") + HALVIK_SIM_BINARY, "--replay " + box + "-none",
                                   "--replay " + fifo, std::string("--replay /dev/zero")}) {
        ran = RunTool(bad, "timeout 60 ");
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_EQ(ran.output.rfind("halvik-sim: ", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
    }
    std::remove(fifo.c_str());
    std::remove(box.c_str());
}

// Another law on a box halvik-sim recorded: a report with status 0, which
// leaves the replay without --law as it was.
TEST(SimTool, ReplayWithALawReportsItsDifferencesAndTheFirstCutOut) {
    const std::string box = ::testing::TempDir() + "simtool-law.blackbox";
    ASSERT_EQ(RunTool("--seconds 0.5 --box " + box).status, 0);
    Ran ran = RunTool("--replay " + box + " --law standard");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output,
              "law standard on the inputs of the recorded law standard, its commands not fed back\n"
              "compared: 799 cycles (2 to 800, ticks 2 to 800, 0.00125 s to 0.99875 s), 799 of them asking the law\n"
              "aCmd: largest difference 0 rad/s^2, rms 0 rad/s^2\n"
              "iCmd: largest difference 0 A, rms 0 A\n"
              "motor volts: largest difference 0 V, rms 0 V\n"
              "cut-out: none would have fired\n");

    ran = RunTool("--replay " + box + " --law poles=7 --from 0.5");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output.rfind("law poles=7 on the inputs of the recorded law standard, its commands not fed back\n"
                               "compared: 400 cycles (401 to 800, ",
                               0),
              0u)
        << ran.output;
    EXPECT_EQ(ran.output.find("aCmd: largest difference 0 "), std::string::npos) << ran.output;

    ran = RunTool("--replay " + box + " --law gains=24,216,864,1e7");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("\ncut-out: first in cycle 401 (tick 401, 0.5 s), the current command beyond +-1.6 A"),
              std::string::npos)
        << ran.output;

    EXPECT_EQ(RunTool("--replay " + box).output.rfind("identical: 799 cycles", 0), 0u);

    for (const std::string& bad : {"--replay " + box + "-none --law poles=7", "--replay " + box + " --law poles=-1",
                                   "--replay " + box + " --law poles=7 --from 9"}) {
        ran = RunTool(bad);
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_EQ(ran.output.rfind("halvik-sim: ", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
    }
    std::remove(box.c_str());
}

// --box, --trace and --svg never write onto the box replayed, the rows of a
// table or each other: by the file itself, so that a link or another
// spelling of the name counts. Nothing is written then.
TEST(SimTool, NoOutputIsWrittenOntoAnInputOrAnotherOutput) {
    const std::string dir = ::testing::TempDir() + "simfiles-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string box = dir + "/run.box";
    ASSERT_EQ(RunTool("--seconds 0.2 --box " + box).status, 0);
    ASSERT_EQ(link(box.c_str(), (dir + "/hard.box").c_str()), 0);
    ASSERT_EQ(symlink(box.c_str(), (dir + "/soft.box").c_str()), 0);
    const std::string rows = dir + "/rows.csv";
    std::ofstream(rows) << "phi0,ending\n";
    ASSERT_EQ(link(rows.c_str(), (dir + "/hard.csv").c_str()), 0);
    ASSERT_EQ(symlink(rows.c_str(), (dir + "/soft.csv").c_str()), 0);
    const std::string before = FileText(box);
    const std::string fresh = dir + "/new";
    // The replay writes no file of its own: its inputs meet the outputs of
    // the other modes, the rows of a table.
    for (const std::string& args :
         {"--table " + rows + " --svg " + rows, "--table " + rows + " --svg " + dir + "/hard.csv",
          "--table " + rows + " --svg " + dir + "/soft.csv", "--table " + dir + "/./rows.csv --svg " + rows,
          "--seconds 0.2 --box " + fresh + " --svg " + fresh,
          "--seconds 0.2 --box " + fresh + " --trace " + dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/new",
          "--seconds 0.2 --trace " + fresh + " --svg " + fresh, "--seconds 0.2 --box " + box + " --trace " + box}) {
        const Ran ran = RunTool(args);
        EXPECT_EQ(ran.status, 2) << args << "\n" << ran.output;
        EXPECT_NE(ran.output.find("is the same file as"), std::string::npos) << args << "\n" << ran.output;
        EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << ran.output;
        EXPECT_EQ(access(fresh.c_str(), F_OK), -1) << args;
    }
    EXPECT_TRUE(FileText(box) == before) << "the box was written over";
    EXPECT_EQ(FileText(rows), "phi0,ending\n") << "the rows were written over";
    for (const char* name : {"/run.box", "/hard.box", "/soft.box", "/rows.csv", "/hard.csv", "/soft.csv"}) std::remove((dir + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace halvik::simtool
