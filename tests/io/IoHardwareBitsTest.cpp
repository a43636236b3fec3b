#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "io/IoHardware.h"
#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::R;
using halvik::test::ToString;
using halvik::test::W;

using DI = IoHardware::DigitalInputBit;
using DO = IoHardware::DigitalOutputBit;

class IoHardwareBitsTest : public ::testing::Test {
protected:
    InstalledScriptedBus bus;
    IoHardware hw;

    void SetUp() override {
        hw.Init();
        // The filter's counters are one copy for the program. A step in which
        // every raw bit agrees with its debounced bit clears them, so each test
        // starts from rest (after Init both are 0).
        for (int n : {1, 2, 4, 5, 7, 8}) hw.Debounce(n);
        bus->ClearLog();
    }
};

struct OutputBitCase {
    int bit;
    std::uint16_t port;
    std::uint8_t value;  // the port byte with only this bit set
};

class IoHardwareOutputBit : public IoHardwareBitsTest, public ::testing::WithParamInterface<OutputBitCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, IoHardwareOutputBit,
                         ::testing::Values(OutputBitCase{0, 0x330, 0x01}, OutputBitCase{7, 0x330, 0x80},
                                           OutputBitCase{24, 0x334, 0x01}, OutputBitCase{31, 0x334, 0x80},
                                           OutputBitCase{48, 0x304, 0x01}, OutputBitCase{55, 0x304, 0x80}),
                         [](const auto& info) { return "Bit" + std::to_string(info.param.bit); });

TEST_P(IoHardwareOutputBit, WriteDigitalBitWritesItsWholePortAtOnce) {
    const auto& c = GetParam();
    hw.WriteDigitalBit(DO(c.bit), 1);
    hw.WriteDigitalBit(DO(c.bit), 0);
    EXPECT_EQ(bus->Accesses(), (std::vector{W(c.port, c.value), W(c.port, 0)})) << ToString(bus->Accesses());
}

TEST_F(IoHardwareBitsTest, ImageBitsWaitForTheOutputScanAndImmediateWritesCarryTheirNeighbours) {
    hw.SetDigitalOutBit(IoHardware::MOTOR_ENABLE, 1);
    EXPECT_TRUE(bus->Accesses().empty());
    hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 1);
    hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 0);
    EXPECT_EQ(bus->Accesses(), (std::vector{W(0x304, 0x03), W(0x304, 0x01)})) << ToString(bus->Accesses());
    bus->ClearLog();
    hw.ProcessOutput();
    EXPECT_EQ(bus->LastWrite(0x304), 0x01);
}

struct InputBitCase {
    int bit;
    std::uint16_t port;
    int portBit;
};

class IoHardwareInputBit : public IoHardwareBitsTest, public ::testing::WithParamInterface<InputBitCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, IoHardwareInputBit,
                         ::testing::Values(InputBitCase{8, 0x331, 0}, InputBitCase{23, 0x332, 7},
                                           InputBitCase{32, 0x335, 0}, InputBitCase{47, 0x336, 7},
                                           InputBitCase{56, 0x305, 0}, InputBitCase{71, 0x306, 7}),
                         [](const auto& info) { return "Bit" + std::to_string(info.param.bit); });

TEST_P(IoHardwareInputBit, ReadDigitalBitReadsItsPortOnceAndReturnsTheRawBit) {
    const auto& c = GetParam();
    const auto mine = static_cast<std::uint8_t>(1 << c.portBit);
    bus->Script(c.port, {mine, static_cast<std::uint8_t>(~mine)});
    EXPECT_EQ(hw.ReadDigitalBit(DI(c.bit)), 1);
    // Raw, not debounced: the filter has seen one step of the change only.
    EXPECT_EQ(hw.GetDebouncedDigitalInBit(DI(c.bit)), 0);
    EXPECT_EQ(hw.ReadDigitalBit(DI(c.bit)), 0);
    EXPECT_EQ(bus->Accesses(), (std::vector{R(c.port, mine), R(c.port, static_cast<std::uint8_t>(~mine))}));
}

