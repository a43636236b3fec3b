// Start-up, shutdown and the signal shutdown of the whole program, each in a
// child process of its own (the program's threads and links live until the
// process ends), on the scripted bus. The child's standard output goes to its
// standard error, which the death-test matcher reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Globals.h"
#include "Startup.h"
#include "control/SampleLoopTask.h"
#include "framework/ExternalInterrupt.h"
#include "framework/FatalExit.h"
#include "framework/platform/Platform.h"
#include "io/IoHardware.h"
#include "tests/support/ScriptedBus.h"

namespace halvik::test {
namespace {

// Read once per input scan: the low byte of encoder channel 7, which only the
// full scan reads.
constexpr std::uint16_t kScanMarkPort = 0x41C;
constexpr std::uint16_t kIntEnablePort = 0x33B;
constexpr std::uint16_t kIntClearPort = 0x33F;
constexpr std::uint16_t kMotorBitsPort = 0x304;  // MOTOR_ENABLE = bit 0

ScriptedBus* bus = nullptr;
std::atomic<int> scans{0};
std::atomic<int> scansWithoutHandler{0};

void InstallBus() {
    dup2(2, 1);
    bus = new ScriptedBus;
    platform::InstallPortBus(bus);
    bus->OnRead(kScanMarkPort, [] {
        ++scans;
        if (ExtInt == nullptr) ++scansWithoutHandler;
        return std::uint8_t{0};
    });
}

void WaitForScans(int more) {
    const int target = scans + more;
    for (int i = 0; i < 5000 && scans < target; ++i) platform::delay(1);
}

// The MOTOR_CMD code the loop wrote last (low byte, channel 0, high nibble).
int LastMotorCode() {
    const auto log = bus->Accesses();
    for (std::size_t i = log.size(); i-- > 1;)
        if (log[i] == W(0x302, 0) && i + 1 < log.size()) return log[i - 1].value | (log[i + 1].value & 0x0F) << 8;
    return -1;
}

TEST(StartUp, TwentyScansBeforeTheInterruptHandlerThenTheLoopRuns) {
    EXPECT_EXIT(
        {
            InstallBus();
            bus->OnWrite(kIntEnablePort, [](std::uint8_t) {
                std::printf("interrupt enabled after %d scans, handler %s\n", scansWithoutHandler.load(),
                            ExtInt != nullptr ? "exists" : "missing");
            });
            bus->OnWrite(kIntClearPort, [](std::uint8_t) { std::printf("interrupt cleared\n"); });
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            WaitForScans(8);
            std::printf("loop running %d, rate %.1f, MOTOR_ENABLE %d, motorOn %d, links %d\n", scans >= 28,
                        ActualSampleRate, bus->LastWrite(kMotorBitsPort) & 0x01, HW->motorOn.load(),
                        MNET != nullptr && VNET != nullptr && SampleLoop != nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "interrupt enabled after 20 scans, handler exists\ninterrupt cleared\n(.*\n)?actual sample rate 800.000000\n"
        "(.*\n)?loop running 1, rate 800.0, MOTOR_ENABLE 0, motorOn 0, links 1\n");
}

// Quit's shutdown with the motor enabled: outputOff set, MOTOR_ENABLE low, the
// flag cleared, and the loop's writes of MOTOR_CMD are 0 V from then on, even
// when an "m" racing with the quit enables the motor again. The hand reads 10
// counts (0.63 mrad) off its trajectory at 0, so that the running loop
// commands 150 A/rad x 0.63 mrad = 0.094 A, -0.59 V (code 1927): a command
// that only outputOff turns into 0 V.
TEST(Shutdown, LeavesTheMotorSafeWhileTheLoopRuns) {
    EXPECT_EXIT(
        {
            InstallBus();
            bus->SetDefault(0x400, 10);
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            HW->WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1);
            HW->motorOn = 1;
            WaitForScans(3);
            std::printf("running: MOTOR_CMD code %d\n", LastMotorCode());
            Shutdown();
            WaitForScans(2);
            std::printf("outputOff %d, MOTOR_ENABLE %d, motorOn %d, MOTOR_CMD code %d\n", SampleLoop->outputOff.load(),
                        bus->LastWrite(kMotorBitsPort) & 0x01, HW->motorOn.load(), LastMotorCode());
            HW->motorOn = 1;
            WaitForScans(3);
            std::printf("enabled again: MOTOR_CMD code %d\n", LastMotorCode());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "running: MOTOR_CMD code 1927\n(.*\n)?outputOff 1, MOTOR_ENABLE 0, motorOn 0, MOTOR_CMD code 2048\n"
        "(.*\n)?enabled again: MOTOR_CMD code 2048\n");
}

// SIGINT, SIGTERM, SIGHUP and every other signal that would end the process
// by default and can be waited for: the same shutdown on the signal thread,
// then the status 128 + the signal's number.
TEST(Shutdown, OnSignalThenTheSignalsStatus) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
                      SIGXCPU, SIGXFSZ}) {
        EXPECT_EXIT(
            {
                BlockShutdownSignals();
                InstallBus();
                platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
                StartUp();
                HW->WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1);
                HW->motorOn = 1;
                bus->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
                    static bool seen = false;
                    if ((v & 0x01) == 0 && !seen) {
                        seen = true;
                        std::printf("MOTOR_ENABLE low, outputOff %d\n", SampleLoop->outputOff.load());
                    }
                });
                std::atexit([] { std::printf("exit: motorOn %d\n", HW->motorOn.load()); });
                StartShutdownSignalThread();
                kill(getpid(), signo);
                platform::sleep(10);
                std::exit(99);
            },
            ::testing::ExitedWithCode(128 + signo), "MOTOR_ENABLE low, outputOff 1\nexit: motorOn 0\n")
            << signo;
    }
}

