/*
 * Tests the Msi_P41x analogue input driver against a scripted bus that logs every port access,
 * with a board at 0x240 whose 16 channels form two banks of eight, channel c of bank 1 being
 * channel c + 8. StartConv writes one command per bank. ReadBankChannel polls the status port at
 * base + 8 for each bank's bit, reads that bank's low and high byte, and stores volts for the
 * channel in both banks. Init must come first, and values start at -99 so untouched channels show.
 * Parameterised suites cover each range's conversion and each bank failing by timeout or by a bad
 * range code.
 */
#include "io/Msi_P41x.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::R;
using halvik::test::ToString;
using halvik::test::W;

class Msi_P41xTest : public ::testing::Test {
protected:
    InstalledScriptedBus bus;
    double values[16] = {};
    unsigned char ranges[16] = {};
    // Sixteen channels over the fixture's arrays; the last argument is the first channel's number,
    // 0 here and 8 in the ConfigChannel test.
    Msi_P41x board{16, values, ranges, 0};

    void SetUp() override {
        for (double& v : values) v = -99.0;  // marks a channel not yet converted
    }
    // The 12-bit result of bank b, as the board presents it: low byte, then
    // high nibble (upper bits of the high byte are not data).
    void Result(int bank, int code, std::uint8_t highJunk = 0) {
        // For bank 1 the bytes sit at 0x242 and 0x243.
        bus->SetDefault(static_cast<std::uint16_t>(0x240 + 2 * bank), static_cast<std::uint8_t>(code & 0xFF));
        bus->SetDefault(static_cast<std::uint16_t>(0x241 + 2 * bank), static_cast<std::uint8_t>(code >> 8 | highJunk));
    }
};

TEST_F(Msi_P41xTest, InitSetsEveryChannelToPlusMinus10VAndWritesNothing) {
    EXPECT_EQ(board.Init(0x240), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ranges[i], Msi_P41x::BIPOLAR_10V) << i;
    EXPECT_TRUE(bus->Accesses().empty());
}

TEST_F(Msi_P41xTest, BeforeInitReadIsRefusedWithoutBusAccess) {
    EXPECT_EQ(board.ReadBankChannel(0), -1);
    EXPECT_TRUE(bus->Accesses().empty());
}

// Command = range | 0x40 | channel: 0x18 | 0x40 | 3 = 0x5B; 0x00 | 0x40 | 3 = 0x43.
TEST_F(Msi_P41xTest, StartConvWritesEachBanksCommandInBankOrder) {
    board.Init(0x240);
    EXPECT_EQ(board.StartConv(3), 1);
    board.ConfigChannel(11, Msi_P41x::UNIPOLAR_5V);
    board.StartConv(3);
    // Channel 11 is bank 1's channel 3, so only the second bank's command changes, to the unipolar
    // 5 V code.
    EXPECT_EQ(bus->Accesses(), (std::vector{W(0x240, 0x5B), W(0x242, 0x5B), W(0x240, 0x5B), W(0x242, 0x43)}))
        << ToString(bus->Accesses());
}

TEST_F(Msi_P41xTest, ReadBankChannelWaitsReadsLowThenHighAndStoresBothBanks) {
    board.Init(0x240);
    Result(0, 0x123);
    Result(1, 0x7FF);
    // Bank 0 waits only for its own bit 0; bank 1 then waits for bit 1.
    bus->Script(0x248, {0x03, 0x02, 0x02});
    // The script runs out after three status reads, and the fourth read returns the default 0x00,
    // which releases bank 1.
    EXPECT_EQ(board.ReadBankChannel(3), 1);
    EXPECT_EQ(bus->Accesses(), (std::vector{R(0x248, 0x03), R(0x248, 0x02), R(0x240, 0x23), R(0x241, 0x01),
                                            R(0x248, 0x02), R(0x248, 0x00), R(0x242, 0xFF), R(0x243, 0x07)}))
        << ToString(bus->Accesses());
    EXPECT_EQ(values[3], 0x123 / 2048.0 * 10.0);
    // Bank 1's code 0x7FF (2047) lands in channel 3 + 8 as 2047 / 2048 x 10.
    EXPECT_EQ(values[11], 9.9951171875);
    for (int i : {0, 2, 4, 8, 10, 15}) EXPECT_EQ(values[i], -99.0) << i;
}

struct ConversionCase {
    Msi_P41x::ChannelRange range;
    int code;
    std::uint8_t highJunk;
    double volts;
};

