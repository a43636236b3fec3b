// The board models against register sequences written out by hand from the
// boards' register maps, not through the program's drivers: a wrong offset in
// a driver must show up as a failing test, not as two matching mistakes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "sim/AnalogInBoardModel.h"
#include "sim/EncoderBoardModel.h"
#include "tests/sim/RigFixture.h"

namespace sim::test {
namespace {

// ---------------------------------------------------------------------------
// 82C55 (the first group of the digital I/O board at 0x330, no wires on it)

struct DirectionCase {
    std::uint8_t control;
    std::uint8_t a, b, c;       // what each port reads back
    std::uint64_t strays;       // data writes that went to ports with no output bit
};

class Dio82C55Test : public RigTest, public ::testing::WithParamInterface<DirectionCase> {};

// Pins 0xA5 on every port from outside, 0x3C written to every port: output
// bits read their latch (0x3C), input bits read the pins (0xA5).
TEST_P(Dio82C55Test, OutputBitsReadTheirLatchAndInputBitsReadThePins) {
    const DirectionCase& c = GetParam();
    for (int p = 0; p < 3; ++p) rig.DigitalIo().Group1().SetInputPins(p, 0xA5);
    Out(0x333, c.control);
    Out(0x330, 0x3C);
    Out(0x331, 0x3C);
    Out(0x332, 0x3C);
    EXPECT_EQ(In(0x330), c.a);
    EXPECT_EQ(In(0x331), c.b);
    EXPECT_EQ(In(0x332), c.c);
    EXPECT_EQ(rig.DigitalIo().StrayAccesses(), c.strays);
}

INSTANTIATE_TEST_SUITE_P(ModeZeroControlWords, Dio82C55Test,
                         ::testing::Values(
                             // 0x9B: all inputs; the three data writes land in latches that drive nothing.
                             DirectionCase{0x9B, 0xA5, 0xA5, 0xA5, 3},
                             // 0x8B: port A output (the drivers' setting).
                             DirectionCase{0x8B, 0x3C, 0xA5, 0xA5, 2},
                             // 0x80: all outputs.
                             DirectionCase{0x80, 0x3C, 0x3C, 0x3C, 0},
                             // 0x92: A and B inputs, C output.
                             DirectionCase{0x92, 0xA5, 0xA5, 0x3C, 2},
                             // 0x88: upper C input: (0xA5 & 0xF0) | (0x3C & 0x0F) = 0xAC.
                             DirectionCase{0x88, 0x3C, 0x3C, 0xAC, 0},
                             // 0x81: lower C input: (0x3C & 0xF0) | (0xA5 & 0x0F) = 0x35.
                             DirectionCase{0x81, 0x3C, 0x3C, 0x35, 0}));

// The board's second 82C55 at 0x334 .. 0x337 answers from its own ports,
// with other pins than the first group's: a read of it that reached another
// register or the first group would show the wrong byte.
TEST_F(RigTest, SecondGroupReadsItsOwnPins) {
    const std::uint8_t pins[3] = {0x5A, 0x69, 0x96};
    for (int p = 0; p < 3; ++p) {
        rig.DigitalIo().Group1().SetInputPins(p, 0xA5);
        rig.DigitalIo().Group2().SetInputPins(p, pins[p]);
    }
    Out(0x337, 0x9B);
    EXPECT_EQ(In(0x334), 0x5A);
    EXPECT_EQ(In(0x335), 0x69);
    EXPECT_EQ(In(0x336), 0x96);
    EXPECT_EQ(In(0x330), 0xA5);
    EXPECT_EQ(rig.DigitalIo().StrayAccesses(), 0u);
}

TEST_F(RigTest, ModeSetClearsTheOutputLatches) {
    Out(0x333, 0x80);
    Out(0x330, 0xFF);
    Out(0x333, 0x80);
    EXPECT_EQ(In(0x330), 0x00);
}

TEST_F(RigTest, PortCBitSetResetChangesOneBit) {
    Out(0x333, 0x80);
    Out(0x333, 0x0F);  // bit 7 (bits 3-1 = 7) to 1
    Out(0x333, 0x03);  // bit 1 to 1
    EXPECT_EQ(In(0x332), 0x82);
    Out(0x333, 0x0E);  // bit 7 to 0
    EXPECT_EQ(In(0x332), 0x02);
}

TEST_F(RigTest, ControlRegisterReadsAndHandshakeModesAreStrays) {
    Out(0x333, 0x8B);
    EXPECT_EQ(In(0x333), 0xFF);  // write only: the bus floats high
    Out(0x333, 0xA0);            // mode 1 for group A: not wired, ignored
    EXPECT_EQ(rig.DigitalIo().Group1().ControlWord(), 0x8B);
    EXPECT_EQ(rig.DigitalIo().StrayAccesses(), 2u);
}

// ---------------------------------------------------------------------------
// Encoder counter board (a model of its own, its shafts set by the test)

struct CountCase {
    std::int64_t position;
    std::uint8_t bytes[4];  // at offsets 0, 1, 2, 3 (bits 7-0 .. 31-24)
};

TEST(EncoderBoardModelTest, CountReadsAsFourBytesLeastSignificantAtOffsetZero) {
    const CountCase cases[] = {
        {65538, {0x02, 0x00, 0x01, 0x00}},                       // 0x00010002
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},                          // two's complement
        {-2147483648LL, {0x00, 0x00, 0x00, 0x80}},
        {(1LL << 32) + 5, {0x05, 0x00, 0x00, 0x00}},            // 32 bits wide: wraps
    };
    for (const CountCase& c : cases) {
        EncoderBoardModel board(0x400);
        board.ConnectShaft(2, [&](std::uint64_t) { return c.position; });
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(board.Read(static_cast<std::uint16_t>(8 + k), 0), c.bytes[k])
                << "position " << c.position << " byte " << k;
        }
    }
}

