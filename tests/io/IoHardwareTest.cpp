#include "io/IoHardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/io/IoBusModels.h"
#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::AnalogInModel;
using halvik::test::InstalledScriptedBus;
using halvik::test::PortAccess;
using halvik::test::R;
using halvik::test::ToString;
using halvik::test::W;

using AI = IoHardware::AnalogInputCh;
using EI = IoHardware::EncoderInputCh;

// A facade brought up on a scripted bus, with the bus log cleared after Init.
class IoHardwareTest : public ::testing::Test {
protected:
    InstalledScriptedBus bus;
    IoHardware hw;

    void SetUp() override {
        hw.Init();
        bus->ClearLog();
    }
};

TEST(IoHardwareInit, ConfiguresThreeChipsAndResetsTheEncoderInOrder) {
    InstalledScriptedBus bus;
    IoHardware hw;
    EXPECT_EQ(hw.Init(), 1);
    // Nothing to the analog output board, nothing to the analog input board.
    std::vector<PortAccess> expected;
    for (std::uint16_t control : {0x333, 0x337, 0x307})
        for (std::uint8_t word : {0x9B, 0x8B, 0x8B, 0x8B}) expected.push_back(W(control, word));
    for (std::uint16_t port = 0x400; port <= 0x407; ++port) expected.push_back(W(port, 0xFF));
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());

    // Ports A are outputs, B and C inputs.
    for (int b = 0; b < 72; ++b)
        EXPECT_EQ(hw.IsDigitalInputBit(IoHardware::DigitalInputBit(b)), (b / 8) % 3 != 0 ? 1 : 0) << b;
}

TEST_F(IoHardwareTest, FirstOutputWritesZeroToEveryPortAAndZeroVoltsToEveryChannel) {
    hw.ProcessOutput();
    std::vector<PortAccess> expected{W(0x330, 0), W(0x334, 0), W(0x304, 0)};
    for (int ch = 0; ch < 8; ++ch) {
        // 0 V is code 2048 = 0x800.
        expected.push_back(W(0x300, 0x00));
        expected.push_back(W(0x302, static_cast<std::uint8_t>(ch)));
        expected.push_back(W(0x301, 0x08));
    }
    expected.push_back(R(0x300, 0));
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
}

// Ports B and C of each chip (never a port A), all eight encoder channels of
// seven reads, then eight start-and-read passes over both analog banks.
TEST_F(IoHardwareTest, ScanReadsInputPortsEncodersAndBothAnalogBanksInOrder) {
    hw.ProcessInput();
    std::vector<PortAccess> expected;
    for (std::uint16_t port : {0x331, 0x332, 0x335, 0x336, 0x305, 0x306}) expected.push_back(R(port, 0));
    for (int ch = 0; ch < 8; ++ch) {
        const auto a = static_cast<std::uint16_t>(0x400 + 4 * ch);
        for (int reg : {3, 2, 1, 0, 3, 2, 1}) expected.push_back(R(static_cast<std::uint16_t>(a + reg), 0));
    }
    for (int ch = 0; ch < 8; ++ch) {
        const auto command = static_cast<std::uint8_t>(0x58 | ch);  // +-10 V (0x18) | 0x40 | ch
        for (auto access : {W(0x240, command), W(0x242, command), R(0x248, 0), R(0x240, 0), R(0x241, 0),
                            R(0x248, 0), R(0x242, 0), R(0x243, 0)})
            expected.push_back(access);
    }
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
}

TEST_F(IoHardwareTest, ScanFillsAllSixteenAnalogInputsAndTheEncoderCounts) {
    AnalogInModel board(*bus);
    bus->SetDefault(0x41F, 0xFF);  // channel 7, byte 3
    bus->SetDefault(0x41C, 0x9C);  // channel 7, byte 0: 0xFF00009C = -16777060
    hw.ProcessInput();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(hw.GetAnalogIn(AI(i)), AnalogInModel::DefaultVolts(i)) << i;
    EXPECT_EQ(hw.GetEncoderCount(EI(7)), -16777060);
    EXPECT_EQ(hw.GetEncoderCount(IoHardware::MOTOR_ENCODER), 0);
}

