// The built halvik-blackbox as a user runs it: the summary, a CSV whose
// values read back to the very bits the box holds, the plot, and one line
// with status 2 for anything that is no whole box.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/support/FileKinds.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {

#ifdef HALVIK_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

struct Ran {
    int status;
    std::string out;
    std::string err;
};


// `shell`: commands of the shell that starts the tool, before it.
Ran RunTool(const std::string& args, const std::string& shell = "") {
    const std::string err = ::testing::TempDir() + "blackbox-tool-" + std::to_string(getpid()) + ".err";
    const std::string command = shell + std::string(HALVIK_BLACKBOX_BINARY) + " " + args + " 2>" + err;
    const test::CommandOutcome run = test::RunCommand(command);
    Ran ran{run.status, run.output, FileText(err)};
    std::remove(err.c_str());
    return ran;
}

class BlackboxTool : public ::testing::Test {
protected:
    void SetUp() override {
        box_ = ::testing::TempDir() + "tool-" + std::to_string(getpid()) + ".blackbox";
        const std::vector<unsigned char> bytes = BuildBox(5, 13, true);
        std::ofstream(box_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override { std::remove(box_.c_str()); }
    std::string box_;
};

TEST_F(BlackboxTool, SummarySaysFirstHowTheRunEnded) {
    const Ran ran = RunTool(box_);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "Ended: exit status 0: \"Error: Object lost - 1 Test.cpp\"");
    for (const char* part : {"Law: standard\n", "Held: 5 cycles, ticks 9 to 13", "Release lateness: median 20.0 us",
                             "Longest frame waits: 13.0 us (tick 13), 12.0 us (tick 12)", "Cycles around the end",
                             "Last writes: MOTOR_CMD: no write in the box\n"
                             "             MOTOR_ENABLE low (0x02 to port 0x304) by the loop in tick 13\n"
                             "             the motor was NOT left safe\n"})
        EXPECT_NE(ran.out.find(part), std::string::npos) << part << "\n" << ran.out;
}

TEST_F(BlackboxTool, CsvHoldsEveryCycleAsARowThatReadsBackExactly) {
    const std::string csv = box_ + ".csv";
    const Ran ran = RunTool(box_ + " --csv " + csv);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::istringstream lines(FileText(csv));
    std::string line;
    std::getline(lines, line);
    std::vector<std::string> names;
    std::istringstream header(line);
    for (std::string name; std::getline(header, name, ',');) names.push_back(name);
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[0], "tick");
    for (const char* name : {"latenessNs", "computeNs", "frameWaitNs", "lawNs", "aCmd", "genMomentum", "pos", "phi",
                             "vCmd", "pCmd", "iCmd", "motorVolts", "handAngle", "handVel", "phiDot", "vel", "cnt"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    const auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    std::uint64_t tick = 9;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        ASSERT_EQ(cells.size(), names.size()) << line;
        EXPECT_EQ(std::strtoull(cells[column("tick")].c_str(), nullptr, 10), tick);
        // aCmd was tick / 3: no short decimal holds it.
        const double aCmd = std::strtod(cells[column("aCmd")].c_str(), nullptr);
        EXPECT_EQ(aCmd, static_cast<double>(tick) / 3.0) << cells[column("aCmd")];
        ++tick;
    }
    EXPECT_EQ(tick, 14u);
    std::remove(csv.c_str());
}

TEST_F(BlackboxTool, PlotMarksTheEnd) {
    const std::string svg = box_ + ".svg";
    const Ran ran = RunTool(box_ + " --svg " + svg);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string plot = FileText(svg);
    EXPECT_NE(plot.find("<svg"), std::string::npos);
    EXPECT_NE(plot.find("class=\"mark\""), std::string::npos);
    EXPECT_NE(plot.find("phi [rad]"), std::string::npos);
    std::remove(svg.c_str());
}

TEST_F(BlackboxTool, AnythingButAWholeBoxIsOneLineAndStatusTwo) {
    const std::string text = box_ + ".txt";
    std::ofstream(text) << "tick,aCmd\n1,2\n";
    const std::string cut = box_ + ".cut";
    const std::string bytes = FileText(box_);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    // A FIFO would hold the reader in open() until a writer came; a device
    // is not read; a link to a box reads as the box.
    const std::string fifo = box_ + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {box_ + ".none", text, cut, std::string("/"), fifo, std::string("/dev/zero")}) {
        const Ran ran = RunTool(file, "timeout 60 ");
        EXPECT_EQ(ran.status, 2) << file;
        EXPECT_EQ(ran.err.rfind("halvik-blackbox: " + file + ": ", 0), 0u) << ran.err;
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
        EXPECT_EQ(ran.out, "");
    }
    std::remove(text.c_str());
    std::remove(cut.c_str());
    std::remove(fifo.c_str());
    const std::string soft = box_ + ".link";
    ASSERT_EQ(symlink(box_.c_str(), soft.c_str()), 0);
    EXPECT_EQ(RunTool(soft).status, 0);
    std::remove(soft.c_str());
}

