// The periodic task: requested period and achieved rate, the body released
// once per tick, overruns counted and skipped, released ticks never lost, and
// the fatal reports. Real threads and a real timer; no assertion on speed.
#include "framework/PeriodicTask.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>

#include "framework/platform/Hooks.h"
#include "tests/framework/MarkedFatalStop.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

using halvik::test::WaitUntil;

constexpr std::uint64_t kMs = 1000000;  // ns, as ClockCycles counts

int SemValue(sem_t* sem) {
    int value = 0;
    sem_getvalue(sem, &value);
    return value;
}

class PeriodicTaskTest : public ::testing::Test {
protected:
    void TearDown() override {
        platform::test::ForceTick(0);
        platform::test::SetTickGranularity(0);
    }
};

// A body that runs `cycles` cycles, noting the time of each release, the
// overruns and the ticks waiting, then holds at `gate` with `busy` set.
class Counter : public PeriodicTask {
public:
    explicit Counter(int cycles) : cycles(cycles) { sem_init(&gate, 0, 0); }

    void Task() override {
        for (;;) {
            if (TimerWait() != 1) continue;
            const int n = released.load() + 1;
            if (n <= cycles) {
                lastRelease = platform::ClockCycles();
                ticksSeen = n + overrunCount.load() + SemValue(&timerSem);
            }
            released.store(n);
            if (n == holdAt) sem_wait(&gate);
        }
    }

    const int cycles;
    int holdAt = 0;  // the cycle that waits at the gate; 0: none
    sem_t gate;
    std::atomic<int> released{0};
    std::uint64_t lastRelease = 0;
    int ticksSeen = 0;
};

TEST_F(PeriodicTaskTest, AchievedRateIsTheRateOfTheTickInForce) {
    struct Case {
        double rate;
        unsigned long granularity;  // of the emulated clock hardware, ns
        unsigned long forced;       // tick forced regardless of the request, ns
        double achieved;
    };
    const Case cases[] = {
        // 1/800 s = 1 250 000 ns exactly: 1 / 0.00125 s = 800 Hz.
        {800, 1, 0, 800.0},
        // Whatever was asked, a tick of 1 000 000 ns gives 1000 Hz.
        {800, 1, 1000000, 1000.0},
        // 1/600 s = 1 666 666.67 ns, truncated to 1 666 666: 600.00024 Hz
        // (rounding to 1 666 667 would give 599.99988 Hz).
        {600, 1, 0, 600.000240000096},
        // On 999 847 ns granules 1 250 000 ns is 1.25 granules, set as one:
        // 1e9 / 999 847 = 1000.153 Hz.
        {800, 999847, 0, 1000.153023412582},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.achieved);
        platform::test::SetTickGranularity(c.granularity);
        platform::test::ForceTick(c.forced);
        Counter task(0);  // no thread: only its timer and channel live on
        double achieved = 0;
        ASSERT_EQ(task.InitTimer(60, c.rate, &achieved), 1);
        EXPECT_DOUBLE_EQ(achieved, c.achieved);
    }
}

TEST_F(PeriodicTaskTest, BodyRunsOncePerTickInForce) {
    // Requested 800 Hz, forced tick 1 ms: the body must run at 1000 Hz, not
    // 800. Every expiry is delivered (late ones after a stall), so the ticks
    // seen by the 500th release (~0.5 s) are the expiries due by then, less
    // what a stall at that very moment holds back; 1.25 ms ticks would give
    // only 80 % of them. No tick can come early.
    platform::test::ForceTick(1000000);
    auto* task = new Counter(500);
    task->holdAt = 500;
    double achieved = 0;
    const std::uint64_t before = platform::ClockCycles();
    task->Init("Loop", 800, &achieved, 60);
    const std::uint64_t after = platform::ClockCycles();
    EXPECT_EQ(achieved, 1000.0);
    ASSERT_TRUE(WaitUntil([&] { return task->released >= 500; }));
    const double dueMax = static_cast<double>(task->lastRelease - before) / kMs;
    const double dueMin = static_cast<double>(task->lastRelease - after) / kMs;
    EXPECT_LE(task->ticksSeen, dueMax + 1);
    EXPECT_GE(task->ticksSeen, 0.9 * dueMin - 5);
}

TEST_F(PeriodicTaskTest, TickDuringACycleIsCountedAndSkipped) {
    platform::test::ForceTick(5000000);
    auto* task = new Counter(10);
    task->holdAt = 1;  // the first cycle runs on while ticks arrive
    double achieved = 0;
    task->Init("Loop", 800, &achieved, 60);
    // A tick that comes after the body's release but before it has marked
    // itself busy is still queued (a loaded machine may delay the body that
    // long), so the ticks waiting are taken once the body is in its cycle:
    // from then on, every tick is an overrun and releases nothing.
    ASSERT_TRUE(WaitUntil([&] { return task->released >= 1; }));
    EXPECT_TRUE(task->busy);
    const int waiting = SemValue(&task->timerSem);
    const int overruns = task->overrunCount;
    ASSERT_TRUE(WaitUntil([&] { return task->overrunCount >= overruns + 2; }));
    EXPECT_EQ(SemValue(&task->timerSem), waiting);
    EXPECT_EQ(task->released, 1);
    sem_post(&task->gate);
    ASSERT_TRUE(WaitUntil([&] { return task->released >= 2; }));
}

