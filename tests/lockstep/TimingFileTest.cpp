// A machine's release timing in a file of its own: written and read back
// tick for tick, the bytes and files that are no timing refused in one line,
// and halvik-sim drawing from the file as from the same releases given
// directly.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/MeasuredTiming.h"
#include "lockstep/RunSummary.h"
#include "lockstep/TimingFile.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/support/FileKinds.h"
#include "tests/support/RunCommand.h"

namespace lockstep {
namespace {

// A directory of the test's own, removed with what it holds.
class TimingDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "timing-file-XXXXXX";
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    std::string dir_;
};

// Every kind of tick the file holds: on time, late by a hair and by the
// most a loop may be, and skipped, up to the longest run of skips.
std::vector<std::int64_t> EveryKindOfTick() {
    std::vector<std::int64_t> late(1000, 87654);
    late[0] = 0;
    late[1] = 1;
    late[2] = kMaxLatenessNs;
    late[3] = 10;
    late.insert(late.begin() + 500, kMaxSkippedTicks, kSkippedTick);
    late.push_back(kSkippedTick);
    return late;
}

TEST_F(TimingDir, WrittenAndReadBackTickForTick) {
    const std::vector<std::int64_t> late = EveryKindOfTick();
    const std::string path = Path("t.timing");
    ASSERT_TRUE(halvik::test::WriteText(path, "what was there before\n"));
    ASSERT_EQ(WriteTimingFile(path, late), "");
    std::vector<std::int64_t> back;
    std::string error;
    ASSERT_TRUE(TimingFromFile(path, &back, &error)) << error;
    EXPECT_EQ(back, late);
    // Renamed into place: nothing of its own name is left beside it.
    EXPECT_EQ(Names(), std::vector<std::string>{"t.timing"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // What the reader would refuse is not written, and the file stays.
    for (const std::vector<std::int64_t>& refused :
         {std::vector<std::int64_t>{}, std::vector<std::int64_t>(799, 5000), std::vector<std::int64_t>(900, 0),
          std::vector<std::int64_t>(900, kMaxLatenessNs + 1), std::vector<std::int64_t>(kMaxTimingTicks + 1, 5)}) {
        const std::string why = WriteTimingFile(path, refused);
        EXPECT_EQ(why.rfind("cannot write " + path + ": ", 0), 0u) << why;
        EXPECT_TRUE(TimingFromFile(path, &back, &error)) << error;
        EXPECT_EQ(back, late);
    }
    // A directory that does not exist: nothing is made.
    EXPECT_NE(WriteTimingFile(Path("none/t.timing"), late).find("No such file"), std::string::npos);
    EXPECT_EQ(Names(), std::vector<std::string>{"t.timing"});
}

// A file of `ticks` lines, each `line`, with the header and end given.
std::string File(const std::string& line, int ticks, const std::string& head = "halvik release timing 1\n",
                 const std::string& period = "period-ns 1250000\n", const std::string& end = "end\n") {
    std::string text = head + period + "ticks " + std::to_string(ticks) + "\n";
    for (int i = 0; i < ticks; ++i) text += line + "\n";
    return text + end;
}

TEST(TimingFile, AnythingButAWholeTimingIsRefusedInOneLine) {
    const std::string good = File("90000", 900);
    std::vector<std::int64_t> late;
    std::string error;
    ASSERT_TRUE(ParseTimingFile(good.data(), good.size(), &late, &error)) << error;
    ASSERT_EQ(late, std::vector<std::int64_t>(900, 90000));

    std::string manySkips = File("90000", 900);
    for (int i = 0; i <= static_cast<int>(kMaxSkippedTicks); ++i) manySkips.insert(manySkips.rfind("end"), "skip\n");
    manySkips.replace(manySkips.find("ticks 900"), 9, "ticks " + std::to_string(900 + kMaxSkippedTicks + 1));
    std::string truncated = good.substr(0, good.size() / 2);
    std::string withNul = good;
    withNul[good.find("90000")] = '\0';
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"empty", "", "not a release timing file"},
        {"a box's first bytes", "HALVIKBOX", "not a release timing file"},
        {"the magic alone", "halvik release timing ", "line 1 is not ended by LF"},
        {"no version", File("90000", 900, "halvik release timing \n"), "of version \"\""},
        {"another version", File("90000", 900, "halvik release timing 2\n"), "of version \"2\": this build reads version 1"},
        {"the first line unended", "halvik release timing 1", "line 1 is not ended by LF"},
        {"no period", "halvik release timing 1\n", "line 2 is missing"},
        {"another period", File("90000", 900, "halvik release timing 1\n", "period-ns 1000000\n"),
         "ticking every 1000000 ns"},
        {"a period with a sign", File("90000", 900, "halvik release timing 1\n", "period-ns +1250000\n"),
         "line 2 is \"period-ns +1250000\""},
        {"a period with a leading zero", File("90000", 900, "halvik release timing 1\n", "period-ns 01250000\n"),
         "line 2 is"},
        {"no ticks", File("90000", 0), "of no ticks"},
        {"more ticks than any file holds", "halvik release timing 1\nperiod-ns 1250000\nticks 2000001\n",
         "line 3 is \"ticks 2000001\", not \"ticks\" and a whole number up to 2000000"},
        {"a count past 64 bits", "halvik release timing 1\nperiod-ns 1250000\nticks 99999999999999999999\n", "line 3 is"},
        {"truncated", truncated, "the file ends after"},
        {"a tick line unended", good.substr(0, good.rfind("90000") + 5), "the file ends after 899 of its 900 ticks"},
        {"no end", good.substr(0, good.size() - 4), "is missing: \"end\""},
        {"end unended", good.substr(0, good.size() - 1), "is missing: \"end\""},
        {"more ticks than counted", File("90000", 900).insert(good.rfind("end"), "5\n"), "line 904 is \"5\", not \"end\""},
        {"bytes after the end", good + "\n", "line 905 follows \"end\""},
        {"negative", File("-5", 900), "line 4 is \"-5\", neither \"skip\" nor a lateness"},
        {"NaN", File("nan", 900), "\"nan\""},
        {"infinite", File("inf", 900), "\"inf\""},
        {"an exponent", File("9e4", 900), "\"9e4\""},
        {"a fraction", File("90000.5", 900), "\"90000.5\""},
        {"hexadecimal", File("0x15f90", 900), "\"0x15f90\""},
        {"a leading zero", File("090000", 900), "\"090000\""},
        {"a space", File("90000 ", 900), "\"90000 \""},
        {"CR LF", File("90000\r", 900), "\"90000?\""},
        {"a NUL", withNul, "line 4 is \"?0000\""},
        {"later than a second", File("1000000001", 900), "\"1000000001\""},
        {"huge", File("18446744073709551616", 900), "\"18446744073709551616\""},
        {"a skip spelt otherwise", File("SKIP", 900), "\"SKIP\""},
        {"too many skips in a row", manySkips, "skips more than 800 ticks in a row"},
        {"fewer releases than a second's", File("90000", 799), "holds 799 releases, fewer than the 800"},
        {"all on time", File("0", 900), "the timing is ideal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> kept{7};
        error.clear();
        EXPECT_FALSE(ParseTimingFile(c.bytes.data(), c.bytes.size(), &kept, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(kept, std::vector<std::int64_t>{7});
    }
}

// As a path: anything but a regular file is refused without waiting on it
// (a FIFO with no writer would hold the test up), a sparse giant before a
// byte of it is read, and a box is read as a box.
TEST_F(TimingDir, APathIsReadOnlyWhenItIsATimingFileOrABox) {
    const std::string path = Path("t");
    for (const halvik::test::FileKind& kind : halvik::test::kForeignFiles) {
        SCOPED_TRACE(kind.name);
        const std::string target = Path("target");
        if (!kind.make(path, target)) continue;  // a device node without root
        std::vector<std::int64_t> kept{7};
        std::string error;
        // A link is followed to what it names: here a text.
        const bool text = std::string(kind.said) == "no flight recorder's box" || std::string(kind.name) == "link to a file";
        EXPECT_FALSE(TimingFromFile(path, &kept, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(kept, std::vector<std::int64_t>{7});
        if (text) {
            EXPECT_EQ(error, "neither a release timing file (halvik-check --save-timing) nor a flight recorder's box");
        }
        std::system(("rm -rf '" + path + "' '" + target + "'").c_str());
    }
    struct Sparse {
        const char* name;
        off_t size;
        const char* says;
    };
    for (const Sparse& s : {Sparse{"a sparse giant", static_cast<off_t>(kMaxTimingFileBytes) + 1, "bytes, more than the"},
                            Sparse{"a sparse file within the size", 1 << 20, "line 1 is not ended by LF"}}) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(halvik::test::WriteText(path, kTimingFileMagic));
        ASSERT_EQ(::truncate(path.c_str(), s.size), 0);
        std::vector<std::int64_t> kept{7};
        std::string error;
        EXPECT_FALSE(TimingFromFile(path, &kept, &error));
        EXPECT_NE(error.find(s.says), std::string::npos) << error;
        EXPECT_EQ(kept, std::vector<std::int64_t>{7});
    }
    // A box of a real run's timing: each cycle 20 us late.
    const std::vector<unsigned char> box = halvik::test::BuildBox(1000, 1000, true);
    ASSERT_TRUE(halvik::test::WriteText(path, std::string(box.begin(), box.end())));
    std::vector<std::int64_t> fromBox, fromFile;
    std::string error;
    ASSERT_TRUE(TimingFromBoxFile(path, &fromBox, &error)) << error;
    ASSERT_TRUE(TimingFromFile(path, &fromFile, &error)) << error;
    EXPECT_EQ(fromFile, fromBox);
}

// halvik-sim --timing-from FILE draws the same ticks, seed by seed, drawn or
// in order, as a run given the same releases directly.
TEST_F(TimingDir, TheSimDrawsFromTheFileAsFromTheReleasesThemselves) {
    std::vector<std::int64_t> late(1200, 150000);
    for (std::size_t i = 0; i < late.size(); i += 29) late[i] = 2400000;
    for (std::size_t i = 7; i < late.size(); i += 101) late[i] = kSkippedTick;
    const std::string path = Path("t.timing");
    ASSERT_EQ(WriteTimingFile(path, late), "");
    for (bool inOrder : {false, true}) {
        for (std::uint32_t seed : {2u, 9u}) {
            SCOPED_TRACE(std::to_string(seed) + (inOrder ? " in order" : " drawn"));
            Scenario direct;
            direct.seconds = 1.5;
            direct.seed = seed;
            direct.releaseLateNs = late;
            direct.releasesInOrder = inOrder;
            const RunResult run = RunLockStep(direct);
            ASSERT_GT(run.skipped, 0u);
            const std::string expected = SummaryLine(Summarise(run)) + "\n";
            const halvik::test::CommandOutcome sim = halvik::test::RunCommand(
                std::string(HALVIK_SIM_BINARY) + " --seconds 1.5 --seed " + std::to_string(seed) + " --timing-from " +
                path + (inOrder ? " --timing-in-order" : "") + " 2>&1");
            EXPECT_EQ(sim.output, expected);
        }
    }
}

}  // namespace
}  // namespace lockstep
