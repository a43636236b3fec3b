// The replay of a box: a lock-step run recorded and replayed is identical,
// cycle for cycle and to the end the controller made itself; any change to
// what the box says the cycle read, wrote, computed or how the run ended is
// found at its tick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "blackbox/BoxReader.h"
#include "blackbox/MotorLines.h"
#include "lockstep/LockStep.h"
#include "lockstep/Replay.h"
#include "tests/blackbox/BoxBuilder.h"
#include "tests/lockstep/RecordedBox.h"

namespace halvik::test {
namespace {

// A recorded lock-step run's file.
Bytes RecordedRun(double phi0, double seconds) {
    lockstep::Scenario scenario;
    scenario.seconds = seconds;
    scenario.phi0 = phi0;
    return RecordedBox(scenario);
}

const Bytes& BalancedFile() {
    static const Bytes bytes = RecordedRun(0.01, 1.0);
    return bytes;
}
const blackbox::Box& Balanced() {
    static const blackbox::Box box = BoxOf(BalancedFile());
    return box;
}

// phi0 beyond the catch region: the controller stops itself.
const Bytes& StoppedFile() {
    static const Bytes bytes = RecordedRun(0.3, 2.0);
    return bytes;
}
const blackbox::Box& Stopped() {
    static const blackbox::Box box = BoxOf(StoppedFile());
    return box;
}

TEST(Replay, ARecordedRunReplaysIdenticallyEveryCycle) {
    const blackbox::Box& box = Balanced();
    ASSERT_EQ(box.cycles.size(), 1200u);  // 0.5 s held, 1 s balancing
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.cycles, 1199u);
    EXPECT_EQ(lockstep::ReplayLine(r), "identical: 1199 cycles (ticks 2 to 1200)");
}

TEST(Replay, ARunTheControllerStoppedReplaysToItsStop) {
    const blackbox::Box& box = Stopped();
    ASSERT_TRUE(box.ended);
    ASSERT_EQ(std::string(box.header.endReport).rfind("Error: ", 0), 0u) << box.header.endReport;
    ASSERT_NE(box.cycles.back().flags & blackbox::kPartial, 0u);
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.lastTick, box.cycles.back().tick);
}

TEST(Replay, ARangeReplaysOnlyItsCycles) {
    // Ticks 401 to 801: 0.5 s to 1.0 s after the first tick.
    const lockstep::ReplayResult r = lockstep::Replay(Balanced(), {0.5, 1.0});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.firstTick, 401u);
    EXPECT_EQ(r.lastTick, 801u);
    EXPECT_EQ(r.cycles, 401u);
}

struct Plant {
    const char* name;
    std::function<void(blackbox::Cycle&)> change;
    const char* field;  // what the replay names first
};

class PlantedChange : public ::testing::TestWithParam<Plant> {};

// Cycle 900 of the recording says something its inputs do not give.
TEST_P(PlantedChange, IsTheFirstDivergenceAtItsTick) {
    const Bytes file = WithCycle(BalancedFile(), 899, GetParam().change);
    const blackbox::Box box = BoxOf(file);
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kDiverged) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.tick, box.cycles[899].tick) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.field.rfind(GetParam().field, 0), 0u) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.cycles, 898u);
}

// The first access of each kind: reads come first in a cycle (the input
// scan), and a write of the sync pulse follows.
blackbox::Access& First(blackbox::Cycle& c, bool write) {
    for (std::uint32_t i = 0; i < c.accessCount; ++i)
        if ((c.accesses[i].write != 0) == write) return c.accesses[i];
    return c.accesses[0];
}