TEST(EncoderBoardModelTest, BytesAreLiveSoTheCountMovesBetweenByteReads) {
    EncoderBoardModel board(0x400);
    // One count per µs: at 255 µs the count is 0x00FF, at 256 µs 0x0100.
    board.ConnectShaft(0, [](std::uint64_t now) { return static_cast<std::int64_t>(now / 1000); });
    EXPECT_EQ(board.Read(1, 255000), 0x00);
    EXPECT_EQ(board.Read(0, 256000), 0x00);  // read after the carry: 0x0100 and 0x0000 mixed
    EXPECT_EQ(board.Read(1, 256000), 0x01);
}

TEST(EncoderBoardModelTest, ResetWritesClearEachCounterAtItsOwnPort) {
    EncoderBoardModel board(0x400);
    std::int64_t shaft = 100;
    for (int ch = 0; ch < 8; ++ch) board.ConnectShaft(ch, [&](std::uint64_t) { return shaft; });
    for (std::uint16_t port = 0; port < 8; ++port) board.Write(port, 0xFF, 0);
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(board.Count(ch, 0), 0) << ch;
    shaft = 105;
    EXPECT_EQ(board.Count(7, 0), 5);
    EXPECT_EQ(board.StrayAccesses(), 0u);

    board.Write(0, 0x00, 0);  // not the clear command
    board.Write(8, 0xFF, 0);  // a read-only count port
    board.Read(32, 0);        // past the last channel
    EXPECT_EQ(board.Count(0, 0), 5);
    EXPECT_EQ(board.StrayAccesses(), 3u);
}

TEST(EncoderBoardModelTest, UnstableChannelNeverReadsTheSameUpperBytesTwice) {
    EncoderBoardModel board(0x400);
    board.ConnectShaft(0, [](std::uint64_t) { return 0x12345678; });
    board.SetUnstable(0, true);
    EXPECT_EQ(board.Read(0, 0), 0x78);  // the lowest byte is untouched
    for (std::uint16_t k = 1; k < 4; ++k) EXPECT_NE(board.Read(k, 0), board.Read(k, 0)) << k;
    board.SetUnstable(0, false);
    EXPECT_EQ(board.Read(3, 0), 0x12);
}

// ---------------------------------------------------------------------------
// Analog input board at 0x240

TEST(AnalogInCodeTest, ResultsAreCodedForTheCommandsRange) {
    struct Case {
        std::uint8_t rangeBits;
        double volts;
        std::uint16_t code;
    };
    const Case cases[] = {
        {0x18, 0.0, 0},              // bipolar 10 V: 2048 codes per 10 V, two's complement
        {0x18, 9.9951171875, 2047},  // 2047 / 2048 × 10
        {0x18, -10.0, 0x800},
        {0x18, -0.0048828125, 0xFFF},  // −1
        {0x18, 12.0, 2047},          // clipped at the ends
        {0x18, -12.0, 0x800},
        {0x00, 4.998779296875, 4095},  // unipolar 5 V: 4095 / 4096 × 5
        {0x00, -1.0, 0},
        {0x00, 2.5, 2048},
        {0x10, 9.99755859375, 4095},  // unipolar 10 V
        {0x08, -5.0, 0x800},          // bipolar 5 V
    };
    for (const Case& c : cases)
        EXPECT_EQ(AnalogInBoardModel::Code(c.volts, c.rangeBits), c.code) << int(c.rangeBits) << " " << c.volts;
}