// A file of 10 GB in which nothing was written: its first bytes, or its
// header and its length, decide; the reader never holds the file, so it is
// refused within an address space far smaller than the file.
TEST_F(BlackboxTool, AHugeSparseFileIsRefusedWithoutReadingIt) {
    const std::string sparse = box_ + ".sparse";
    for (bool withHeader : {false, true}) {
        {
            std::ofstream file(sparse, std::ios::binary | std::ios::trunc);
            if (withHeader) file << FileText(box_).substr(0, sizeof(blackbox::Header));
        }
        ASSERT_EQ(truncate(sparse.c_str(), 10ll << 30), 0);
        // Sanitizers reserve terabytes of address space for themselves.
        const Ran ran = RunTool(sparse, kSanitizedBuild ? "" : "ulimit -v 1000000; ");
        EXPECT_EQ(ran.status, 2) << ran.err;
        EXPECT_NE(ran.err.find(withHeader ? "bytes after the last slot" : "not a flight recorder's file"),
                  std::string::npos)
            << ran.err;
    }
    std::remove(sparse.c_str());
}

// Text from the box is shown with its control characters escaped: a crafted
// report can neither clear the terminal nor forge the "Ended:" line.
TEST_F(BlackboxTool, TextsFromTheBoxCannotDriveTheTerminal) {
    std::string bytes = FileText(box_);
    auto& h = *reinterpret_cast<blackbox::Header*>(bytes.data());
    std::strcpy(h.endReport, "x\x1b[2J\x1b[H\rEnded: exit status 0\n");
    std::strcpy(h.settings, "HALVIK_RIG_PHI0=0\x1b]0;title\x07");
    h.endChecksum = blackbox::EndChecksum(h);
    h.headerChecksum = blackbox::HeaderChecksum(h);
    std::ofstream(box_, std::ios::binary | std::ios::trunc) << bytes;
    const Ran ran = RunTool(box_);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find('\r'), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find('\x07'), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("\nEnded:"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')),
              "Ended: exit status 0: \"x\\x1b[2J\\x1b[H\\x0dEnded: exit status 0\\x0a\"");
}

// No output is written onto the box or onto the other output, by the file
// itself: a hard or symbolic link, or another spelling of the name, counts.
TEST_F(BlackboxTool, NoOutputIsWrittenOntoTheBoxOrTheOtherOutput) {
    const std::string hard = box_ + ".hard";
    const std::string soft = box_ + ".soft";
    ASSERT_EQ(link(box_.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(box_.c_str(), soft.c_str()), 0);
    const std::string fresh = box_ + ".out";
    const std::string dir = box_.substr(0, box_.rfind('/') + 1);
    const std::string name = box_.substr(box_.rfind('/') + 1);
    const std::string before = FileText(box_);
    for (const std::string& args : {box_ + " --csv " + box_, box_ + " --svg " + box_, box_ + " --csv " + hard,
                                    box_ + " --svg " + soft, soft + " --csv " + box_,
                                    box_ + " --csv " + dir + "./" + name, box_ + " --csv " + fresh + " --svg " + fresh,
                                    box_ + " --csv - --svg -", box_ + " >>" + box_, box_ + " --csv - >>" + box_}) {
        const Ran ran = RunTool(args);
        EXPECT_EQ(ran.status, 2) << args;
        EXPECT_NE(ran.err.find("is the same file as"), std::string::npos) << args << ": " << ran.err;
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
        EXPECT_EQ(access(fresh.c_str(), F_OK), -1) << args;
    }
    EXPECT_TRUE(FileText(box_) == before) << "the box was written over";
    std::remove(hard.c_str());
    std::remove(soft.c_str());
}

TEST_F(BlackboxTool, AnOutputThatCannotBeWrittenIsOneLineAndStatusOne) {
    const Ran ran = RunTool(box_ + " --csv /nonexistent-dir/out.csv");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err.rfind("halvik-blackbox: cannot create /nonexistent-dir/out.csv: ", 0), 0u) << ran.err;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
}