TEST_F(IoHardwareTest, ReadEncoderReadsOnlyItsChannel) {
    bus->SetDefault(0x401, 0x02);
    EXPECT_EQ(hw.ReadEncoder(IoHardware::MOTOR_ENCODER), 0x200);
    EXPECT_EQ(bus->Accesses().size(), 7u);
    for (const auto& a : bus->Accesses()) EXPECT_LE(a.port, 0x403) << ToString(a);
    EXPECT_EQ(hw.GetEncoderCount(IoHardware::MOTOR_ENCODER), 0x200);
}

struct ReadAnalogCase {
    int ch;
    std::uint8_t command;  // written to both banks
    int partner;           // the other bank's channel, converted along
};

class IoHardwareReadAnalog : public IoHardwareTest, public ::testing::WithParamInterface<ReadAnalogCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, IoHardwareReadAnalog,
                         ::testing::Values(ReadAnalogCase{0, 0x58, 8}, ReadAnalogCase{2, 0x5A, 10},
                                           ReadAnalogCase{10, 0x5A, 2}, ReadAnalogCase{15, 0x5F, 7}),
                         [](const auto& info) { return "Ch" + std::to_string(info.param.ch); });

// Channels 8-15 are started as ch - 8, which the second bank converts.
TEST_P(IoHardwareReadAnalog, ConvertsTheChannelAndItsPartnerInTheOtherBank) {
    const auto& c = GetParam();
    AnalogInModel board(*bus);
    EXPECT_EQ(hw.ReadAnalogCh(AI(c.ch)), AnalogInModel::DefaultVolts(c.ch));
    EXPECT_EQ(bus->Writes(), (std::vector{W(0x240, c.command), W(0x242, c.command)}));
    EXPECT_EQ(hw.GetAnalogIn(AI(c.partner)), AnalogInModel::DefaultVolts(c.partner));
    for (int i = 0; i < 16; ++i) {
        if (i != c.ch && i != c.partner) {
            EXPECT_EQ(hw.GetAnalogIn(AI(i)), 0.0) << i;
        }
    }
}

TEST_F(IoHardwareTest, AveragerSumsEveryScanAndEverySingleReadSinceItsStart) {
    AnalogInModel board(*bus);
    EXPECT_TRUE(std::isnan(hw.AnalogInAvgGet()));  // 0 / 0 before any sample

    hw.AnalogInAvgStart(AI(4));
    for (int code : {100, 300, 800}) {
        board.SetCode(4, code);
        hw.ProcessInput();
    }
    // (100 + 300 + 800) / 3 = 400 codes = 1.953125 V
    EXPECT_DOUBLE_EQ(hw.AnalogInAvgGet(), 1.953125);

    // A single read of channel 12 converts channel 4 along and adds a sample.
    board.SetCode(4, 1200);
    hw.ReadAnalogCh(AI(12));
    // (100 + 300 + 800 + 1200) / 4 = 600 codes = 2.9296875 V
    EXPECT_DOUBLE_EQ(hw.AnalogInAvgGet(), 2.9296875);
}

TEST_F(IoHardwareTest, AnalogOutputIsStoredUntilWrittenAndWrittenAtOnceByWriteAnalogCh) {
    hw.SetAnalogOut(IoHardware::MOTOR_CMD, 3.0);
    EXPECT_TRUE(bus->Accesses().empty());
    hw.ProcessOutput();
    // 3.0 V: 3 / 10 x 2048 + 2048.5 = 2662.9 -> 2662 = 0xA66
    EXPECT_EQ(bus->AccessesTo(0x301).front(), W(0x301, 0x0A));

    bus->ClearLog();
    EXPECT_EQ(hw.WriteAnalogCh(IoHardware::MOTOR_CMD, -5.0), 1);
    // -5.0 V is code 1024 = 0x400.
    EXPECT_EQ(bus->Accesses(), (std::vector{W(0x300, 0x00), W(0x302, 0), W(0x301, 0x04), R(0x300, 0)}))
        << ToString(bus->Accesses());
}

TEST_F(IoHardwareTest, InterruptControlWritesOneRegisterEach) {
    hw.EnableExternalInterrupt();
    EXPECT_EQ(bus->Accesses(), (std::vector{W(0x33B, 0)}));
    bus->ClearLog();
    hw.ClearExternalInterrupt();
    EXPECT_EQ(bus->Accesses(), (std::vector{W(0x33F, 0)}));
}

}  // namespace
