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

blackbox::Cycle& SlotAt(Bytes& file, std::uint64_t slot) {
    return *reinterpret_cast<blackbox::Cycle*>(file.data() + SlotOffset(slot));
}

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
        Damage{"OtherVersion", [](Bytes& f) { reinterpret_cast<blackbox::Header*>(f.data())->version = 2; },
               "format version 2"},
        Damage{"OtherEntrySize", [](Bytes& f) { reinterpret_cast<blackbox::Header*>(f.data())->cycleBytes += 8; },
               "format version"},
        Damage{"NoSlots", [](Bytes& f) { reinterpret_cast<blackbox::Header*>(f.data())->slots = 0; }, "impossible"},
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
        Damage{"EndRecordDamaged", [](Bytes& f) { reinterpret_cast<blackbox::Header*>(f.data())->endMark ^= 1; },
               "end record"},
        Damage{"TextWithoutEnd",
               [](Bytes& f) {
                   auto* h = reinterpret_cast<blackbox::Header*>(f.data());
                   std::memset(h->endReport, 'x', sizeof h->endReport);
               },
               "text"},
        Damage{"EndedTwice",
               [](Bytes& f) {
                   blackbox::Cycle& c = SlotAt(f, 0);  // cycle 11 of 9..13
                   c.flags |= blackbox::kPartial;
                   c.checksum = blackbox::Checksum(c);
               },
               "before the last"},
};

INSTANTIATE_TEST_SUITE_P(Reader, DamagedBox, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::test
