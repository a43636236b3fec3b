#include "io/Msi_P402.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::R;
using halvik::test::ToString;
using halvik::test::W;

class Msi_P402Test : public ::testing::Test {
protected:
    InstalledScriptedBus bus;
    Msi_P402 board;

    // A stable count on channel ch of the board at 0x400: the same four bytes
    // on every read.
    void Hold(int ch, std::uint8_t b3, std::uint8_t b2, std::uint8_t b1, std::uint8_t b0) {
        const auto a = static_cast<std::uint16_t>(0x400 + 4 * ch);
        bus->SetDefault(a + 3, b3);
        bus->SetDefault(a + 2, b2);
        bus->SetDefault(a + 1, b1);
        bus->SetDefault(a + 0, b0);
    }
    // Every read of the port returns a new value, as a counter byte that keeps
    // carrying would. (The bus copies a hook per read, so the count lives here.)
    void KeepChanging(std::uint16_t port) {
        bus->OnRead(port, [this] { return static_cast<std::uint8_t>(carries++); });
    }
    int carries = 0;
};

TEST_F(Msi_P402Test, InitResetsThroughTheFirstEightPortsAndKeepsCountsAtZero) {
    EXPECT_EQ(board.Init(0x400), 1);
    std::vector<halvik::test::PortAccess> expected;
    for (int i = 0; i < 8; ++i) expected.push_back(W(static_cast<std::uint16_t>(0x400 + i), 0xFF));
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(board.counts[ch], 0);
}

TEST_F(Msi_P402Test, BeforeInitReadsAreRefusedAndResetIsSilent) {
    EXPECT_EQ(board.ReadAll(), -1);
    EXPECT_EQ(board.ReadCh(0), -1);
    board.Reset();
    EXPECT_TRUE(bus->Accesses().empty()) << ToString(bus->Accesses());
}

// Init reaches Reset through the virtual table, so a board variant that
// overrides Reset gets its own reset.
TEST_F(Msi_P402Test, InitCallsResetThroughDynamicDispatch) {
    struct CountingBoard : Msi_P402 {
        int resets = 0;
        void Reset() override { ++resets; }
    } variant;
    variant.Init(0x400);
    EXPECT_EQ(variant.resets, 1);
    EXPECT_TRUE(bus->Accesses().empty());
}

struct CountCase {
    std::uint8_t b3, b2, b1, b0;
    std::int32_t count;
};

class Msi_P402Count : public Msi_P402Test, public ::testing::WithParamInterface<CountCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Msi_P402Count,
    ::testing::Values(CountCase{0x00, 0x01, 0x00, 0x02, 65538},  // 0x00010002 = 65536 + 2
                      CountCase{0xFF, 0xFF, 0xFF, 0xFF, -1},
                      CountCase{0x80, 0x00, 0x00, 0x00, INT_MIN},  // bit 31 is the sign
                      CountCase{0x7F, 0xFF, 0xFF, 0xFF, INT_MAX},
                      CountCase{0xFF, 0xFF, 0xFE, 0x0C, -500}));  // 0xFFFFFE0C

// Channel 5 sits at 0x414-0x417: bytes 3, 2, 1, 0, then 3, 2, 1 again.
TEST_P(Msi_P402Count, StableBytesFormTheTwosComplementCountInSevenReads) {
    const auto& c = GetParam();
    board.Init(0x400);
    Hold(5, c.b3, c.b2, c.b1, c.b0);
    bus->ClearLog();
    EXPECT_EQ(board.ReadCh(5), 1);
    EXPECT_EQ(board.counts[5], c.count);
    EXPECT_EQ(bus->Accesses(), (std::vector{R(0x417, c.b3), R(0x416, c.b2), R(0x415, c.b1), R(0x414, c.b0),
                                            R(0x417, c.b3), R(0x416, c.b2), R(0x415, c.b1)}))
        << ToString(bus->Accesses());
}

class Msi_P402Unstable : public Msi_P402Test, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(UpperByte, Msi_P402Unstable, ::testing::Values(1, 2, 3));

TEST_P(Msi_P402Unstable, ReadFailsAfterFiveAttemptsOfSevenReadsAndKeepsTheOldCount) {
    board.Init(0x400);
    Hold(0, 0, 0, 0x12, 0x34);
    ASSERT_EQ(board.ReadCh(0), 1);
    ASSERT_EQ(board.counts[0], 0x1234);

    KeepChanging(static_cast<std::uint16_t>(0x400 + GetParam()));
    bus->ClearLog();
    EXPECT_EQ(board.ReadCh(0), -1);
    EXPECT_EQ(bus->Accesses().size(), 35u);  // 5 attempts x 7 reads, all second reads made
    EXPECT_EQ(board.counts[0], 0x1234);
}

TEST_F(Msi_P402Test, AChangingLowestByteAloneNeverRetries) {
    board.Init(0x400);
    Hold(0, 0, 0, 0x01, 0);
    KeepChanging(0x400);
    bus->ClearLog();
    EXPECT_EQ(board.ReadCh(0), 1);
    EXPECT_EQ(bus->Accesses().size(), 7u);
    EXPECT_EQ(board.counts[0], 0x0100);  // the lowest byte's first (only) read was 0
}

TEST_F(Msi_P402Test, ACarrySeenOnceIsReadAgainFromTheTop) {
    board.Init(0x400);
    Hold(2, 0, 0, 0, 0x05);
    // Byte 1 of channel 2 carries between its two reads of the first attempt.
    bus->Script(0x409, {0x00, 0x01});
    bus->SetDefault(0x409, 0x01);
    bus->ClearLog();
    EXPECT_EQ(board.ReadCh(2), 1);
    EXPECT_EQ(bus->Accesses().size(), 14u);
    EXPECT_EQ(board.counts[2], 0x0105);
}

TEST_F(Msi_P402Test, ReadAllStopsAtTheFirstUnstableChannel) {
    board.Init(0x400);
    for (int ch = 0; ch < 8; ++ch) Hold(ch, 0, 0, 0, static_cast<std::uint8_t>(ch + 1));
    ASSERT_EQ(board.ReadAll(), 1);  // counts 1 ... 8

    for (int ch = 0; ch < 8; ++ch) Hold(ch, 0, 0, 0x01, static_cast<std::uint8_t>(ch + 1));
    KeepChanging(0x40F);  // channel 3, byte 3
    bus->ClearLog();
    EXPECT_EQ(board.ReadAll(), -1);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(board.counts[ch], 0x0100 + ch + 1) << ch;
    for (int ch = 3; ch < 8; ++ch) EXPECT_EQ(board.counts[ch], ch + 1) << ch;
    EXPECT_TRUE(bus->AccessesTo(0x410).empty());  // channel 4 never read
    EXPECT_EQ(bus->Accesses().size(), 3u * 7u + 35u);
}

}  // namespace