TEST_F(RigTest, ConversionIsBusyForTenMicrosecondsThenHoldsTheCodedResult) {
    rig.Adc().SetVolts(3, 2.5);    // bank 0, channel 3
    rig.Adc().SetVolts(11, -2.5);  // bank 1, channel 3
    Out(0x240, 0x5B);  // 0x40 start | 0x18 bipolar 10 V | channel 3
    Out(0x242, 0x5B);
    // Bank 0 started at t0 and is busy until t0 + 10 µs; the status reads
    // begin at t0 + 2 µs, one per µs: 8 busy readings.
    int busy = 0;
    while ((In(0x248) & 0x01) && busy < 100) ++busy;
    EXPECT_EQ(busy, 8);
    // 2.5 V = 512 = 0x200; bits 7-4 of the high byte are not driven and read 1.
    EXPECT_EQ(In(0x240), 0x00);
    EXPECT_EQ(In(0x241), 0xF2);
    // Bank 1 finished meanwhile. −2.5 V = −512 = 0xE00.
    EXPECT_EQ(In(0x248) & 0x02, 0);
    EXPECT_EQ(In(0x242), 0x00);
    EXPECT_EQ(In(0x243), 0xFE);
    EXPECT_EQ(rig.Adc().StrayAccesses(), 0u);
}

TEST_F(RigTest, ResultRegistersKeepThePreviousResultDuringAConversion) {
    rig.Adc().SetVolts(0, 5.0);  // 1024 = 0x400
    Out(0x240, 0x58);
    AdvanceMs(0.1);
    rig.Adc().SetVolts(0, -5.0);
    Out(0x240, 0x58);
    EXPECT_EQ(In(0x241) & 0x0F, 0x04);  // still 0x400
    AdvanceMs(0.1);
    EXPECT_EQ(In(0x241) & 0x0F, 0x0C);  // −1024 = 0xC00
}

TEST_F(RigTest, StuckBusyBitNeverClears) {
    rig.Adc().StickBusy(true);
    Out(0x240, 0x58);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(In(0x248) & 0x01, 0x01) << i;
    rig.Adc().StickBusy(false);
    EXPECT_EQ(In(0x248) & 0x01, 0x00);
}

TEST_F(RigTest, CommandsTheAnalogInputBoardDoesNotKnowAreIgnoredAndCounted) {
    Out(0x240, 0x1B);  // no start bit
    Out(0x240, 0xDB);  // bit 7 set
    Out(0x241, 0x5B);  // the high result register is read only
    In(0x244);         // nothing decoded there
    EXPECT_EQ(In(0x248), 0x00);  // no conversion started
    EXPECT_EQ(rig.Adc().StrayAccesses(), 4u);
    EXPECT_EQ(rig.Adc().LastStray().port, 0x244);
}

// ---------------------------------------------------------------------------
// Analog output board at 0x300

TEST_F(RigTest, CodeReachesTheOutputOnlyAtTheUpdateStrobe) {
    // Code 768 = 0x300: (768 − 2048) / 2048 × 10 = −6.25 V. Low byte, channel, high nibble.
    Out(0x300, 0x00);
    Out(0x302, 0x00);
    Out(0x301, 0x03);
    EXPECT_EQ(rig.AnalogOut().OutputCode(0), 2048);  // powered up at 0 V
    In(0x300);
    EXPECT_EQ(rig.AnalogOut().OutputCode(0), 768);
    EXPECT_DOUBLE_EQ(rig.AnalogOut().OutputVolts(0), -6.25);
}

TEST_F(RigTest, HighNibbleLoadsTheChannelSelectedBeforeIt) {
    Out(0x302, 0x05);
    // High nibble written before the channel: the code goes to channel 5.
    Out(0x300, 0x00);
    Out(0x301, 0x0C);
    Out(0x302, 0x00);
    In(0x300);
    EXPECT_EQ(rig.AnalogOut().OutputCode(5), 0xC00);
    EXPECT_EQ(rig.AnalogOut().OutputCode(0), 2048);
}

