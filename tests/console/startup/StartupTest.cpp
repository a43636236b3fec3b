// Start-up, shutdown and the signal shutdown of the whole program, each in a
// child process of its own (the program's threads and links live until the
// process ends), on the scripted bus. The child's standard output goes to its
// standard error, which the death-test matcher reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Signals.h"
#include "app/Startup.h"
#include "console/userInterface.h"
#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "framework/ExternalInterrupt.h"
#include "framework/FatalExit.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"
#include "io/IoHardware.h"
#include "tests/support/ScriptedBus.h"
#include "tests/support/TestHelpers.h"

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
    halvik::test::StdoutToStderr();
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

// The MOTOR_CMD code written last: low byte to 0x300, channel 0 to 0x302,
// high nibble to 0x301. Other threads' accesses to other boards (the loop's
// scan) may fall between the three.
int LastMotorCode() {
    const auto log = bus->Accesses();
    for (std::size_t i = log.size(); i-- > 0;) {
        if (log[i] != W(0x302, 0)) continue;
        std::size_t low = i, high = i;
        while (low-- > 0 && !(log[low].kind == PortAccess::WRITE && log[low].port == 0x300)) {
        }
        while (++high < log.size() && !(log[high].kind == PortAccess::WRITE && log[high].port == 0x301)) {
        }
        if (low < i && high < log.size()) return log[low].value | (log[high].value & 0x0F) << 8;
    }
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
            HW->SwitchMotor(true);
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
                HW->SwitchMotor(true);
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

// Ctrl-Z and the terminal's stops of a background process would stop the
// whole process with the amplifier driven: they are ignored. (Were they not,
// the child would stay stopped until the test's time limit.)
TEST(Shutdown, StopKeysAreIgnored) {
    EXPECT_EXIT(
        {
            IgnoreStopKeys();
            for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) raise(signo);
            std::fprintf(stderr, "runs on\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "runs on\n");
}

// SIGUSR1, which the lab build has no use for, ends it through the shutdown.
TEST(Shutdown, LabBuildsUser1ShutsDown) {
    EXPECT_EXIT(
        {
            BlockShutdownSignals(true);
            InstallBus();
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            HW->SwitchMotor(true);
            std::atexit([] { std::printf("exit: motorOn %d\n", HW->motorOn.load()); });
            StartShutdownSignalThread();
            kill(getpid(), SIGUSR1);
            platform::sleep(10);
            std::exit(99);
        },
        ::testing::ExitedWithCode(128 + SIGUSR1), "exit: motorOn 0\n");
}

// A failure of the task framework, on any thread, ends the process with
// status 1; the stop that start-up registered comes before the report, which
// may wait on a blocked output: enable low, motorOn 0.
TEST(StartUp, FrameworkFailureLeavesTheMotorSafe) {
    EXPECT_EXIT(
        {
            InstallBus();
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            HW->SwitchMotor(true);
            bus->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
                if ((v & 0x01) == 0) std::printf("MOTOR_ENABLE low\n");
            });
            std::atexit([] { std::printf("exit: motorOn %d\n", HW->motorOn.load()); });
            FatalExit("Task:Step:Call failed\n");
        },
        ::testing::ExitedWithCode(1), "MOTOR_ENABLE low\n(.*\n)*Task:Step:Call failed\n(.*\n)*exit: motorOn 0\n");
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
            HW->SwitchMotor(true);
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
            // The quit's stop drops the enable line, then waits 10 ms: the
            // signal comes in that wait.
            static pthread_t quitting;
            quitting = pthread_self();
            bus->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
                if ((v & 0x01) == 0 && pthread_equal(pthread_self(), quitting)) kill(getpid(), SIGTERM);
            });
            ShutdownAfterQuit();
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The end of the program while the console and the signals still come.

// The loop's fatal stop on demand: with the camera switched on and no vision
// computer, FRAME_TOGGLE (port 0x305) never changes and the loop stops with
// "Frame not received -" after its 625 reads. Only the loop reads that port
// (its input scan, the frame level, the frame wait), so the reads name the
// loop's thread, and a write of the enable line low by that thread past the
// 600th read is the stop's own.
std::atomic<int> frameReads{0};
std::atomic<bool> loopKnown{false};
pthread_t loopThread;
std::atomic<bool> stopWritten{false};

