// A run of another law, recorded and replayed: the box names the law, the
// replay makes it again from the header, and a library's law only when the
// one who replays names that library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/LockStep.h"
#include "lockstep/Replay.h"
#include "lockstep/RunSummary.h"
#include "tests/blackbox/BoxBuilder.h"

namespace halvik::test {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Recorded(const std::string& law) {
    lockstep::Scenario scenario;
    scenario.seconds = 0.5;
    scenario.law = law;
    scenario.boxPath = ::testing::TempDir() + "law-replay-" + std::to_string(getpid()) + ".blackbox";
    const lockstep::RunResult run = lockstep::RunLockStep(scenario);
    EXPECT_EQ(run.ending, lockstep::Ending::kRanToEnd) << run.message;
    std::ifstream file(scenario.boxPath, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(scenario.boxPath.c_str());
    return bytes;
}

lockstep::ReplayResult ReplayOf(const Bytes& bytes, const std::string& library = "") {
    blackbox::Box box;
    std::string error;
    EXPECT_TRUE(blackbox::ParseBox(bytes.data(), bytes.size(), &box, &error)) << error;
    return lockstep::Replay(box, {}, library);
}

void SetLaw(Bytes& bytes, const char* law) {
    blackbox::Header& h = HeaderOf(bytes);
    std::memset(h.law, 0, sizeof h.law);
    std::strncpy(h.law, law, sizeof h.law - 1);
    Seal(bytes);
}

// The box as a loop of an older version would have written it: until version
// 4 the loop read the clock twice a cycle, before its encoder read and not
// after it. A lock-step run's reads are never slow, so dropping that third
// reading leaves exactly what the older loop recorded.
void AsOlderVersion(Bytes& bytes, std::uint32_t version) {
    HeaderOf(bytes).version = version;
    for (std::size_t slot = 0; SlotOffset(slot + 1) <= bytes.size(); ++slot) {
        blackbox::Cycle& c = SlotOf(bytes, slot);
        if (c.clockCount == 3) c.clocks[--c.clockCount] = 0;
    }
    Seal(bytes);
}

// poles=5 runs otherwise than the standard law: its box replays identically
// only with the law its header names.
TEST(LawReplay, TheReplayMakesTheRecordedLawFromTheHeader) {
    Bytes bytes = Recorded("poles=5");
    EXPECT_STREQ(HeaderOf(bytes).law, "poles=5");
    EXPECT_EQ(HeaderOf(bytes).version, blackbox::kVersion);
    const lockstep::ReplayResult same = ReplayOf(bytes);
    EXPECT_EQ(same.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(same);

    SetLaw(bytes, "standard");
    const lockstep::ReplayResult other = ReplayOf(bytes);
    EXPECT_EQ(other.outcome, lockstep::ReplayResult::Outcome::kDiverged) << lockstep::ReplayLine(other);
    EXPECT_EQ(other.field, "aCmd");

    SetLaw(bytes, "poles=nan");
    const lockstep::ReplayResult none = ReplayOf(bytes);
    EXPECT_EQ(none.outcome, lockstep::ReplayResult::Outcome::kCannot);
    EXPECT_NE(lockstep::ReplayLine(none).find("the recorded law poles=nan"), std::string::npos)
        << lockstep::ReplayLine(none);
}

// A box of the previous version has no law in its header: the standard law's
// run replays as it did.
TEST(LawReplay, AVersionTwoBoxIsOneOfTheStandardLaw) {
    Bytes bytes = Recorded("standard");
    AsOlderVersion(bytes, 2);
    SetLaw(bytes, "");
    for (std::size_t slot = 0; SlotOffset(slot + 1) <= bytes.size(); ++slot) SlotOf(bytes, slot).lawNs = 0;
    Seal(bytes);
    const lockstep::ReplayResult r = ReplayOf(bytes);
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);

    // Version 2 never kept a law: one that names it is no box of that version.
    SetLaw(bytes, "poles=5");
    blackbox::Box box;
    std::string error;
    EXPECT_FALSE(blackbox::ParseBox(bytes.data(), bytes.size(), &box, &error));
}

// The replay reads the clock where the box's loop did: a version 3 box, of
// two readings a cycle, replays identically, and the same readings in a box
// that says version 4 lack the one after the encoder read.
TEST(LawReplay, AVersionThreeBoxHasNoReadingAfterTheEncoderRead) {
    Bytes bytes = Recorded("poles=5");
    AsOlderVersion(bytes, 3);
    const lockstep::ReplayResult older = ReplayOf(bytes);
    EXPECT_EQ(older.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(older);

    HeaderOf(bytes).version = 4;
    Seal(bytes);
    const lockstep::ReplayResult mislabelled = ReplayOf(bytes);
    EXPECT_EQ(mislabelled.outcome, lockstep::ReplayResult::Outcome::kDiverged) << lockstep::ReplayLine(mislabelled);
    EXPECT_EQ(mislabelled.field, "clock reading 3") << lockstep::ReplayLine(mislabelled);
}

TEST(LawReplay, ALibraryLawIsLoadedOnlyWhenNamed) {
    const std::string law = std::string("lib=") + TEST_LAW_EXAMPLE + ",poles=5";
    Bytes bytes = Recorded(law);
    EXPECT_EQ(std::string(HeaderOf(bytes).law), law);
    const lockstep::ReplayResult unnamed = ReplayOf(bytes);
    EXPECT_EQ(unnamed.outcome, lockstep::ReplayResult::Outcome::kCannot);
    EXPECT_NE(unnamed.error.find("--law-library"), std::string::npos) << unnamed.error;
    const lockstep::ReplayResult another = ReplayOf(bytes, "/etc/hostname");
    EXPECT_EQ(another.outcome, lockstep::ReplayResult::Outcome::kCannot);
    const lockstep::ReplayResult named = ReplayOf(bytes, TEST_LAW_EXAMPLE);
    EXPECT_EQ(named.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(named);
}

// The summary names a law other than the standard one; the standard law's
// summary is as it always was.
TEST(LawReplay, TheSummaryNamesALawOtherThanTheStandardOne) {
    lockstep::Scenario scenario;
    scenario.seconds = 0.2;
    const std::string standard = lockstep::SummaryLine(lockstep::Summarise(lockstep::RunLockStep(scenario)));
    EXPECT_EQ(standard.find("law"), std::string::npos) << standard;
    scenario.law = "poles=7";
    const std::string seven = lockstep::SummaryLine(lockstep::Summarise(lockstep::RunLockStep(scenario)));
    EXPECT_EQ(seven.substr(seven.size() - 13), "; law poles=7") << seven;
}

}  // namespace
}  // namespace halvik::test
