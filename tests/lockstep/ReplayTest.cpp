// The replay of a box: a lock-step run recorded and replayed is identical,
// cycle for cycle and to the end the controller made itself; any change to
// what the box says the cycle read, wrote, computed or how the run ended is
// found at its tick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <fstream>
#include <iterator>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/LockStep.h"
#include "lockstep/Replay.h"
#include "tests/blackbox/BoxBuilder.h"

namespace halvik::test {
namespace {

using Bytes = std::vector<unsigned char>;

// The file of a recorded lock-step run, made once for the whole suite.
Bytes RecordedRun(double phi0, double seconds) {
    lockstep::Scenario scenario;
    scenario.seconds = seconds;
    scenario.phi0 = phi0;
    scenario.boxPath = ::testing::TempDir() + "replay-" + std::to_string(getpid()) + ".blackbox";
    const lockstep::RunResult run = lockstep::RunLockStep(scenario);
    EXPECT_NE(run.ending, lockstep::Ending::kFailed) << run.message;
    std::ifstream file(scenario.boxPath, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(scenario.boxPath.c_str());
    return bytes;
}

// The box in `bytes`, which outlive it.
blackbox::Box BoxOf(const Bytes& bytes) {
    blackbox::Box box;
    std::string error;
    EXPECT_TRUE(blackbox::ParseBox(bytes.data(), bytes.size(), &box, &error)) << error;
    return box;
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

// The file with the `index`th cycle it holds (oldest first) changed, its
// checksums made right: what the box says, not a damaged file.
Bytes WithCycle(const Bytes& file, std::size_t index, const std::function<void(blackbox::Cycle&)>& change) {
    Bytes bytes = file;
    const blackbox::Box box = BoxOf(file);
    change(SlotOf(bytes, (box.cycles[index].begin - 1) % box.header.slots));
    Seal(bytes);
    return bytes;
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
