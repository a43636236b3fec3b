// The last writes of the motor's lines a box holds, whoever made them: the
// loop's in its cycles and the other threads' placed among them, the
// analog board's code put together from its registers per thread.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "blackbox/MotorLines.h"
#include "tests/blackbox/BoxBuilder.h"

namespace halvik::test {
namespace {

// A cycle of the loop with the given writes (port, value).
blackbox::Cycle LoopCycle(std::uint64_t seq, const std::vector<std::pair<std::uint16_t, std::uint8_t>>& writes) {
    blackbox::Cycle c{};
    c.begin = c.end = seq;
    c.tick = seq + 100;
    c.releaseNs = static_cast<std::int64_t>(seq * 1250000);
    for (const auto& [port, value] : writes) c.accesses[c.accessCount++] = {port, value, 1, 1};
    c.checksum = blackbox::Checksum(c);
    return c;
}

// The bytes of a box of these cycles and other threads' records, as the
// recorder leaves them.
std::vector<unsigned char> BoxOf(const std::vector<blackbox::Cycle>& cycles,
                                 const std::vector<blackbox::Other>& others) {
    constexpr std::uint32_t kSlots = 4;
    std::vector<unsigned char> file(blackbox::FileBytes(kSlots), 0);
    const blackbox::Header h = BuildHeader(kSlots, cycles.size(), false);
    std::memcpy(file.data(), &h, sizeof h);
    for (const blackbox::Cycle& c : cycles) std::memcpy(&SlotOf(file, (c.begin - 1) % kSlots), &c, sizeof c);
    AddOthers(file, 16, others);
    return file;
}

// The loop drives 0.791 V (code 2210), a channel after it, and the enable high.
const std::vector<std::pair<std::uint16_t, std::uint8_t>> kDriving = {
    {0x300, 0xa2}, {0x302, 0}, {0x301, 0x08}, {0x300, 0x00}, {0x302, 1}, {0x301, 0x08}, {0x304, 0x01}};

struct Case {
    const char* name;
    std::vector<blackbox::Other> others;
    bool loopAfter;  // the loop drove the motor again in a later cycle
    const char* text;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LastMotorWrites : public ::testing::TestWithParam<Case> {};

TEST_P(LastMotorWrites, NameTheLastWriteOfEachLineByItsThread) {
    std::vector<blackbox::Cycle> cycles{LoopCycle(1, kDriving)};
    if (GetParam().loopAfter) cycles.push_back(LoopCycle(2, kDriving));
    const std::vector<unsigned char> file = BoxOf(cycles, GetParam().others);
    blackbox::Box box;
    std::string error;
    ASSERT_TRUE(blackbox::ParseBox(file.data(), file.size(), &box, &error)) << error;
    EXPECT_EQ(blackbox::MotorLeftText(box), GetParam().text);
}

// The stop's writes after the loop's fourth access of cycle 1: 0 V to
// MOTOR_CMD, then the enable low.
std::vector<blackbox::Other> Stop(const char* thread, std::uint8_t flags) {
    return {OtherWrite(1, 1, 4, 0x300, 0x00, thread, flags), OtherWrite(2, 1, 4, 0x302, 0, thread, flags),
            OtherWrite(3, 1, 4, 0x301, 0x08, thread, flags), OtherWrite(4, 1, 7, 0x304, 0x00, thread, flags)};
}

INSTANTIATE_TEST_SUITE_P(
    Box, LastMotorWrites,
    ::testing::Values(
        Case{"LoopDrivingToTheEnd", {}, false,
             "motor not left safe: MOTOR_CMD 0.791 V (code 2210) by the loop in tick 101; MOTOR_ENABLE high (0x01 "
             "to port 0x304) by the loop in tick 101"},
        // The stop's 0 V falls between the loop's two channels, its enable
        // after the loop's: both are the last of their line.
        Case{"StopAmongTheLoopsWrites", Stop("signals", blackbox::kOtherWrite), false,
             "motor left safe: MOTOR_CMD 0 V (code 2048) by signals (thread 7) after tick 101; MOTOR_ENABLE low "
             "(0x00 to port 0x304) by signals (thread 7) after tick 101"},
        Case{"CrashHandler", Stop("console", blackbox::kOtherWrite | blackbox::kOtherCrash), false,
             "motor left safe: MOTOR_CMD 0 V (code 2048) by the crash handler on console (thread 7) after tick 101; "
             "MOTOR_ENABLE low (0x00 to port 0x304) by the crash handler on console (thread 7) after tick 101"},
        Case{"LoopAfterTheStop", Stop("signals", blackbox::kOtherWrite), true,
             "motor not left safe: MOTOR_CMD 0.791 V (code 2210) by the loop in tick 102; MOTOR_ENABLE high (0x01 "
             "to port 0x304) by the loop in tick 102"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LastMotorWrites, ABoxWithoutThemSaysSo) {
    EXPECT_EQ(blackbox::MotorLeftText(blackbox::Box{}),
              "motor not left safe: MOTOR_CMD: no write in the box; MOTOR_ENABLE: no write in the box");
}

}  // namespace
}  // namespace halvik::test