class Msi_P41xConversion : public Msi_P41xTest, public ::testing::WithParamInterface<ConversionCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Msi_P41xConversion,
    ::testing::Values(
        ConversionCase{Msi_P41x::BIPOLAR_10V, 0, 0, 0.0},
        ConversionCase{Msi_P41x::BIPOLAR_10V, 2047, 0, 9.9951171875},      // 2047 / 2048 x 10
        ConversionCase{Msi_P41x::BIPOLAR_10V, 2048, 0, -10.0},             // 2048 - 4096 = -2048
        ConversionCase{Msi_P41x::BIPOLAR_10V, 4095, 0, -0.0048828125},     // -1 / 2048 x 10
        ConversionCase{Msi_P41x::BIPOLAR_5V, 2048, 0, -5.0},
        ConversionCase{Msi_P41x::BIPOLAR_5V, 1024, 0, 2.5},
        ConversionCase{Msi_P41x::UNIPOLAR_5V, 4095, 0, 4.998779296875},    // 4095 / 4096 x 5
        ConversionCase{Msi_P41x::UNIPOLAR_10V, 4095, 0, 9.99755859375},    // 4095 / 4096 x 10
        ConversionCase{Msi_P41x::UNIPOLAR_10V, 2048, 0, 5.0},
        ConversionCase{Msi_P41x::BIPOLAR_10V, 0x300, 0xF0, 3.75}));        // high byte 0xF3: only 0x300 counts

// Channel 13 is bank 1's channel 5, so reading channel 5 converts bank 1's code by channel 13's
// range.
TEST_P(Msi_P41xConversion, ResultCodeBecomesVoltsByTheChannelsRange) {
    const auto& c = GetParam();
    board.Init(0x240);
    board.ConfigChannel(13, c.range);
    Result(1, c.code, c.highJunk);
    EXPECT_EQ(board.ReadBankChannel(5), 1);
    EXPECT_EQ(values[13], c.volts);
}

TEST_F(Msi_P41xTest, ConfigChannelCountsFromTheFirstChannel) {
    double v[8];
    unsigned char r[8];
    Msi_P41x upper(8, v, r, 8);
    upper.Init(0x250);
    upper.ConfigChannel(13, Msi_P41x::UNIPOLAR_5V);
    // With the first channel at 8, channel 13 is entry 13 - 8 = 5 of the range array.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], i == 5 ? Msi_P41x::UNIPOLAR_5V : Msi_P41x::BIPOLAR_10V) << i;
}

class Msi_P41xStuck : public Msi_P41xTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Bank, Msi_P41xStuck, ::testing::Values(0, 1));

// The bound is 1001 consecutive busy readings of the bank's status bit, after
// which the bank is given up; banks stored before it keep their new values.
TEST_P(Msi_P41xStuck, ABankBusyFor1001StatusReadsFailsTheRead) {
    const int stuck = GetParam();
    board.Init(0x240);
    bus->SetDefault(0x248, static_cast<std::uint8_t>(1 << stuck));
    Result(0, 0x100);
    EXPECT_EQ(board.ReadBankChannel(2), -1);
    const auto log = bus->Accesses();
    // With bank 0 stuck there are 1001 status reads and nothing more. With bank 1 stuck, one read
    // finds bit 0 clear, bank 0 is read and stored, and then bit 1 is read 1001 times.
    EXPECT_EQ(bus->AccessesTo(0x248).size(), stuck == 0 ? 1001u : 1u + 1001u);
    EXPECT_EQ(log.back(), R(0x248, 1 << stuck)) << "no result read after giving up";
    EXPECT_EQ(values[2], stuck == 0 ? -99.0 : 1.25);  // 0x100 / 2048 x 10
    EXPECT_EQ(values[10], -99.0);
}

TEST_P(Msi_P41xStuck, AnUnknownRangeCodeFailsItsBankAfterEarlierBanksAreStored) {
    const int bad = GetParam();
    board.Init(0x240);
    // Range code 0x20 goes on the bad bank's channel 1, which is channel 1 or channel 9.
    board.ConfigChannel(bad * 8 + 1, Msi_P41x::ChannelRange(0x20));
    Result(0, 0x100);
    Result(1, 0x100);
    EXPECT_EQ(board.ReadBankChannel(1), -1);
    // A bad bank 1 still leaves bank 0's code 0x100 stored as 1.25 V in channel 1.
    EXPECT_EQ(values[1], bad == 0 ? -99.0 : 1.25);
    EXPECT_EQ(values[9], -99.0);
}

}  // namespace