TEST_F(PeriodicTaskTest, TicksReleasedBeforeTheBodyRunsAreNeverLost) {
    // The body is held off after entering TimerWait (busy already false):
    // every tick meanwhile is posted, none counted as an overrun, and the
    // body then runs that many cycles back to back.
    platform::test::ForceTick(5000000);
    auto* task = new Counter(100);
    task->holdAt = 1;
    double achieved = 0;
    task->Init("Loop", 800, &achieved, 60);
    ASSERT_TRUE(WaitUntil([&] { return task->released >= 1; }));
    task->busy = false;  // as TimerWait does on entry
    // A tick that came while the body was still busy (a loaded machine may
    // take that long to get here) was an overrun; none may be from now on.
    const int overruns = task->overrunCount;
    ASSERT_TRUE(WaitUntil([&] { return SemValue(&task->timerSem) >= 3; }));
    EXPECT_EQ(task->overrunCount, overruns);
    const int waiting = SemValue(&task->timerSem);
    sem_post(&task->gate);
    ASSERT_TRUE(WaitUntil([&] { return task->released >= 1 + waiting; }));
}

TEST_F(PeriodicTaskTest, ControlAndBodyThreadsShareTheRealtimeCpu) {
    // The release is then a switch on one CPU, not a wake-up sent across.
    const int cpu = platform::RealtimeCpu();
    if (cpu == -1) GTEST_SKIP() << "one CPU: nothing is pinned";
    platform::test::ForceTick(5000000);
    auto* task = new Counter(1);
    double achieved = 0;
    task->Init("Loop", 800, &achieved, 60);
    for (platform::ThreadId id : {task->timerThreadId, task->timerControlThreadId}) {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::pthread_getaffinity_np(static_cast<pthread_t>(id), sizeof set, &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(cpu, &set));
    }
}

// --- TimerWait failure ---------------------------------------------------------

void Interrupted(int) {}

class FailingWait : public PeriodicTask {
public:
    void Task() override {
        while (TimerWait() != -1) {
        }
        busyAfterFailure = busy.load();
        failed = true;
        for (;;) platform::sleep(1);
    }
    std::atomic<bool> failed{false};
    bool busyAfterFailure = true;
};

TEST_F(PeriodicTaskTest, FailedWaitIsReportedAndReturnsMinusOneWithBusyFalse) {
    // A signal breaks the body's wait on the semaphore (no tick comes in the
    // 10 s tick's time). The signal is sent until the wait has failed: one
    // that arrives before the body waits breaks nothing.
    struct sigaction action {};
    action.sa_handler = Interrupted;
    ::sigaction(SIGUSR1, &action, nullptr);
    halvik::test::StdoutCapture out;
    platform::test::ForceTick(999999999);
    auto* task = new FailingWait;
    double achieved = 0;
    task->Init("Loop", 800, &achieved, 60);
    ASSERT_TRUE(WaitUntil([&] {
        ::pthread_kill(static_cast<pthread_t>(task->timerThreadId), SIGUSR1);
        return task->failed.load();
    }));
    EXPECT_FALSE(task->busyAfterFailure);
    EXPECT_EQ(out.Text(), "Loop:TimerThread:sem_wait failed.\n");
}

// --- Fatal reports -------------------------------------------------------------

class Idle : public PeriodicTask {
public:
    void Task() override {
        for (;;) TimerWait();
    }
};

[[noreturn]] void Fail(void (*setUp)()) {
    halvik::test::MarkFatalStops();
    setUp();
    platform::sleep(10);  // a failing thread ends the process before this
    std::_Exit(0);
}

void StartIdle(int priority) {
    double achieved = 0;
    (new Idle)->Init("Loop", 800, &achieved, priority);
}

void NoChannelLeft() {
    while (platform::ChannelCreate(0) != -1) {
    }
    StartIdle(60);
}

void BodyPriorityRefused() { StartIdle(1); }      // body at 0
void ControlPriorityRefused() { StartIdle(100); }  // control thread at 100

void ForeignPulse() {
    auto* task = new Idle;
    double achieved = 0;
    task->Init("Loop", 800, &achieved, 60);
    const int coid = platform::ConnectAttach(0, 0, task->chid, platform::NTO_SIDE_CHANNEL, 0);
    platform::MsgSendPulse(coid, 60, 5, 0);
}

using PeriodicTaskDeathTest = PeriodicTaskTest;

TEST_F(PeriodicTaskDeathTest, FailuresReportAndEndTheProgram) {
    struct Case {
        void (*setUp)();
        const char* report;
    };
    const Case cases[] = {
        {NoChannelLeft, "^motor stopped\nLoop:InitThread:InitTimer failed\n$"},
        {BodyPriorityRefused, "^motor stopped\nLoop:InitThread:TimerThread failed\n$"},
        {ControlPriorityRefused, "^motor stopped\nLoop:InitThread:TimerControlThread failed\n$"},
        {ForeignPulse, "^motor stopped\nLoop:TimerControlThread:Received unknown pulse code.\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EXIT(Fail(c.setUp), ::testing::ExitedWithCode(1), c.report);
    }
}

}  // namespace
