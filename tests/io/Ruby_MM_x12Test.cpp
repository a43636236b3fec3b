#include "io/Ruby_MM_x12.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::PortAccess;
using halvik::test::R;
using halvik::test::ToString;
using halvik::test::W;

class Ruby_MM_x12Test : public ::testing::Test {
protected:
    InstalledScriptedBus bus;
    Ruby_MM_x12 board;
};

// One channel: low code byte to base + 0, channel to base + 2, high nibble to
// base + 1.
std::vector<PortAccess> Channel(int ch, int code) {
    return {W(0x300, static_cast<std::uint8_t>(code & 0xFF)), W(0x302, static_cast<std::uint8_t>(ch)),
            W(0x301, static_cast<std::uint8_t>(code >> 8))};
}

TEST_F(Ruby_MM_x12Test, BeforeInitWritesAreRefusedAndInitWritesNothing) {
    EXPECT_EQ(board.WriteAll(), -1);
    EXPECT_EQ(board.WriteCh(0), -1);
    board.values[3] = 7.0;
    EXPECT_EQ(board.Init(0x300), 1);
    EXPECT_TRUE(bus->Accesses().empty()) << ToString(bus->Accesses());
    for (double v : board.values) EXPECT_EQ(v, 0.0);
}

struct CodeCase {
    double volts;
    int code;
    double stored;  // the value left in values[] after the clamp
};

class Ruby_MM_x12Code : public Ruby_MM_x12Test, public ::testing::WithParamInterface<CodeCase> {};

// code = trunc(volts / 10 x 2048 + 2048 + 0.5), clamped volts, held at 4095.
// Half a code step is 10 / 4096 V = 0.00244140625 V.
INSTANTIATE_TEST_SUITE_P(Cases, Ruby_MM_x12Code,
                         ::testing::Values(CodeCase{0.0, 2048, 0.0},                      // 0x800
                                           CodeCase{10.0, 4095, 10.0},                    // 4096 held at 4095
                                           CodeCase{-10.0, 0, -10.0},
                                           CodeCase{5.0, 3072, 5.0},                      // 0xC00
                                           CodeCase{-5.0, 1024, -5.0},                    // 0x400
                                           CodeCase{12.5, 4095, 10.0},
                                           CodeCase{-30.0, 0, -10.0},
                                           CodeCase{3.0, 2662, 3.0},                      // 2662.9 -> 0xA66
                                           CodeCase{0.00244140625, 2049, 0.00244140625},  // 2048.5 + 0.5: half goes up
                                           CodeCase{-0.00244140625, 2048, -0.00244140625}));

TEST_P(Ruby_MM_x12Code, WriteChConvertsClampsInPlaceAndStrobesOnce) {
    const auto& c = GetParam();
    board.Init(0x300);
    board.values[6] = c.volts;
    EXPECT_EQ(board.WriteCh(6), 1);
    auto expected = Channel(6, c.code);
    expected.push_back(R(0x300, 0));
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
    EXPECT_EQ(board.values[6], c.stored);
}

TEST_F(Ruby_MM_x12Test, WriteAllWritesEightChannelsInOrderThenOneStrobe) {
    board.Init(0x300);
    // -4 ... +3 V: e.g. -4 / 10 x 2048 + 2048.5 = 1229.3 -> 1229.
    const int codes[8] = {1229, 1434, 1638, 1843, 2048, 2253, 2458, 2662};
    for (int ch = 0; ch < 8; ++ch) board.values[ch] = ch - 4.0;
    EXPECT_EQ(board.WriteAll(), 1);
    std::vector<PortAccess> expected;
    for (int ch = 0; ch < 8; ++ch) {
        auto one = Channel(ch, codes[ch]);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    expected.push_back(R(0x300, 0));
    EXPECT_EQ(expected.size(), 25u);  // 24 writes, one strobe
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
}

TEST_F(Ruby_MM_x12Test, ChannelOutsideZeroToSevenIsRefusedWithoutClampOrAccess) {
    board.Init(0x300);
    for (double& v : board.values) v = 50.0;
    EXPECT_EQ(board.WriteCh(8), -1);
    EXPECT_EQ(board.WriteCh(-1), -1);
    EXPECT_TRUE(bus->Accesses().empty());
    for (double v : board.values) EXPECT_EQ(v, 50.0);
}

TEST_F(Ruby_MM_x12Test, NotANumberIsSentAsZeroVolts) {
    board.Init(0x300);
    board.values[0] = std::numeric_limits<double>::quiet_NaN();
    board.WriteCh(0);
    auto expected = Channel(0, 2048);
    expected.push_back(R(0x300, 0));
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
}

}  // namespace