// A failure of the task framework, on any thread, ends the process with
// status 1 after the stop that start-up registered: enable low, motorOn 0.
TEST(StartUp, FrameworkFailureLeavesTheMotorSafe) {
    EXPECT_EXIT(
        {
            InstallBus();
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            HW->WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1);
            HW->motorOn = 1;
            bus->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
                if ((v & 0x01) == 0) std::printf("MOTOR_ENABLE low\n");
            });
            std::atexit([] { std::printf("exit: motorOn %d\n", HW->motorOn.load()); });
            std::printf("Task:Step:Call failed\n");
            FatalExit();
        },
        ::testing::ExitedWithCode(1), "Task:Step:Call failed\nMOTOR_ENABLE low\n(.*\n)?exit: motorOn 0\n");
}

// A fatal stop of the loop sets only the MOTOR_CMD image and drops the enable
// line; the exit then writes 0 V to the board as well. Once the motor is on,
// the hand's count (low byte at 0x400) runs away by one at every read, two
// reads a cycle, 2 x 62.83 urad: the velocity term gives 0.9 A s/rad x
// 0.1 rad/s = 0.09 A and the position term 150 A/rad x 0.000126 rad = 0.019 A
// more each cycle, so the first cycle writes about 0.11 A (-0.7 V) to the
// board and the command passes 1.6 A within about 80 cycles.
TEST(StartUp, LoopsFatalStopLeavesZeroVoltsOnTheBoardAtExit) {
    EXPECT_EXIT(
        {
            InstallBus();
            // Registered before start-up, so that it runs after the stop that
            // start-up registers.
            std::atexit([] {
                std::printf("exit: MOTOR_ENABLE %d, MOTOR_CMD code %d\n", bus->LastWrite(kMotorBitsPort) & 0x01,
                            LastMotorCode());
            });
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            static std::atomic<int> count{0};
            bus->OnRead(0x400, [] { return static_cast<std::uint8_t>(HW->motorOn == 1 ? ++count : count.load()); });
            bus->OnWrite(0x301, [](std::uint8_t) {
                static bool driven = false;
                const int code = LastMotorCode();
                if (!driven && code != -1 && code != 2048 && HW->motorOn == 1) {
                    driven = true;
                    std::printf("driven\n");
                }
            });
            HW->WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1);
            HW->motorOn = 1;
            platform::sleep(10);
            std::exit(99);
        },
        ::testing::ExitedWithCode(0),
        "driven\n(.*\n)*Error: MOTOR CURRENT TOO HIGH [0-9]+ SampleLoopTask.cpp\nexit: MOTOR_ENABLE 0, MOTOR_CMD code 2048\n");
}

// A signal that comes once the quit's shutdown has begun does not take over:
// the process still ends through the quit, with status 0.
TEST(Shutdown, SignalDuringTheQuitsShutdownKeepsStatusZero) {
    EXPECT_EXIT(
        {
            BlockShutdownSignals();
            InstallBus();
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            StartShutdownSignalThread();
            ShutdownAfterQuit();
            kill(getpid(), SIGTERM);
            platform::sleep(1);
            std::printf("quit's shutdown ended the process\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "quit's shutdown ended the process\n");
}

}  // namespace
}  // namespace halvik::test