TEST_F(RigTest, OneStrobeUpdatesEveryChannel) {
    for (std::uint8_t ch = 0; ch < 8; ++ch) {
        Out(0x300, ch);
        Out(0x302, ch);
        Out(0x301, 0x08);
    }
    In(0x300);
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(rig.AnalogOut().OutputCode(ch), 0x800 + ch);
    Out(0x302, 0x08);  // there is no channel 8
    In(0x301);
    Out(0x303, 0x00);
    EXPECT_EQ(rig.AnalogOut().StrayAccesses(), 3u);
}

// ---------------------------------------------------------------------------
// Interrupt control of the digital I/O board, and ports no board decodes

TEST_F(RigTest, ExternalInterruptLatchesUntilCleared) {
    rig.PulseExternalInterrupt();  // not enabled yet: nothing
    EXPECT_TRUE(Irqs().empty());
    Out(0x33B, 0x00);  // enable (any value)
    rig.PulseExternalInterrupt();
    rig.PulseExternalInterrupt();  // latch still set: lost
    EXPECT_EQ(Irqs(), std::vector<int>{10});
    EXPECT_EQ(rig.DigitalIo().LostPulses(), 1u);
    Out(0x33F, 0x00);  // clear (any value)
    rig.PulseExternalInterrupt();
    EXPECT_EQ(Irqs(), (std::vector<int>{10, 10}));
    EXPECT_EQ(rig.DigitalIo().StrayAccesses(), 0u);

    In(0x33B);  // write only
    Out(0x338, 0x00);
    EXPECT_EQ(rig.DigitalIo().StrayAccesses(), 2u);
}

TEST_F(RigTest, PortsNoBoardDecodesFloatHighAndAreCounted) {
    EXPECT_EQ(In(0x500), 0xFF);
    Out(0x3F8, 0x41);
    EXPECT_EQ(rig.UnclaimedAccesses(), 2u);
    EXPECT_EQ(rig.LastUnclaimed().port, 0x3F8);
    EXPECT_EQ(rig.StrayAccesses(), 2u);
}

// Each board decodes exactly its window: the first and last port of each
// answer the board (a register it does not have is that board's stray), the
// ports around them and beyond the 10 address lines float high.
TEST_F(RigTest, EachBoardDecodesExactlyItsWindow) {
    struct Window {
        std::uint16_t first, last;
        std::uint64_t (*strays)(Rig&);
    };
    const Window windows[] = {
        {0x240, 0x24F, [](Rig& r) { return r.Adc().StrayAccesses(); }},
        {0x300, 0x30F, [](Rig& r) { return r.AnalogOut().StrayAccesses(); }},
        {0x330, 0x33F, [](Rig& r) { return r.DigitalIo().StrayAccesses(); }},
        {0x400, 0x41F, [](Rig& r) { return r.Encoder().StrayAccesses(); }},
    };
    auto strayCounts = [&] {
        std::vector<std::uint64_t> counts;
        for (const Window& w : windows) counts.push_back(w.strays(rig));
        return counts;
    };
    for (std::size_t b = 0; b < std::size(windows); ++b) {
        for (const std::uint16_t port : {windows[b].first, windows[b].last}) {
            const std::uint64_t unclaimed = rig.UnclaimedAccesses();
            std::vector<std::uint64_t> expected = strayCounts();
            In(port);
            Out(port, 0x5A);
            EXPECT_EQ(rig.UnclaimedAccesses(), unclaimed) << std::hex << port;
            // Only this board may have found a register it does not have.
            expected[b] = windows[b].strays(rig);
            EXPECT_EQ(strayCounts(), expected) << std::hex << port;
        }
    }
    const std::uint16_t outside[] = {0x0000, 0x023F, 0x0250, 0x02FF, 0x0310, 0x032F, 0x0340, 0x03FF, 0x0420, 0x1240,
                                     0x1400, 0xFFFF};
    for (const std::uint16_t port : outside) {
        const std::uint64_t unclaimed = rig.UnclaimedAccesses();
        EXPECT_EQ(In(port), 0xFF) << std::hex << port;
        Out(port, 0x5A);
        EXPECT_EQ(rig.UnclaimedAccesses(), unclaimed + 2) << std::hex << port;
        EXPECT_EQ(rig.LastUnclaimed().port, port);
    }
}

TEST_F(RigTest, EachPortAccessTakesOneMicrosecond) {
    const std::uint64_t start = clock.Now();
    for (int i = 0; i < 625; ++i) In(0x305);
    EXPECT_EQ(clock.Now() - start, 625'000u);
}

}  // namespace
}  // namespace sim::test