INSTANTIATE_TEST_SUITE_P(
    Replay, PlantedChange,
    ::testing::Values(
        Plant{"BalanceLawOutput", [](blackbox::Cycle& c) { c.state.aCmd = std::nextafter(c.state.aCmd, 1e9); },
              "aCmd"},
        Plant{"MotorCommand", [](blackbox::Cycle& c) { c.state.motorVolts += 1e-9; }, "motorVolts"},
        Plant{"PortWrite", [](blackbox::Cycle& c) { First(c, true).value ^= 0x80; }, "port access"},
        Plant{"PortWritten", [](blackbox::Cycle& c) { First(c, true).write = 0; }, "port access"},
        Plant{"ExtraAccess", [](blackbox::Cycle& c) { c.accesses[c.accessCount++] = {0x300, 0, 1, 1}; },
              "port accesses"},
        // The frame's marker x read as 1 mm further out: the pose estimate,
        // and so the motor command the cycle writes.
        Plant{"FrameBytes",
              [](blackbox::Cycle& c) {
                  double x;
                  std::memcpy(&x, c.frame + 8, sizeof x);
                  x += 1.0;
                  std::memcpy(c.frame + 8, &x, sizeof x);
              },
              "port access"},
        // The cycle's start read 1 us later: the period, the rates, the
        // motor command.
        Plant{"ClockReading", [](blackbox::Cycle& c) { c.clocks[0] += 1000; }, "port access"},
        Plant{"MissingClockReading", [](blackbox::Cycle& c) { c.clockCount = 1; }, "clock reading 2"},
        // The operator's motor switched off for that cycle: no current.
        Plant{"Setting", [](blackbox::Cycle& c) { c.motorOn = 0; }, "port access"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replay, ADifferentEndIsADivergence) {
    Bytes file = StoppedFile();
    std::strcpy(HeaderOf(file).endReport, "Error: MOTOR RUNS TOO FAST 1 SampleLoopTask.cpp");
    Seal(file);
    const blackbox::Box box = BoxOf(file);
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kDiverged) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.field, "end of the run");
    EXPECT_EQ(r.tick, box.cycles.back().tick);

    // A box that says the run went on past the cycle that stopped it.
    const Bytes onwardFile = WithCycle(StoppedFile(), Stopped().cycles.size() - 1,
                                       [](blackbox::Cycle& c) { c.flags &= ~blackbox::kPartial; });
    const blackbox::Box onward = BoxOf(onwardFile);
    const lockstep::ReplayResult r2 = lockstep::Replay(onward, {});
    EXPECT_EQ(r2.outcome, lockstep::ReplayResult::Outcome::kDiverged) << lockstep::ReplayLine(r2);
    EXPECT_EQ(r2.field, "end of the run");
}

// Another thread's writes, placed after `after` of the loop's accesses in
// cycle `c`.
void AddOthers(blackbox::Box& box, const blackbox::Cycle& c, std::uint64_t after,
               const std::vector<std::pair<std::uint16_t, std::uint8_t>>& writes, std::uint8_t flags) {
    std::uint64_t number = box.others.empty() ? 0 : box.others.back().begin;
    for (const auto& [port, value] : writes) {
        blackbox::Other o{};
        o.begin = o.end = ++number;
        o.cycle = c.begin;
        o.after = static_cast<std::uint32_t>(after);
        o.tid = 1;
        o.port = port;
        o.value = value;
        o.flags = flags;
        std::strcpy(o.thread, (flags & blackbox::kOtherCrash) != 0 ? "signals" : "console");
        box.others.push_back(o);
    }
}

// The facade's stop, and the crash stop: 0 V to MOTOR_CMD, the enable low.
const std::vector<std::pair<std::uint16_t, std::uint8_t>> kStopWrites = {{blackbox::kAnalogOutCodeLow, 0x00},
                                                                         {blackbox::kAnalogOutChannel, 0},
                                                                         {blackbox::kAnalogOutCodeHigh, 0x08},
                                                                         {blackbox::kMotorEnablePort, 0x00}};

// Another thread's writes in the middle of cycle 900, placed after the
// loop's `placedAfter`-th write of the enable's port (the sync pulse's two,
// then the outputs'; 4: at the cycle's end), and what the loop wrote in
// that cycle as it would have on the rig: the enable low from its
// `lowFrom`-th write of the port on, and, where `stop`, 0 V to MOTOR_CMD
// after the sync pulse. A stop sets its flag before its first write, and
// the loop may meet the flag before that write.
struct MidCycle {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;  // the other thread's, in order
    bool stop;
    int placedAfter;
    int lowFrom;
};

void PrintTo(const MidCycle& c, std::ostream* out) { *out << c.name; }