// What a directory holds, but "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The MAT file is renamed into place once whole: a name that is a device,
// a FIFO, a socket, a directory or a link is refused and left as it is, a
// file there is replaced, and "-" is no name for it.
TEST_F(BlackboxTool, MatOutputTakesOnlyAFileOrANewName) {
    std::string dir = ::testing::TempDir() + "blackbox-mat-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string out = dir + "/run.mat";
    const std::string target = dir + "/target";
    for (const FileKind& kind : kForeignFiles) {
        SCOPED_TRACE(kind.name);
        if (!kind.make(out, target)) continue;  // a device node without root
        const FileSnapshot before = Snapshot(out);
        const Ran ran = RunTool(box_ + " --mat " + out, "timeout 60 ");
        if (std::string(kind.said) == "no flight recorder's box") {
            // A file: replaced by the MAT file.
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(FileText(out).rfind("MATLAB 5.0 MAT-file", 0), 0u);
        } else {
            EXPECT_EQ(ran.status, 2) << ran.err;
            EXPECT_EQ(ran.err, "halvik-blackbox: --mat " + out + " is " + kind.said + ": not written\n");
            EXPECT_TRUE(Snapshot(out) == before);
        }
        std::system(("rm -rf '" + out + "' '" + target + "'").c_str());
        EXPECT_EQ(Entries(dir), std::vector<std::string>{});
    }
    const Ran toStdout = RunTool(box_ + " --mat -");
    EXPECT_EQ(toStdout.status, 2);
    EXPECT_EQ(toStdout.err.find('\n'), toStdout.err.size() - 1) << toStdout.err;
    const Ran ontoBox = RunTool(box_ + " --mat " + box_);
    EXPECT_EQ(ontoBox.status, 2);
    EXPECT_NE(ontoBox.err.find("is the same file as"), std::string::npos) << ontoBox.err;
    ::rmdir(dir.c_str());
}

// A disk that fills up while the MAT file is written (the file size limit
// stands for it; the library's own writes are not checked by the library),
// or a directory that cannot be written: one line, status 1, and the name
// keeps what it held - no file there, or the earlier one whole - with no
// file or directory of the attempt left beside it.
TEST_F(BlackboxTool, AMatFileThatCannotBeWrittenWholeLeavesNothing) {
    std::string dir = ::testing::TempDir() + "blackbox-matfull-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string out = dir + "/run.mat";
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier file" : "a new name");
        if (earlier) {
            ASSERT_TRUE(WriteText(out, "the earlier run's file\n"));
        }
        const Ran ran = RunTool(box_ + " --mat " + out, "trap '' XFSZ; ulimit -f 1; ");
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err.rfind("halvik-blackbox: cannot write " + out + ": ", 0), 0u) << ran.err;
        EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
        EXPECT_EQ(Entries(dir), earlier ? std::vector<std::string>{"run.mat"} : std::vector<std::string>{});
        if (earlier) {
            EXPECT_EQ(FileText(out), "the earlier run's file\n");
        }
    }
    std::remove(out.c_str());
    ::rmdir(dir.c_str());
    const Ran ran = RunTool(box_ + " --mat /nonexistent-dir/out.mat");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err.rfind("halvik-blackbox: cannot create /nonexistent-dir/out.mat: ", 0), 0u) << ran.err;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
}

}  // namespace
}  // namespace halvik::test