void WatchForTheLoopsStop(void (*atStop)()) {
    static void (*hook)() = nullptr;
    hook = atStop;
    bus->OnRead(0x305, [] {
        if (!loopKnown) {
            loopThread = pthread_self();
            loopKnown = true;
        }
        ++frameReads;
        return std::uint8_t{0};
    });
    bus->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
        if (!stopWritten && (v & 0x01) == 0 && loopKnown && pthread_equal(pthread_self(), loopThread) &&
            frameReads >= 600) {
            stopWritten = true;
            if (hook != nullptr) hook();
        }
    });
}

void StartTheLoopsFatalStop() {
    frameReads = 0;
    SampleLoop->cameraOn = 1;
}

// Standard output becomes a pipe that nobody reads and that is full, as a
// terminal that was paused or a reader that went away leaves it: the next
// line printed waits. The child's reports to the test go to standard error.
int BlockStandardOutput() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const char chunk[4096] = {};
    while (write(fds[1], chunk, sizeof chunk) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    std::fflush(stdout);
    dup2(fds[1], 1);
    close(fds[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);  // as the program has it
    return fds[0];
}

// The stops that begin the end of the program, each on a thread the test
// knows, with "m" typed over and over on the console meanwhile: once the stop
// has written the enable line low, nothing may raise it again, and MOTOR_CMD
// stays at 0 V.
struct StopKind {
    const char* name;
    int status;
    void (*begin)();  // on the stopping thread; ends the process
};

std::atomic<int> raisesAfterStop{0};
std::atomic<pthread_t*> stopper{nullptr};

void TypeMotorCommandsForever() {
    std::thread([] {
        char buffer[kLineBufferSize] = "m";
        for (;;) MainProcessCommand('m', buffer);
    }).detach();
}

class StopGate : public ::testing::TestWithParam<StopKind> {};

TEST_P(StopGate, NothingDrivesTheMotorOnceAStopHasBegun) {
    const StopKind& kind = GetParam();
    EXPECT_EXIT(
        {
            BlockShutdownSignals();
            InstallBus();
            std::atexit([] {
                std::printf("exit: raises after the stop %d, MOTOR_ENABLE %d, MOTOR_CMD code %d\n",
                            raisesAfterStop.load(), bus->LastWrite(kMotorBitsPort) & 0x01, LastMotorCode());
            });
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            StartShutdownSignalThread();
            static pthread_t self;
            self = pthread_self();
            WatchForTheLoopsStop(nullptr);
            // Which thread's enable-low write begins the stop: the loop's for
            // its own fatal stop (found by WatchForTheLoopsStop), this one's
            // for the others.
            static bool loopStops = false;
            loopStops = kind.begin == nullptr;
            bus->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
                const bool stopping = loopStops ? loopKnown && pthread_equal(pthread_self(), loopThread) &&
                                                      frameReads >= 600
                                                : pthread_equal(pthread_self(), self);
                if (!stopWritten && (v & 0x01) == 0 && stopping) stopWritten = true;
                if (stopWritten && (v & 0x01) == 1) ++raisesAfterStop;
            });
            HW->SwitchMotor(true);
            WaitForScans(2);
            TypeMotorCommandsForever();
            platform::delay(5);
            if (kind.begin == nullptr) {
                StartTheLoopsFatalStop();
                platform::sleep(10);
                std::exit(99);
            }
            kind.begin();
        },
        ::testing::ExitedWithCode(kind.status), "exit: raises after the stop 0, MOTOR_ENABLE 0, MOTOR_CMD code 2048\n")
        << kind.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StopGate,
    ::testing::Values(StopKind{"LoopFatalStop", 0, nullptr},
                      StopKind{"Quit", 0, [] { ShutdownAfterQuit(); }},
                      StopKind{"FacadeFatalError", 0,
                               [] {
                                   HW->SetAnalogOut(static_cast<IoHardware::AnalogOutputCh>(8), 0.0);
                                   std::exit(99);
                               }},
                      StopKind{"FrameworkFailure", 1, [] { FatalExit("Task:Step:Call failed\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A fatal stop of the loop while nobody reads standard output: its report
// waits for ever, and the motor must be safe on the boards before it. The
// hand's count runs away once the motor is on (as in the test above), so the
// loop drives MOTOR_CMD until its current cut-out stops it.
TEST(FatalStopReport, BlockedStandardOutputFindsTheMotorSafeOnTheBoards) {
    EXPECT_EXIT(
        {
            InstallBus();
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            static std::atomic<int> count{0};
            static std::atomic<bool> driven{false};
            bus->OnRead(0x400, [] { return static_cast<std::uint8_t>(HW->motorOn == 1 ? ++count : count.load()); });
            bus->OnWrite(0x301, [](std::uint8_t) {
                if (HW->motorOn == 1 && LastMotorCode() != 2048) driven = true;
            });
            BlockStandardOutput();
            HW->SwitchMotor(true);
            // The stop has dropped the enable line; the report is stuck from
            // then on. Give the boards a second, then look.
            for (int i = 0; i < 5000 && (bus->LastWrite(kMotorBitsPort) & 0x01) != 0; ++i) platform::delay(1);
            platform::delay(1000);
            dprintf(2, "driven %d, MOTOR_ENABLE %d, MOTOR_CMD code %d\n", driven.load(),
                    bus->LastWrite(kMotorBitsPort) & 0x01, LastMotorCode());
            // Straight to the kernel: ThreadSanitizer's _exit flushes the C
            // library's streams first, and standard output's lock is held for
            // good by the loop's report, blocked in its write.
            ::syscall(SYS_exit_group, 0);
        },
        ::testing::ExitedWithCode(0), "driven 1, MOTOR_ENABLE 0, MOTOR_CMD code 2048\n");
}

// The shutdown of a signal or a quit drops the enable line first and only
// then waits its 10 ms for the loop's next write: from the first low enable
// on the board to the exit handlers, at least that wait passes. (A wait put
// before the drop leaves the motor driven for it, and the drop comes just
// before the exit.)
struct ShutdownEnd {
    const char* name;
    void (*end)();
    int status;
};

std::atomic<std::int64_t> enableDroppedNs{0};

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ReportWhenTheEnableDropped() {
    const std::int64_t dropped = enableDroppedNs.load();
    const bool before = dropped != 0 && NowNs() - dropped >= 10'000'000;
    dprintf(2, "the enable dropped %s the wait\n", before ? "before" : "after");
}

class ShutdownOrder : public ::testing::TestWithParam<ShutdownEnd> {};

TEST_P(ShutdownOrder, TheEnableDropsBeforeTheWait) {
    EXPECT_EXIT(
        {
            BlockShutdownSignals();
            InstallBus();
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            StartShutdownSignalThread();
            // After StartUp's exit stop, so that it runs before it.
            std::atexit(ReportWhenTheEnableDropped);
            HW->SwitchMotor(true);
            WaitForScans(3);
            bus->OnWrite(kMotorBitsPort, [](std::uint8_t value) {
                std::int64_t never = 0;
                if ((value & 0x01) == 0) enableDroppedNs.compare_exchange_strong(never, NowNs());
            });
            GetParam().end();
            platform::sleep(10);
            _exit(99);
        },
        ::testing::ExitedWithCode(GetParam().status), "the enable dropped before the wait\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, ShutdownOrder,
                         ::testing::Values(ShutdownEnd{"Signal", [] { kill(getpid(), SIGTERM); }, 128 + SIGTERM},
                                           ShutdownEnd{"Quit", [] { ShutdownAfterQuit(); }, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a crash handler leaves on the boards, kept without a lock (the
// handler's accesses wait for none) and told on standard error as the process
// ends: the enable line and the code latched on MOTOR_CMD by the strobe.
class CrashRecordingBus : public ScriptedBus {
public:
    bool TryOut8(std::uint16_t port, std::uint8_t value) override {
        if (port == kMotorBitsPort) {
            enable_ = value & 0x01;
            began_ = true;
        }
        if (port == 0x300) low_ = value;
        if (port == 0x302) channel_ = value;
        if (port == 0x301 && channel_ == 0) buffered_ = (value & 0x0F) << 8 | low_;
        return true;
    }
    bool TryIn8(std::uint16_t port) override {
        if (port == 0x300) latched_ = buffered_.load();
        return true;
    }
    void Crashed() override {
        char text[80];
        const int n = std::snprintf(text, sizeof text, "crash stop: MOTOR_ENABLE %d, MOTOR_CMD code %d\n",
                                    enable_.load(), latched_.load());
        (void)!write(2, text, static_cast<std::size_t>(n));
    }
    // True once a crash stop has written the enable line.
    bool Began() const { return began_; }

private:
    std::atomic<int> enable_{-1}, low_{-1}, channel_{-1}, buffered_{-1}, latched_{-1};
    std::atomic<bool> began_{false};
};

CrashRecordingBus* crashBus = nullptr;

// A crash-recording bus and the crash handlers, before anything else.
void InstallCrashRecordingBus() {
    halvik::test::StdoutToStderr();
    bus = crashBus = new CrashRecordingBus;
    platform::InstallPortBus(bus);
    InstallCrashHandlers();
}

// The program started on it, with the motor enabled and driven.
void StartWithTheMotorOn() {
    platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
    StartUp();
    HW->SwitchMotor(true);
    platform::delay(20);
}

// The next analog write (the loop's, every cycle) stops after its low byte,
// for 30 ms: a writer in the middle of its write, which a crash stop waits
// for at the board's gate (at most 2 ms), and which ends nothing meanwhile.
std::atomic<bool> holdArmed{false}, writerHeld{false};

void HoldTheNextAnalogWrite() {
    bus->OnWrite(0x300, [](std::uint8_t) {
        if (!holdArmed || writerHeld.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    holdArmed = true;
    for (int i = 0; i < 1000 && !writerHeld; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// A thread that does nothing until a crash signal comes to it.
pthread_t IdleThread() {
    std::thread idle([] {
        for (;;) pause();
    });
    const pthread_t id = idle.native_handle();
    idle.detach();
    return id;
}

// Deeper until the stack is gone (the flag stays set; the compiler cannot
// know that).
volatile bool recurse = true;

[[gnu::noinline]] int Recurse(int depth) {
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (!recurse) return frame[0];
    return Recurse(depth + 1) + frame[0];
}

// A stack overflow on the loop's body thread (the bus's answer to the scan
// recurses without end): the crash handler runs on the thread's signal stack,
// stops the motor, and the process ends by SIGSEGV.
TEST(Crash, StackOverflowOnTheLoopsBodyStopsTheMotor) {
    EXPECT_EXIT(
        {
            InstallCrashRecordingBus();
            StartWithTheMotorOn();
            bus->OnRead(kScanMarkPort, [] { return static_cast<std::uint8_t>(Recurse(0)); });
            platform::sleep(10);
            _exit(99);
        },
        ::testing::KilledBySignal(SIGSEGV), "crash stop: MOTOR_ENABLE 0, MOTOR_CMD code 2048\n");
}

// Two crashes at nearly the same moment: the first crash stop waits at the
// analog board's gate for a writer held in the middle of its write, and a
// crash of another thread 0.5 ms later, with the same signal, waits in its
// own handler for the first one's stop rather than ending the process
// before the 0 V is written. The process ends by the signal, with the motor
// safe on the boards.
TEST(Crash, ASecondCrashWaitsForTheFirstOnesStop) {
    EXPECT_EXIT(
        {
            InstallCrashRecordingBus();
            StartWithTheMotorOn();
            const pthread_t first = IdleThread();
            const pthread_t second = IdleThread();
            HoldTheNextAnalogWrite();
            pthread_kill(first, SIGSEGV);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            pthread_kill(second, SIGSEGV);
            platform::sleep(10);
            _exit(99);
        },
        ::testing::KilledBySignal(SIGSEGV), "crash stop: MOTOR_ENABLE 0, MOTOR_CMD code 2048\n");
}

// What MOTOR_CMD latches, from the crash's beginning on, by the crash
// stop's accesses and by a writer's late ones alike; each strobe after the
// first stop's is told on standard error.
class LateWriteRecordingBus : public CrashRecordingBus {
public:
    void out8(std::uint16_t port, std::uint8_t value) override {
        ScriptedBus::out8(port, value);
        if (Began()) Record(port, value);
    }
    std::uint8_t in8(std::uint16_t port) override {
        const std::uint8_t value = ScriptedBus::in8(port);
        if (Began() && port == 0x300) Latch("late strobe");
        return value;
    }
    bool TryOut8(std::uint16_t port, std::uint8_t value) override {
        CrashRecordingBus::TryOut8(port, value);
        Record(port, value);
        return true;
    }
    bool TryIn8(std::uint16_t port) override {
        CrashRecordingBus::TryIn8(port);
        if (port == 0x300) {
            Latch(late_ ? "crash stop again" : "crash stop");
            stopped_ = true;
        }
        return true;
    }
    void Crashed() override {}
    std::atomic<bool> late_{false};     // a writer's strobe came after the crash stop's
    std::atomic<bool> stopped_{false};  // the crash stop has strobed its 0 V

private:
    void Record(std::uint16_t port, std::uint8_t value) {
        if (port == 0x300) low_ = value;
        if (port == 0x302) channel_ = value;
        if (port == 0x301 && channel_ == 0) buffered_ = (value & 0x0F) << 8 | low_;
    }
    void Latch(const char* who) {
        if (std::strcmp(who, "late strobe") == 0) late_ = true;
        char text[64];
        const int n = std::snprintf(text, sizeof text, "%s: MOTOR_CMD code %d\n", who, buffered_.load());
        (void)!write(2, text, static_cast<std::size_t>(n));
    }
    std::atomic<int> low_{-1}, channel_{-1}, buffered_{-1};
};

// A writer of 2.5 V to MOTOR_CMD, held after its low byte until the crash
// stop has strobed its 0 V (preempted, on a busy machine, for longer than the
// stop's gate waits), gets its processor back while the crash's end hook
// runs (the box's copy takes some ms): its channel, high nibble and strobe
// land after the stop's. The stop writes its 0 V again after the hook, as
// the board's last code.
thread_local bool holdThisWriter = false;
LateWriteRecordingBus* lateBus = nullptr;

void WaitForTheLateStrobe(int, int, const char*) {
    for (int i = 0; i < 2000 && !lateBus->late_; ++i) {
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
}

TEST(Crash, AWriterBackAfterTheCrashStopIsWrittenOver) {
    EXPECT_EXIT(
        {
            halvik::test::StdoutToStderr();
            bus = crashBus = lateBus = new LateWriteRecordingBus;
            platform::InstallPortBus(bus);
            InstallCrashHandlers();
            StartWithTheMotorOn();
            platform::SetEndHook(WaitForTheLateStrobe);
            bus->OnWrite(0x300, [](std::uint8_t) {
                if (!holdThisWriter || writerHeld.exchange(true)) return;
                for (int i = 0; i < 50000 && !lateBus->stopped_; ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            });
            std::thread([] {
                holdThisWriter = true;
                HW->WriteAnalogCh(IoHardware::MOTOR_CMD, 2.5);
            }).detach();
            while (!writerHeld) std::this_thread::sleep_for(std::chrono::microseconds(100));
            pthread_kill(IdleThread(), SIGSEGV);
            platform::sleep(10);
            _exit(99);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "crash stop: MOTOR_CMD code 2048\nlate strobe: MOTOR_CMD code [0-9]+\ncrash stop again: MOTOR_CMD code 2048\n$");
}

// A crash while another end's exit handlers run (here: a quit's, once its
// exit stop is done) ends as that crash: the exit waits in its last handler
// for the crash stop, which itself waits at the analog board's gate for a
// held writer, and the process ends by the crash's signal rather than with
// the quit's status 0.
void CrashAnotherThreadDuringTheExit() {
    static const pthread_t victim = IdleThread();
    HoldTheNextAnalogWrite();
    pthread_kill(victim, SIGSEGV);
    for (int i = 0; i < 10000 && !crashBus->Began(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST(Crash, ACrashDuringAnotherEndsExitEndsAsThatCrash) {
    EXPECT_EXIT(
        {
            InstallCrashRecordingBus();
            // Before StartUp's exit stop: it runs after it.
            std::atexit(CrashAnotherThreadDuringTheExit);
            StartWithTheMotorOn();
            std::thread([] { ShutdownAfterQuit(); }).detach();
            platform::sleep(10);
            _exit(99);
        },
        ::testing::KilledBySignal(SIGSEGV), "crash stop: MOTOR_ENABLE 0, MOTOR_CMD code 2048\n");
}

// A crash signal sent during another end's exit to a thread that takes it
// only 20 ms later (here: it keeps the signal blocked that long; on a busy
// machine, a thread waiting for a processor) is waited for by the exit's last
// handler, and the process ends by it.
std::atomic<bool> lateReady{false};

void SendACrashTakenLate() {
    std::thread late([] {
        sigset_t crash;
        sigemptyset(&crash);
        sigaddset(&crash, SIGSEGV);
        pthread_sigmask(SIG_BLOCK, &crash, nullptr);
        lateReady = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_sigmask(SIG_UNBLOCK, &crash, nullptr);
        for (;;) pause();
    });
    while (!lateReady) std::this_thread::sleep_for(std::chrono::microseconds(100));
    pthread_kill(late.native_handle(), SIGSEGV);
    late.detach();
}

TEST(Crash, ACrashSignalTakenLateDuringAnotherEndsExitEndsAsThatCrash) {
    EXPECT_EXIT(
        {
            InstallCrashRecordingBus();
            std::atexit(SendACrashTakenLate);
            StartWithTheMotorOn();
            std::thread([] { ShutdownAfterQuit(); }).detach();
            platform::sleep(10);
            _exit(99);
        },
        ::testing::KilledBySignal(SIGSEGV), "crash stop: MOTOR_ENABLE 0, MOTOR_CMD code 2048\n");
}

// One exit: the first end to be claimed keeps its status, while a signal and
// a quit (and, when the signal is first, a fatal stop) come after it. The
// loop's report waits on a full standard output meanwhile, which is released
// a moment later, so that any other end has ample time to run exit() first.
// The exit handlers run once, on the first end's thread.
struct RaceCase {
    const char* name;
    bool fatalFirst;
    int status;
    const char* output;
};

void ReportExitHandlersThread() {
    static std::atomic<int> runs{0};
    const bool loop = loopKnown && pthread_equal(pthread_self(), loopThread);
    dprintf(2, "exit handlers run %d time, on %s thread\n", ++runs, loop ? "the loop's" : "another");
}

class OneExit : public ::testing::TestWithParam<RaceCase> {};

void WaitUntilClaimed() {
    for (int i = 0; i < 200 && !platform::EndClaimed(); ++i) platform::delay(1);
}

TEST_P(OneExit, TheFirstEndKeepsItsStatus) {
    const RaceCase& c = GetParam();
    EXPECT_EXIT(
        {
            BlockShutdownSignals();
            InstallBus();
            std::atexit(ReportExitHandlersThread);
            platform::ThreadCtl(platform::NTO_TCTL_IO, 0);
            StartUp();
            StartShutdownSignalThread();
            WatchForTheLoopsStop(nullptr);
            // What the program prints reaches the matcher, late, through a
            // reader process of its own that outlives this one.
            const int blocked = BlockStandardOutput();
            if (fork() == 0) {
                // Kept whole and written at the end, in one piece: no
                // allocation here, in the copy of a process with threads.
                close(1);
                platform::delay(300);
                static char text[8192];
                std::size_t length = 0;
                char chunk[4096];
                for (ssize_t n; (n = read(blocked, chunk, sizeof chunk)) > 0;) {
                    for (ssize_t i = 0; i < n; ++i)
                        if (chunk[i] != '\0' && length < sizeof text) text[length++] = chunk[i];
                }
                (void)!write(2, text, length);
                _exit(0);
            }
            close(blocked);
            const auto quit = [] { std::thread([] { ShutdownAfterQuit(); }).detach(); };
            if (c.fatalFirst) {
                StartTheLoopsFatalStop();
                while (!stopWritten) platform::delay(1);
                WaitUntilClaimed();
                kill(getpid(), SIGTERM);
                platform::delay(50);
                quit();
            } else {
                kill(getpid(), SIGTERM);
                WaitUntilClaimed();
                StartTheLoopsFatalStop();
                quit();
            }
            platform::sleep(10);
            _exit(99);
        },
        ::testing::ExitedWithCode(c.status), c.output)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Races, OneExit,
    ::testing::Values(RaceCase{"FatalStopFirst", true, 0,
                               "^actual sample rate 800.000000\n("
                               "exit handlers run 1 time, on the loop's thread\nError: Frame not received - [0-9]+ "
                               "SampleLoopTask.cpp\n|Error: Frame not received - [0-9]+ SampleLoopTask.cpp\nexit "
                               "handlers run 1 time, on the loop's thread\n)\\s*$"},
                      RaceCase{"SignalFirst", false, 128 + SIGTERM,
                               "^actual sample rate 800.000000\nexit handlers run 1 time, on another thread\n\\s*$"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::test