TEST_F(IoHardwareBitsTest, ScannedImageBitsAreNumberedFromTheLeastSignificantBit) {
    bus->SetDefault(0x305, 0x01);
    hw.ProcessInput();
    EXPECT_EQ(hw.GetDigitalInBit(IoHardware::FRAME_TOGGLE), 1);
    EXPECT_EQ(hw.GetDigitalInBit(DI(57)), 0);
}

// One input bit stepped through the filter: each character is one debounce
// step of the bit's byte (one ReadDigitalBit here). Expected debounced level
// and edge flags after each step.
struct DebounceCase {
    const char* name;
    std::string raw;
    std::string debounced;
    std::string rising;
    std::string falling;
};

class IoHardwareDebounce : public IoHardwareBitsTest, public ::testing::WithParamInterface<DebounceCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, IoHardwareDebounce,
    ::testing::Values(
        // Passes at the 8th differing step; the edge lasts one step.
        DebounceCase{"RisesAtTheEighthStep", "1111111111", "0000000111", "0000000100", "0000000000"},
        DebounceCase{"SevenStepGlitchIsSwallowed", "1111111000", "0000000000", "0000000000", "0000000000"},
        // Five differing steps, one agreeing step, then 8 more are needed.
        DebounceCase{"AgreeingStepRestartsTheCount", "11111011111111", "00000000000001", "00000000000001",
                     "00000000000000"},
        DebounceCase{"AlternatingNeverPasses", "1010101010101010", "0000000000000000", "0000000000000000",
                     "0000000000000000"},
        DebounceCase{"FallsAfterSettlingHigh", "11111111000000000", "00000001111111100", "00000001000000000",
                     "00000000000000010"}),
    [](const auto& info) { return info.param.name; });

TEST_P(IoHardwareDebounce, DebouncedBitAndEdgesFollowTheRawBit) {
    const auto& c = GetParam();
    std::atomic<std::uint8_t> raw{0};
    bus->OnRead(0x306, [&raw] { return raw.load(); });  // bit 64 = port 0x306 bit 0
    const DI bit = DI(64);
    std::string debounced, rising, falling;
    for (char level : c.raw) {
        raw = level == '1' ? 0x01 : 0x00;
        hw.ReadDigitalBit(bit);
        debounced += static_cast<char>('0' + hw.GetDebouncedDigitalInBit(bit));
        rising += static_cast<char>('0' + hw.GetDebouncedDigitalInBit(bit, IoHardware::RISING_EDGE));
        falling += static_cast<char>('0' + hw.GetDebouncedDigitalInBit(bit, IoHardware::FALLING_EDGE));
    }
    EXPECT_EQ(debounced, c.debounced);
    EXPECT_EQ(rising, c.rising);
    EXPECT_EQ(falling, c.falling);
}

// Each bit of a byte has its own counter: bits 0, 3 and 7 of port 0x335 go
// high at scans 0, 2 and 5, and pass at scans 7, 9 and 12.
TEST_F(IoHardwareBitsTest, BitsOfOneByteEachPassEightScansAfterTheirOwnChange) {
    const int change[3] = {0, 2, 5};
    const int bits[3] = {32, 35, 39};
    for (int scan = 0; scan < 14; ++scan) {
        std::uint8_t raw = 0;
        for (int i = 0; i < 3; ++i)
            if (scan >= change[i]) raw = static_cast<std::uint8_t>(raw | 1 << (bits[i] - 32));
        bus->SetDefault(0x335, raw);
        hw.ProcessInput();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(hw.GetDebouncedDigitalInBit(DI(bits[i])), scan >= change[i] + 7 ? 1 : 0)
                << "bit " << bits[i] << " scan " << scan;
            EXPECT_EQ(hw.GetDebouncedDigitalInBit(DI(bits[i]), IoHardware::RISING_EDGE), scan == change[i] + 7 ? 1 : 0)
                << "bit " << bits[i] << " scan " << scan;
        }
    }
}

}  // namespace