class OtherThreadMidCycle : public ::testing::TestWithParam<MidCycle> {};

TEST_P(OtherThreadMidCycle, ReplaysIdenticallyWhereTheLoopMetIt) {
    const MidCycle& p = GetParam();
    std::uint64_t index = 0;
    std::uint64_t after = 0;
    int enableWrites = 0;
    const Bytes file = WithCycle(BalancedFile(), 899, [&](blackbox::Cycle& c) {
        int lowAt = -1;
        for (std::uint32_t i = 0; i < c.accessCount; ++i) {
            blackbox::Access& a = c.accesses[i];
            index += a.count;
            if (a.write == 0) continue;
            if (a.port == blackbox::kMotorEnablePort) {
                ++enableWrites;
                if (enableWrites == p.placedAfter) after = index;
                if (enableWrites >= p.lowFrom) a.value &= ~blackbox::kMotorEnableBit;
            }
            if (enableWrites >= 2 && p.stop) {
                if (a.port == blackbox::kAnalogOutCodeLow) lowAt = static_cast<int>(i);
                if (a.port == blackbox::kAnalogOutChannel && a.value == blackbox::kMotorCmdChannel && lowAt >= 0) {
                    c.accesses[lowAt].value = blackbox::kZeroVoltsCode & 0xFF;
                    c.accesses[i + 1].value = blackbox::kZeroVoltsCode >> 8;
                }
            }
        }
    });
    ASSERT_EQ(enableWrites, 3);
    if (p.placedAfter == 4) after = index;
    blackbox::Box box = BoxOf(file);
    AddOthers(box, box.cycles[899], after, p.writes, blackbox::kOtherWrite);
    const double tick900 = 899 * 0.00125;
    const lockstep::ReplayResult r = lockstep::Replay(box, {tick900 - 0.01, tick900 + 0.0001});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.lastTick, 900u);
}

