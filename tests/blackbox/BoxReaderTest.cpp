// The box reader: whole boxes (wrapped, cut short by a kill) read as the
// cycles they hold, oldest first; anything else is one line naming what is
// wrong, never a crash and never a partial read passed off as whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "tests/blackbox/BoxBuilder.h"

namespace halvik::test {
namespace {

using Bytes = std::vector<unsigned char>;

blackbox::Cycle& SlotAt(Bytes& file, std::uint64_t slot) { return SlotOf(file, slot); }
blackbox::Header& HeaderAt(Bytes& file) { return HeaderOf(file); }

// In BuildBox(5, 13, true) cycles 9..13 sit in slots 3, 4, 0, 1, 2: the ring
// wraps between cycle 10 (slot 4) and cycle 11 (slot 0).
blackbox::Cycle& CycleAt(Bytes& file, std::uint64_t seq) { return SlotOf(file, (seq - 1) % 5); }

TEST(BoxReader, AWrappedRingIsReadOldestFirstAsConsecutiveCycles) {
    Bytes file = BuildBox(5, 13, true);  // cycles 9..13; 13 sits in slot 2
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;
    ASSERT_EQ(box.cycles.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(box.cycles[i].tick, 9 + i);
    EXPECT_TRUE(box.ended);
    EXPECT_EQ(blackbox::EndText(box), "exit status 0: \"Error: Object lost - 1 Test.cpp\"");
    EXPECT_EQ(blackbox::LatenessNs(box.header, box.cycles[0]), 20000);
}

// A kill while the loop wrote its next entry: that slot (the oldest cycle's)
// is half written and left out; the rest reads up to the last whole cycle.
TEST(BoxReader, AKilledRunIsReadUpToItsLastWholeCycle) {
    Bytes file = BuildBox(5, 13, false);
    SlotAt(file, 13 % 5).end = 0;  // cycle 14 begun over cycle 9
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;
    EXPECT_FALSE(box.ended);
    ASSERT_EQ(box.cycles.size(), 4u);
    EXPECT_EQ(box.cycles.front().tick, 10u);
    EXPECT_EQ(box.cycles.back().tick, 13u);
    EXPECT_NE(blackbox::EndText(box).find("no end record"), std::string::npos);
}

// The cycles are read from the bytes again when asked for: bytes changed
// since the check (a controller still writing the file) give no cycle that
// was not checked, and say so.
TEST(BoxReader, ACycleChangedSinceTheCheckIsNotPassedOff) {
    Bytes file = BuildBox(5, 13, true);
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;
    EXPECT_EQ(box.cycles[0].tick, 9u);
    EXPECT_EQ(box.Changed(), "");
    CycleAt(file, 12).state.aCmd = 99.0;  // after the check, before it is read
    const blackbox::Cycle read = box.cycles[3];
    EXPECT_NE(read.state.aCmd, 99.0);
    EXPECT_EQ(read.tick, 0u);
    EXPECT_NE(box.Changed().find("changed while it was read: cycle 12"), std::string::npos) << box.Changed();
}

struct Shown {
    const char* text;
    const char* printed;
};

// What a crafted box can put in its texts: nothing that moves the cursor,
// clears the screen, starts a line of its own or turns the text around.
TEST(BoxReader, TextsFromTheBoxArePrintedWithControlsEscaped) {
    for (const Shown& c : {Shown{"Error: Object lost - 286 SampleLoopTask.cpp", "Error: Object lost - 286 SampleLoopTask.cpp"},
                           Shown{"\x1b[2J\rEnded: exit status 0", "\\x1b[2J\\x0dEnded: exit status 0"},
                           Shown{"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
                           Shown{"C:\\temp", "C:\\\\temp"},
                           Shown{"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                  // CSI as a C1 control
                           Shown{"\xe2\x80\xae" "olleh", "\\xe2\\x80\\xaeolleh"},  // right-to-left override
                           Shown{"\xc0\xaf\xff", "\\xc0\\xaf\\xff"},             // overlong, no UTF-8
                           Shown{"\xe2\x80", "\\xe2\\x80"},                         // cut short
                           Shown{"caf\xc3\xa9 \xce\xbc" "s", "caf\xc3\xa9 \xce\xbc" "s"}})
        EXPECT_EQ(blackbox::Printable(std::string_view(c.text)), c.printed) << c.text;

    Bytes file = BuildBox(5, 13, true);
    std::strcpy(HeaderAt(file).endReport, "Error\x1b[1A\rEnded: exit status 0");
    Seal(file);
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;
    EXPECT_EQ(blackbox::EndText(box), "exit status 0: \"Error\\x1b[1A\\x0dEnded: exit status 0\"");
}

// The other threads' ring of 4 entries after 6 records: 1 and 2
// overwritten, 5 half written when the run died.
TEST(BoxReader, TheOtherThreadsAccessesAreReadByNumberWithoutThoseNoLongerWhole) {
    Bytes file = BuildBox(5, 13, true);
    std::vector<blackbox::Other> records;
    for (std::uint64_t n = 3; n <= 6; ++n) records.push_back(OtherWrite(n, 12, 2, 0x304, 1, "console"));
    records[2].end = 0;
    AddOthers(file, 4, records);
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;
    ASSERT_EQ(box.others.size(), 3u);
    EXPECT_EQ(box.others[0].begin, 3u);
    EXPECT_EQ(box.others[1].begin, 4u);
    EXPECT_EQ(box.others[2].begin, 6u);
    EXPECT_STREQ(box.others[2].thread, "console");
    EXPECT_EQ(box.othersLost, 3u);
    EXPECT_EQ(box.cycles.size(), 5u);

    // A record in a slot not its own, a name without its end, a ring the
    // header places anywhere but after the cycles.
    const struct {
        std::function<void(Bytes&)> apply;
        const char* says;
    } damages[] = {
        {[](Bytes& f) {
             blackbox::Other o = OtherWrite(6, 12, 2, 0x304, 1, "console");
             AddOthers(f, 4, {});
             std::memcpy(f.data() + blackbox::FileBytes(5), &o, sizeof o);  // slot 0, not 1
         },
         "corrupted: slot 0 of the other threads' accesses fails its check"},
        {[](Bytes& f) {
             blackbox::Other o = OtherWrite(2, 12, 2, 0x304, 1, "console");
             std::memset(o.thread, 'x', sizeof o.thread);
             AddOthers(f, 4, {o});
         },
         "corrupted: slot 1 of the other threads' accesses fails its check"},
        {[](Bytes& f) {
             AddOthers(f, 4, {});
             reinterpret_cast<blackbox::Header*>(f.data())->othersOffset += 8;
             Seal(f);  // as a writer that meant it would
         },
         "corrupted: the header's sizes are impossible"},
    };
    for (const auto& damage : damages) {
        Bytes damaged = BuildBox(5, 13, true);
        damage.apply(damaged);
        blackbox::Box b;
        std::string e;
        EXPECT_FALSE(blackbox::ParseBox(damaged.data(), damaged.size(), &b, &e)) << damage.says;
        EXPECT_EQ(e, damage.says);
    }
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    const char* says;
};

class DamagedBox : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedBox, IsRefusedWithOneLineSayingWhy) {
    Bytes file = BuildBox(5, 13, true);
    GetParam().apply(file);
    blackbox::Box box;
    std::string error;
    EXPECT_FALSE(blackbox::ParseBox(file.data(), file.size(), &box, &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

const Damage kDamages[] = {
        Damage{"Empty", [](Bytes& f) { f.clear(); }, "not a flight recorder's file"},
        Damage{"OtherFile", [](Bytes& f) { std::memcpy(f.data(), "\x7f" "ELF\2\1\1\0", 8); },
               "not a flight recorder's file"},
        Damage{"CutInTheHeader", [](Bytes& f) { f.resize(100); }, "truncated"},
        Damage{"CutInTheRing", [](Bytes& f) { f.pop_back(); }, "truncated"},
        Damage{"BytesAfterTheRing", [](Bytes& f) { f.push_back(0); }, "after the last slot"},
        Damage{"OtherVersion", [](Bytes& f) { HeaderAt(f).version = 1; }, "format version 1"},
        Damage{"OtherEntrySize", [](Bytes& f) { reinterpret_cast<blackbox::Header*>(f.data())->cycleBytes += 8; },
               "format version"},
        Damage{"NoSlots",
               [](Bytes& f) {
                   HeaderAt(f).slots = 0;
                   Seal(f);
               },
               "impossible"},
        // One bit of the header's description or of its end record: each
        // changed what the summary showed, or what the replay ran.
        Damage{"FlippedBitInTheClockRate", [](Bytes& f) { HeaderAt(f).cyclesPerSec ^= 1u << 20; },
               "header fails its check"},
        Damage{"FlippedBitInTheSchedule", [](Bytes& f) { HeaderAt(f).scheduleFirstNs ^= 1ll << 40; },
               "header fails its check"},
        Damage{"FlippedBitInATextOfTheHeader", [](Bytes& f) { HeaderAt(f).revision[1] ^= 1; },
               "header fails its check"},
        Damage{"FlippedBitInTheSpareWords", [](Bytes& f) { HeaderAt(f).pad[100] ^= 1; }, "header fails its check"},
        Damage{"FlippedBitInTheEndStatus", [](Bytes& f) { HeaderAt(f).endStatus ^= 128; },
               "end record fails its check"},
        Damage{"FlippedBitInTheEndSignal", [](Bytes& f) { HeaderAt(f).endSignal ^= 8; },
               "end record fails its check"},
        Damage{"FlippedBitInTheEndReport", [](Bytes& f) { HeaderAt(f).endReport[3] ^= 4; },
               "end record fails its check"},
        // Entries whose checksums hold but whose ticks cannot be.
        Damage{"TickZero",
               [](Bytes& f) {
                   CycleAt(f, 9).tick = 0;
                   Seal(f);
               },
               "impossible tick"},
        Damage{"TickAtTheEndOfItsRange",
               [](Bytes& f) {
                   CycleAt(f, 13).tick = ~0ull;
                   Seal(f);
               },
               "impossible tick"},
        Damage{"TickGoingBackwards",
               [](Bytes& f) {
                   CycleAt(f, 11).tick = 20;
                   Seal(f);
               },
               "cycle 12 does not follow cycle 11"},
        Damage{"TickGoingBackwardsAcrossTheWrap",
               [](Bytes& f) {
                   CycleAt(f, 10).tick = 20;
                   Seal(f);
               },
               "cycle 11 does not follow cycle 10"},
        Damage{"ReleaseNotLater",
               [](Bytes& f) {
                   CycleAt(f, 13).releaseNs = CycleAt(f, 12).releaseNs;
                   Seal(f);
               },
               "cycle 13 does not follow cycle 12"},
        Damage{"FewerTicksSkipped",
               [](Bytes& f) {
                   CycleAt(f, 9).overruns = 1;
                   CycleAt(f, 9).tick = 10;
                   CycleAt(f, 10).tick = 11;
                   Seal(f);
               },
               "cycle 10 does not follow cycle 9"},
        Damage{"FlippedBitInACycle", [](Bytes& f) { SlotAt(f, 1).state.aCmd += 1.0; }, "fails its check"},
        Damage{"AccessCountBeyondTheEntry",
               [](Bytes& f) { SlotAt(f, 1).accessCount = blackbox::kMaxAccesses + 1; }, "fails its check"},
        Damage{"SlotsSwapped",
               [](Bytes& f) {
                   blackbox::Cycle a = SlotAt(f, 0);
                   SlotAt(f, 0) = SlotAt(f, 1);
                   SlotAt(f, 1) = a;
               },
               "fails its check"},
        Damage{"CycleMissing", [](Bytes& f) { std::memset(&SlotAt(f, 0), 0, sizeof(blackbox::Cycle)); },
               "missing"},
        Damage{"TwoHalfWritten",
               [](Bytes& f) {
                   SlotAt(f, 0).end = 0;
                   SlotAt(f, 1).end = 0;
               },
               "half written"},
        Damage{"EndRecordDamaged", [](Bytes& f) { HeaderAt(f).endMark ^= 1; }, "end record"},
        Damage{"TextWithoutEnd",
               [](Bytes& f) {
                   std::memset(HeaderAt(f).endReport, 'x', sizeof HeaderAt(f).endReport);
                   Seal(f);
               },
               "text"},
        Damage{"EndedTwice",
               [](Bytes& f) {
                   CycleAt(f, 11).flags |= blackbox::kPartial;
                   Seal(f);
               },
               "before the last"},
};

INSTANTIATE_TEST_SUITE_P(Reader, DamagedBox, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::test
