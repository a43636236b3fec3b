#include "io/Ruby_MM_x12.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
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

// The code that the board's strobes latched on channel `ch` over `log`, as
// the board takes its registers: low byte, channel, high nibble into the
// channel's buffer; a read of the base moves the buffers to the outputs.
int LatchedCode(const std::vector<PortAccess>& log, int ch) {
    int low = 0, selected = 0, buffered = 2048, latched = 2048;
    for (const PortAccess& a : log) {
        if (a.kind == PortAccess::WRITE && a.port == 0x300) low = a.value;
        if (a.kind == PortAccess::WRITE && a.port == 0x302) selected = a.value;
        if (a.kind == PortAccess::WRITE && a.port == 0x301 && selected == ch) buffered = (a.value & 0x0F) << 8 | low;
        if (a.kind == PortAccess::READ && a.port == 0x300) latched = buffered;
    }
    return latched;
}

// A crash handler's 0 V on channel 5 after the loop wrote -3 V (code 1434,
// 0x59A) there: every byte of code 2048 (0x800) is written again, the channel
// to its own register, then the strobe; nothing of the old code is left.
TEST_F(Ruby_MM_x12Test, ZeroFromSignalWritesTheWholeZeroCodeOfItsChannel) {
    board.Init(0x300);
    board.values[5] = -3.0;
    ASSERT_EQ(board.WriteCh(5), 1);
    bus->ClearLog();
    board.WriteZeroFromSignal(5);
    std::vector<PortAccess> expected = Channel(5, 2048);
    expected.push_back(R(0x300, 0));
    EXPECT_EQ(bus->Accesses(), expected) << ToString(bus->Accesses());
    EXPECT_EQ(board.values[5], 0.0);
}

// A crash handler on another processor writes 0 V while the loop is inside its
// own write of channel 0 (stopped here just after one of its accesses). The
// handler's bytes must not mix with the loop's, and the loop's later bytes
// must not land after them: 0 V is latched at the end, whatever the point.
class ZeroFromSignalDuringAWrite : public Ruby_MM_x12Test, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(ZeroFromSignalDuringAWrite, LeavesZeroVoltsLatched) {
    board.Init(0x300);
    board.values[0] = 5.0;
    std::atomic<bool> fired{false};
    std::thread handler;
    bus->OnWrite(GetParam(), [&](std::uint8_t) {
        if (fired.exchange(true)) return;
        const std::size_t before = bus->Accesses().size();
        std::atomic<bool> started{false};
        handler = std::thread([&] {
            started = true;
            board.WriteZeroFromSignal(0);
        });
        while (!started) std::this_thread::yield();
        // The handler's time to write in the middle of the loop's write, if
        // it would; it may not wait for the loop beyond its own bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (bus->Accesses().size() == before && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    });
    board.WriteCh(0);
    handler.join();
    const auto log = bus->Accesses();
    EXPECT_EQ(LatchedCode(log, 0), 2048) << ToString(log);
    bus->ClearLog();
    board.values[0] = 5.0;
    EXPECT_EQ(board.WriteCh(0), 1);
    EXPECT_EQ(board.WriteAll(), 1);
    EXPECT_TRUE(bus->Accesses().empty()) << "the handler's write is the board's last";
}

INSTANTIATE_TEST_SUITE_P(AfterTheLoops, ZeroFromSignalDuringAWrite, ::testing::Values(0x300, 0x302, 0x301),
                         [](const auto& info) {
                             return std::string(info.param == 0x300   ? "LowByte"
                                                : info.param == 0x302 ? "Channel"
                                                                      : "HighNibble");
                         });

}  // namespace
