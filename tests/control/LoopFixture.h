// A sample loop without its threads: the controller's assembly (the real I/O
// facade on the scripted bus, the two network links constructed but not
// started, the loop's signals bound), and a frozen cycle counter that
// advances one nominal tick per cycle. The vision computer is a socket pair
// on the link, which the loop serves with no task, plus a FRAME_TOGGLE line
// on port 0x305.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "control/Controller.h"
#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"
#include "io/IoHardware.h"
#include "net/MatlabNet.h"
#include "net/VisionNet.h"
#include "tests/support/ScriptedBus.h"

namespace halvik::test {

// Ports the loop's bits and channels live on.
constexpr std::uint16_t kFramePort = 0x305;     // FRAME_TOGGLE = bit 0
constexpr std::uint16_t kMotorBitsPort = 0x304; // MOTOR_ENABLE = bit 0, SYNC_PULSE = bit 1
constexpr std::uint16_t kEncoder0Port = 0x400;  // channel 0, bytes 0-3 at 0x400-0x403
constexpr std::uint16_t kAnalogOutPort = 0x300; // code low byte; +1 high nibble; +2 channel

constexpr std::uint64_t kTickNs = 1250000;  // one 800 Hz tick of the cycle counter (1 GHz)

// The vision computer's frame line. Each cycle reads port 0x305 twice before
// the frame wait (the scan, then the frame level); the line changes after
// `hold` further reads of the wait, so hold 0 means the frame is there at the
// first read of the wait.
struct FrameLine {
    int level = 0;
    int reads = 0;
    int hold = INT_MAX;  // never changes

    void ExpectFrameAfter(int waitReads) {
        reads = 0;
        hold = waitReads;
    }
    std::uint8_t Read() {
        ++reads;
        if (hold != INT_MAX && reads == hold + 3) {
            level ^= 1;
            hold = INT_MAX;
        }
        return static_cast<std::uint8_t>(level);
    }
};

// The loop's fatal stops end the process with exit(0), which CTest would
// count as a passed test. While a loop test runs, an exit outside a death
// test's child (where it is what the test expects) fails the test program.
inline bool loopTestRunning = false;
inline void FailOnExitOutsideDeathTest() {
    if (loopTestRunning && !::testing::internal::InDeathTestChild()) {
        std::fprintf(stderr, "%s: the process ended through exit() outside a death test\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::fflush(stdout);
        std::_Exit(1);
    }
}

class LoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        [[maybe_unused]] static const int registered = std::atexit(FailOnExitOutsideDeathTest);
        loopTestRunning = true;
        platform::test::FreezeClockCycles(now_);
        controller_ = std::make_unique<Controller>();
        controller_->Assemble();
        loop_ = &controller_->loop;
        loop_->sampleRate = 800.0;
        for (double& v : num) v = 0.0;
        for (double& v : vnum) v = 0.0;
        // The link's connection to the vision computer.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, vision_), 0);
        controller_->vnet.ServeByLoop(vision_[0]);
        bus_->OnRead(kFramePort, [this] { return line_.Read(); });
        bus_->ClearLog();
    }

    void TearDown() override {
        loopTestRunning = false;
        platform::test::ThawClockCycles();
        close(vision_[0]);
        close(vision_[1]);
        loop_ = nullptr;
        controller_.reset();
    }

    // One cycle, one nominal tick after the previous one.
    void RunCycle() {
        now_ += kTickNs;
        platform::test::FreezeClockCycles(now_);
        loop_->Cycle(state_);
    }

    // One camera cycle with the vision computer sending this frame in time.
    void RunCameraCycle(double id, double xMm, double yMm = 0.0) {
        SendFrame(id, xMm, yMm);
        line_.ExpectFrameAfter(0);
        RunCycle();
    }

    void SendFrame(double id, double xMm, double yMm = 0.0) {
        const double frame[3] = {id, xMm, yMm};
        ASSERT_EQ(write(vision_[1], frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    }

    // The encoder's channel 0 reads `count` from now on.
    void SetEncoderCount(std::int32_t count) {
        const auto raw = static_cast<std::uint32_t>(count);
        for (int b = 0; b < 4; ++b)
            bus_->SetDefault(static_cast<std::uint16_t>(kEncoder0Port + b), static_cast<std::uint8_t>(raw >> (8 * b)));
    }

    void EnableMotor() {
        HW->SwitchMotor(true);
    }

    // The code last written for analog output `ch` (low byte, channel, high
    // nibble, in that order on the bus); -1 if none.
    int LastAnalogCode(int ch) {
        const std::vector<PortAccess> log = bus_->Accesses();
        for (std::size_t i = log.size(); i-- > 1;) {
            if (log[i] == W(kAnalogOutPort + 2, static_cast<std::uint8_t>(ch)) && i + 1 < log.size() &&
                log[i - 1].kind == PortAccess::WRITE && log[i - 1].port == kAnalogOutPort &&
                log[i + 1].kind == PortAccess::WRITE && log[i + 1].port == kAnalogOutPort + 1)
                return log[i - 1].value | (log[i + 1].value & 0x0F) << 8;
        }
        return -1;
    }

    InstalledScriptedBus bus_;
    FrameLine line_;
    std::unique_ptr<Controller> controller_;
    SampleLoopTask* loop_ = nullptr;
    SampleLoopTask::LoopState state_;
    int vision_[2] = {-1, -1};
    std::uint64_t now_ = 0;  // the first cycle comes one tick after the counter started
};

}  // namespace halvik::test