INSTANTIATE_TEST_SUITE_P(
    Replay, OtherThreadMidCycle,
    ::testing::Values(MidCycle{"ConsoleSwitchesTheMotorOff", {{blackbox::kMotorEnablePort, 0x00}}, false, 2, 3},
                      MidCycle{"StopBegins", kStopWrites, true, 2, 3},
                      // The flag met by the sync pulse's second write, and
                      // by the motor command: the stop's writes after the
                      // loop's outputs of the enable.
                      MidCycle{"StopsFlagMetByTheSyncPulse", kStopWrites, true, 3, 2},
                      MidCycle{"StopsFlagMetByTheMotorCommand", kStopWrites, true, 3, 3},
                      // Met by the outputs' write of the enable, after the
                      // motor command: the outputs still write its value.
                      MidCycle{"StopsFlagMetByTheOutputs", kStopWrites, false, 4, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The crash stop of a signal that interrupted the loop's thread in cycle
// 900, after its sync pulse: the replay ends there by the same signal.
TEST(Replay, ACrashThatInterruptedTheLoopEndsTheReplayThereByItsSignal) {
    std::uint64_t after = 0;
    int enableWrites = 0;
    Bytes file = WithCycle(BalancedFile(), 899, [&](blackbox::Cycle& c) {
        for (std::uint32_t i = 0; i < c.accessCount; ++i) {
            after += c.accesses[i].count;
            if (c.accesses[i].write != 0 && c.accesses[i].port == blackbox::kMotorEnablePort && ++enableWrites == 2) {
                c.accessCount = i + 1;
                break;
            }
        }
        c.clockCount = 1;  // the cycle's start
        c.flags |= blackbox::kPartial;
    });
    ASSERT_EQ(enableWrites, 2);
    // The run ended in cycle 900: the slots of the cycles after it were
    // never written, and the end record is the crash's.
    for (std::size_t i = 900; i < Balanced().cycles.size(); ++i)
        std::memset(&SlotOf(file, (Balanced().cycles[i].begin - 1) % Balanced().header.slots), 0,
                    sizeof(blackbox::Cycle));
    blackbox::Header& h = HeaderOf(file);
    h.endMark = blackbox::kEndMark;
    h.endStatus = -1;
    h.endSignal = SIGSEGV;
    h.endCycles = Balanced().cycles[899].begin;
    h.endReport[0] = '\0';
    Seal(file);
    blackbox::Box box = BoxOf(file);
    ASSERT_EQ(box.cycles.size(), 900u);
    ASSERT_TRUE(box.ended);
    AddOthers(box, box.cycles.back(), after, kStopWrites, blackbox::kOtherWrite | blackbox::kOtherCrash);
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.lastTick, 900u);
    const std::string motor = blackbox::MotorLeftText(box);
    EXPECT_EQ(motor.rfind("motor left safe: MOTOR_CMD 0 V (code 2048) by the crash handler", 0), 0u) << motor;
}

// A crash on another thread shut the enable's gate before the loop's last
// write of the line in cycle 900, and wrote the line itself after the
// cycle: that write of the loop never reached the bus.
TEST(Replay, AWriteTheCrashStopsGateKeptOffTheBusIsNoDivergence) {
    int enableWrites = 0;
    std::uint32_t removedCount = 0;
    const Bytes file = WithCycle(BalancedFile(), 899, [&](blackbox::Cycle& c) {
        for (std::uint32_t i = 0; i < c.accessCount && enableWrites < 3; ++i) {
            if (c.accesses[i].write != 0 && c.accesses[i].port == blackbox::kMotorEnablePort && ++enableWrites == 3) {
                removedCount = c.accesses[i].count;
                std::copy(c.accesses + i + 1, c.accesses + c.accessCount, c.accesses + i);
                --c.accessCount;
            }
        }
    });
    ASSERT_EQ(enableWrites, 3);  // the sync pulse's two and the outputs'
    ASSERT_EQ(removedCount, 1u);
    blackbox::Box box = BoxOf(file);
    const blackbox::Cycle c = box.cycles[899];
    std::uint64_t made = 0;
    for (std::uint32_t i = 0; i < c.accessCount; ++i) made += c.accesses[i].count;
    AddOthers(box, c, made, kStopWrites, blackbox::kOtherWrite | blackbox::kOtherCrash);
    const double tick900 = 899 * 0.00125;
    const lockstep::ReplayResult r = lockstep::Replay(box, {tick900 - 0.01, tick900 + 0.0001});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.lastTick, 900u);

    // Without the crash handler's writes to come, the write missing is a
    // divergence.
    box.others.resize(box.others.size() - kStopWrites.size());
    const lockstep::ReplayResult alone = lockstep::Replay(box, {tick900 - 0.01, tick900 + 0.0001});
    EXPECT_EQ(alone.outcome, lockstep::ReplayResult::Outcome::kDiverged) << lockstep::ReplayLine(alone);
}

// The other threads' ring lost its oldest records: the replay starts after
// the cycle of the oldest one it still holds (the operator's m, between
// ticks 400 and 401), where nothing of them is missing.
TEST(Replay, OtherThreadsAccessesNoLongerHeldAreNotReplayedAcross) {
    blackbox::Box box = Balanced();
    ASSERT_FALSE(box.others.empty());
    ASSERT_EQ(box.others.front().cycle, 400u);
    box.othersLost = 5;
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kIdentical) << lockstep::ReplayLine(r);
    EXPECT_EQ(r.firstTick, 402u);
}

TEST(Replay, ABoxOfOneCycleCannotBeReplayed) {
    // Every slot but the oldest cycle's left unwritten.
    Bytes file = BalancedFile();
    const std::uint64_t keep = (Balanced().cycles.front().begin - 1) % Balanced().header.slots;
    for (std::uint64_t slot = 0; slot < Balanced().header.slots; ++slot)
        if (slot != keep) std::memset(&SlotOf(file, slot), 0, sizeof(blackbox::Cycle));
    const blackbox::Box box = BoxOf(file);
    ASSERT_EQ(box.cycles.size(), 1u);
    const lockstep::ReplayResult r = lockstep::Replay(box, {});
    EXPECT_EQ(r.outcome, lockstep::ReplayResult::Outcome::kCannot);
    EXPECT_EQ(lockstep::ReplayLine(r), "cannot replay: the box holds fewer than two cycles");
}

}  // namespace
}  // namespace halvik::test
