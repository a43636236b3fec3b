// The platform layer: threads, channels and pulses, the emulated tick, the
// pulse timer and the interrupt lines, with real threads where timing matters.
// Tables that a test fills up (channels, connections) are filled in a death
// test's child process, so that the other tests keep theirs.
#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/PortBus.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

using halvik::test::WaitUntil;
using platform::Pulse;

constexpr std::uint64_t kMs = 1000000;  // ns

// A channel with one connection to it.
struct Link {
    int chid = platform::ChannelCreate(0);
    int coid = platform::ConnectAttach(0, 0, chid, platform::NTO_SIDE_CHANNEL, 0);
};

Pulse Receive(int chid) {
    Pulse pulse;
    EXPECT_EQ(platform::MsgReceivePulse(chid, &pulse, sizeof pulse, nullptr), 0);
    return pulse;
}

// ---------------------------------------------------------------------------
// Threads

struct SchedSeen {
    std::atomic<bool> ran{false};
    int policy = -1;
    int priority = -1;
    std::size_t stackBytes = 0;
};

void* RecordSched(void* arg) {
    auto* seen = static_cast<SchedSeen*>(arg);
    sched_param param{};
    ::pthread_getschedparam(::pthread_self(), &seen->policy, &param);
    seen->priority = param.sched_priority;
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &seen->stackBytes);
    ::pthread_attr_destroy(&attr);
    seen->ran = true;
    return nullptr;
}

int StartFifo(SchedSeen* seen, int priority) {
    platform::ThreadAttr attr;
    platform::pthread_attr_init(&attr);
    platform::pthread_attr_setdetachstate(&attr, platform::PTHREAD_CREATE_DETACHED_);
    platform::pthread_attr_setinheritsched(&attr, platform::PTHREAD_EXPLICIT_SCHED_);
    platform::pthread_attr_setschedpolicy(&attr, platform::SCHED_FIFO_);
    platform::SchedParam param;
    param.sched_priority = priority;
    if (int rc = platform::pthread_attr_setschedparam(&attr, &param); rc != 0) return rc;
    platform::ThreadId id = 0;
    return platform::pthread_create(&id, &attr, RecordSched, seen);
}

TEST(PlatformThreads, PriorityOutsideOneToNinetyNineIsRefused) {
    for (int priority : {0, 100, -1}) {
        SCOPED_TRACE(priority);
        platform::ThreadAttr attr;
        platform::pthread_attr_init(&attr);
        platform::pthread_attr_setschedpolicy(&attr, platform::SCHED_FIFO_);
        platform::SchedParam param;
        param.sched_priority = priority;
        EXPECT_EQ(platform::pthread_attr_setschedparam(&attr, &param), EINVAL);
    }
}

TEST(PlatformThreads, FifoThreadRunsAtExactlyItsPriorityOnTheLayersStack) {
    SchedSeen seen;
    ASSERT_EQ(StartFifo(&seen, 37), 0);
    ASSERT_TRUE(WaitUntil([&] { return seen.ran.load(); }));
    // Locked memory makes every stack byte resident: not the 8 MiB default.
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(seen.stackBytes, platform::kThreadStackBytes);  // the sanitizer adds its own room
#else
    EXPECT_EQ(seen.stackBytes, platform::kThreadStackBytes);
#endif
    if (platform::RealtimeFallbackUsed()) GTEST_SKIP() << "no real-time privilege on this machine";
    EXPECT_EQ(seen.policy, SCHED_FIFO);
    EXPECT_EQ(seen.priority, 37);
}

// Whether threads run with FIFO scheduling is decided once per process, so
// each case runs in a process of its own (threadsafe death tests start the
// test program afresh). Root is turned into nobody, who has no CAP_SYS_NICE,
// with RLIMIT_RTPRIO `limit`, and starts FIFO threads at 60 and 20: exit 0
// when both run FIFO at their priorities, 1 when both run with normal
// scheduling, and 5 for a mix (some threads ranked below lower ones).
[[noreturn]] void StartThreadsWithRtprio(rlim_t limit) {
    rlimit rtprio{limit, limit};
    if (::setrlimit(RLIMIT_RTPRIO, &rtprio) != 0) std::_Exit(2);
    if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
    SchedSeen high;
    SchedSeen low;
    if (StartFifo(&high, 60) != 0 || StartFifo(&low, 20) != 0) std::_Exit(3);
    if (!WaitUntil([&] { return high.ran && low.ran; })) std::_Exit(4);
    if (high.policy == SCHED_FIFO && high.priority == 60 && low.policy == SCHED_FIFO && low.priority == 20 &&
        !platform::RealtimeFallbackUsed())
        std::_Exit(0);
    if (high.policy == SCHED_OTHER && low.policy == SCHED_OTHER && platform::RealtimeFallbackUsed()) std::_Exit(1);
    std::_Exit(5);
}

TEST(PlatformThreadsDeathTest, RealTimeSchedulingIsDecidedOnceForEveryThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become nobody";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* warning = "^halvik: no permission for real-time scheduling; threads run with normal scheduling\n$";
    struct Case {
        rlim_t limit;
        int status;
        const char* stderrText;
    };
    const Case cases[] = {
        {0, 1, warning},   // no real-time priority at all
        {95, 1, warning},  // enough for 60 and 20, not for all: the same for both
        {99, 0, "^$"},     // every priority: FIFO throughout, and no word
    };
    // A limit above the hard one needs CAP_SYS_RESOURCE, which a container
    // may not grant.
    rlimit hard{};
    ::getrlimit(RLIMIT_RTPRIO, &hard);
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < c.limit) {
            rlimit raised{hard.rlim_cur, c.limit};
            if (::setrlimit(RLIMIT_RTPRIO, &raised) != 0) {
                skipped = true;
                continue;
            }
            ::getrlimit(RLIMIT_RTPRIO, &hard);
        }
        EXPECT_EXIT(StartThreadsWithRtprio(c.limit), ::testing::ExitedWithCode(c.status), c.stderrText);
    }
    if (skipped) GTEST_SKIP() << "RLIMIT_RTPRIO cannot be raised here (no CAP_SYS_RESOURCE): only limit 0 ran";
}

// --- Placement on the real-time CPU ---

cpu_set_t AffinityOf(pthread_t thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::pthread_getaffinity_np(thread, sizeof set, &set);
    return set;
}

void* Park(void*) {
    for (;;) ::pause();
}

platform::ThreadId StartParked() {
    platform::ThreadId id = 0;
    if (platform::pthread_create(&id, nullptr, Park, nullptr) != 0) std::_Exit(3);
    return id;
}

// In a process of its own (the placement is worked out once): HALVIK_RT_CPU
// as `chosen` (nullptr: unset), the process first narrowed to its lowest CPU
// when `oneCpu`. One thread is placed on the real-time CPU, another started
// as any of the program's. Exit 0 when the real-time CPU is `expected`
// (-1: nothing pinned), the placed thread runs there alone and the other
// everywhere else; 1 when nothing is pinned; 7 when the kernel refused the
// placement and the thread runs on; 5 otherwise.
[[noreturn]] void Place(const char* chosen, int expected, bool oneCpu) {
    if (chosen == nullptr)
        ::unsetenv("HALVIK_RT_CPU");
    else
        ::setenv("HALVIK_RT_CPU", chosen, 1);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ::sched_getaffinity(0, sizeof mask, &mask);
    if (oneCpu) {
        int lowest = 0;
        while (!CPU_ISSET(lowest, &mask)) ++lowest;
        CPU_ZERO(&mask);
        CPU_SET(lowest, &mask);
        if (::sched_setaffinity(0, sizeof mask, &mask) != 0) std::_Exit(2);
    }
    const platform::ThreadId placed = StartParked();
    const platform::ThreadId other = StartParked();
    if (platform::PlaceOnRealtimeCpu(placed) != 0) std::_Exit(::pthread_kill(static_cast<pthread_t>(placed), 0) == 0 ? 7 : 6);
    const int cpu = platform::RealtimeCpu();
    if (cpu != expected) std::_Exit(5);
    const cpu_set_t placedSet = AffinityOf(static_cast<pthread_t>(placed));
    const cpu_set_t otherSet = AffinityOf(static_cast<pthread_t>(other));
    if (cpu == -1) std::_Exit(CPU_EQUAL(&placedSet, &mask) && CPU_EQUAL(&otherSet, &mask) ? 1 : 5);
    cpu_set_t rest = mask;
    CPU_CLR(cpu, &rest);
    const bool alone = CPU_COUNT(&placedSet) == 1 && CPU_ISSET(cpu, &placedSet);
    std::_Exit(alone && CPU_EQUAL(&otherSet, &rest) ? 0 : 5);
}

int HighestCpu() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ::sched_getaffinity(0, sizeof mask, &mask);
    int highest = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &mask)) highest = i;
    return CPU_COUNT(&mask) >= 2 ? highest : -1;
}

TEST(PlatformThreadsDeathTest, TheLoopsCpuIsTheHighestOrTheChosenOneAndTheRestIsForTheOthers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* quiet = "^$";
    const cpu_set_t mask = AffinityOf(::pthread_self());
    int lowest = 0;
    while (!CPU_ISSET(lowest, &mask)) ++lowest;
    const std::string only = std::to_string(lowest);
    EXPECT_EXIT(Place(nullptr, -1, true), ::testing::ExitedWithCode(1), quiet);
    EXPECT_EXIT(Place("", -1, true), ::testing::ExitedWithCode(1), quiet);  // empty: the default
    EXPECT_EXIT(Place(only.c_str(), -1, true), ::testing::ExitedWithCode(1), quiet);
    // Narrowed to one CPU: anything but its number names no CPU the process
    // may run on, and start-up stops there.
    const std::string other = std::to_string(lowest + 1);
    for (const std::string& value : {std::string("abc"), std::string("-1"), std::string("+") + only, " " + only,
                                     only + " ", only + "x", other, std::string("1024"), std::string("99999999999")}) {
        SCOPED_TRACE("\"" + value + "\"");
        EXPECT_EXIT(Place(value.c_str(), -1, true), ::testing::ExitedWithCode(2),
                    "^halvik: HALVIK_RT_CPU=\"" + std::string(value[0] == '+' ? "\\" : "") + value +
                        "\" is not valid: expected one of the CPUs this process may run on \\(" + only + "\\)\n$");
    }
    const int highest = HighestCpu();
    if (highest == -1) GTEST_SKIP() << "one CPU: nothing to place";
    EXPECT_EXIT(Place(nullptr, highest, false), ::testing::ExitedWithCode(0), quiet);
    EXPECT_EXIT(Place(std::to_string(lowest).c_str(), lowest, false), ::testing::ExitedWithCode(0), quiet);
}

// ---------------------------------------------------------------------------
// Channels, connections and pulses

TEST(PlatformPulses, ArriveInTheOrderSent) {
    // Runs of identical pulses are stored as one entry with a count; the
    // table mixes runs, single pulses and codes so that a miscounted run or a
    // run merged across a different pulse shows up as a wrong sequence.
    const std::vector<Pulse> sent = {{0, 0}, {0, 0}, {0, 7}, {5, 7}, {0, 0}, {0, 0}, {0, 0}, {-3, -1}, {0, 7}};
    Link link;
    for (const auto& p : sent) ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, p.code, p.value), 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Pulse got = Receive(link.chid);
        EXPECT_EQ(got.code, sent[i].code);
        EXPECT_EQ(got.value, sent[i].value);
    }
}

TEST(PlatformPulses, FullQueueIsAnErrorAndNothingIsDropped) {
    Link link;
    // kPulseQueueDepth distinct pulses fill the channel; the next is refused.
    for (int v = 0; v < platform::kPulseQueueDepth; ++v) ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, 0, v), 0);
    errno = 0;
    EXPECT_EQ(platform::MsgSendPulse(link.coid, 10, 0, -5), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Taking one frees one place; everything queued is still there in order.
    EXPECT_EQ(Receive(link.chid).value, 0);
    EXPECT_EQ(platform::MsgSendPulse(link.coid, 10, 0, -5), 0);
    for (int v = 1; v < platform::kPulseQueueDepth; ++v) EXPECT_EQ(Receive(link.chid).value, v);
    EXPECT_EQ(Receive(link.chid).value, -5);
}

TEST(PlatformPulses, IdenticalPulsesNeverFillTheChannel) {
    // A receiver that falls far behind a stream of like triggers: every
    // single one is still delivered.
    Link link;
    constexpr int kSent = 10000;
    for (int i = 0; i < kSent; ++i) ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, 0, 0), 0);
    ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, 0, 1), 0);  // marks the end
    int received = 0;
    while (Receive(link.chid).value == 0) ++received;
    EXPECT_EQ(received, kSent);
}

TEST(PlatformPulses, ReceiveBlocksUntilAPulseArrives) {
    Link link;
    std::atomic<int> value{-1};
    std::thread receiver([&] { value = Receive(link.chid).value; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(value.load(), -1);
    ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, 0, 42), 0);
    receiver.join();
    EXPECT_EQ(value.load(), 42);
}

TEST(PlatformPulses, BadConnectionOrChannelIsRefused) {
    EXPECT_EQ(platform::MsgSendPulse(12345, 10, 0, 0), -1);
    EXPECT_EQ(platform::ConnectAttach(0, 0, 999, platform::NTO_SIDE_CHANNEL, 0), -1);
    Pulse pulse;
    EXPECT_EQ(platform::MsgReceivePulse(999, &pulse, sizeof pulse, nullptr), -1);
}

// A pulse's code travels as a signed byte: both ends of that range are
// delivered as sent, one beyond either end is refused rather than cut.
TEST(PlatformPulses, CodeOutsideASignedByteIsRefused) {
    Link link;
    const struct {
        int code;
        bool sent;
    } cases[] = {{SCHAR_MIN, true}, {SCHAR_MAX, true}, {SCHAR_MIN - 1, false}, {SCHAR_MAX + 1, false}};
    for (const auto& c : cases) {
        errno = 0;
        const int result = platform::MsgSendPulse(link.coid, 10, c.code, 1);
        EXPECT_EQ(result, c.sent ? 0 : -1) << c.code;
        if (result == 0) {
            EXPECT_EQ(Receive(link.chid).code, c.code);
        } else {
            EXPECT_EQ(errno, EINVAL) << c.code;
        }
    }
}

[[noreturn]] void FillChannelAndConnectionTables() {
    int chid = 0;
    for (int i = 0; i < 1000 && chid != -1; ++i) chid = platform::ChannelCreate(0);
    const bool channelsEnd = chid == -1;
    int coid = 0;
    for (int i = 0; i < 1000 && coid != -1; ++i)
        coid = platform::ConnectAttach(0, 0, platform::kMaxChannels, platform::NTO_SIDE_CHANNEL, 0);
    std::_Exit(channelsEnd && coid == -1 ? 0 : 1);
}

TEST(PlatformPulsesDeathTest, ChannelAndConnectionTablesAreFixed) {
    EXPECT_EXIT(FillChannelAndConnectionTables(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// System tick

class PlatformTick : public ::testing::Test {
protected:
    void TearDown() override {
        platform::test::SetTickGranularity(0);
        platform::test::ForceTick(0);
    }

    static long TickInForce() {
        timespec res{};
        platform::clock_getres(CLOCK_REALTIME, &res);
        return res.tv_nsec;
    }

    static void Request(unsigned long ns) {
        platform::ClockPeriodSpec spec;
        spec.nsec = ns;
        platform::ClockPeriod(CLOCK_REALTIME, &spec, nullptr, 0);
    }
};

TEST_F(PlatformTick, TickInForceIsTheRequestAsTheHardwareAllows) {
    struct Case {
        unsigned long granularity;
        unsigned long forced;
        unsigned long request;
        long tick;
    };
    const Case cases[] = {
        {1, 0, 1250000, 1250000},        // exact
        {999847, 0, 1250000, 999847},    // 1.25 granules rounds to 1
        {100000, 0, 1250000, 1300000},   // 12.5 granules rounds up to 13
        {100000, 0, 1240000, 1200000},   // 12.4 granules rounds down to 12
        {1, 1000000, 1250000, 1000000},  // a forced tick wins over any request
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        platform::test::SetTickGranularity(c.granularity);
        platform::test::ForceTick(c.forced);
        Request(c.request);
        EXPECT_EQ(TickInForce(), c.tick);
    }
}

TEST_F(PlatformTick, RefusedRequestKeepsTheTickAndReportsTheOldOne) {
    Request(2000000);
    platform::ClockPeriodSpec tooShort;
    tooShort.nsec = 1000;
    platform::ClockPeriodSpec old;
    EXPECT_EQ(platform::ClockPeriod(CLOCK_REALTIME, &tooShort, &old, 0), -1);
    EXPECT_EQ(old.nsec, 2000000ul);
    EXPECT_EQ(TickInForce(), 2000000);
}

// ---------------------------------------------------------------------------
// Pulse timer

// A repeating timer on `link`'s channel whose pulses carry `value`.
platform::TimerId StartTimer(const Link& link, int value, std::int64_t firstNs, std::int64_t intervalNs) {
    platform::SigEvent event;
    platform::SIGEV_PULSE_INIT(&event, link.coid, 60, 0, value);
    platform::TimerId timer = -1;
    EXPECT_EQ(platform::timer_create(CLOCK_REALTIME, &event, &timer), 0);
    const auto split = [](std::int64_t ns) {
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    };
    platform::ITimerSpec spec;
    spec.it_value = split(firstNs);
    spec.it_interval = split(intervalNs);
    EXPECT_EQ(platform::timer_settime(timer, 0, &spec, nullptr), 0);
    return timer;
}

void StopTimer(platform::TimerId timer) {
    platform::ITimerSpec off;
    platform::timer_settime(timer, 0, &off, nullptr);
}

// The expiries of a timer armed between `armedFrom` and `armedTo` that fall
// due by a moment between `seenFrom` and `seenTo` (all ClockCycles, the
// timers' clock): expiry k is due k intervals after arming.
struct DueRange {
    std::uint64_t least;
    std::uint64_t most;
};

DueRange Due(std::uint64_t armedFrom, std::uint64_t armedTo, std::uint64_t seenFrom, std::uint64_t seenTo,
             std::uint64_t interval) {
    return {seenFrom > armedTo ? (seenFrom - armedTo) / interval : 0, (seenTo - armedFrom) / interval};
}

TEST(PlatformTimer, SendsItsPulseOncePerExpiryAndNoneEarly) {
    Link link;
    const std::uint64_t armed = platform::ClockCycles();
    const platform::TimerId timer = StartTimer(link, 77, 2 * kMs, 2 * kMs);
    for (int k = 1; k <= 25; ++k) {
        const Pulse p = Receive(link.chid);
        EXPECT_EQ(p.code, 0);
        EXPECT_EQ(p.value, 77);
        // Expiry k is due k x 2 ms after arming; no pulse comes before it.
        EXPECT_GE(platform::ClockCycles() - armed, k * 2 * kMs) << "pulse " << k;
    }
    StopTimer(timer);
}

TEST(PlatformTimer, ScheduleIsAbsoluteAndEveryPassedExpiryIsDelivered) {
    // Two timers on one channel and a receiver that is always late: each
    // pulse costs it 3 ms of work, once it stalls for 100 ms, and at the
    // end it stalls until a marker has been sent. A timer that stepped from
    // the time it was served rather than from its own schedule would lose
    // the lateness at every receive; one that dropped expiries a late
    // receiver missed would lose the stalls. The marker is queued behind
    // every expiry due before it was sent, so the count ahead of it is
    // exact, whatever the machine's delays.
    Link link;
    constexpr std::uint64_t kFast = 2 * kMs;
    // Slow enough that the runs the two make in the last stall fit the
    // channel, so the marker has its place.
    constexpr std::uint64_t kSlow = 30 * kMs;
    int fast = 0;
    int slow = 0;
    std::atomic<bool> markerSent{false};
    std::thread receiver([&] {
        for (int n = 0;; ++n) {
            const Pulse p = Receive(link.chid);
            if (p.code == 1) return;
            (p.value == 1 ? fast : slow) += 1;
            if (n < 60) std::this_thread::sleep_for(std::chrono::milliseconds(n == 30 ? 100 : 3));
            if (n == 60) WaitUntil([&] { return markerSent.load(); });
        }
    });
    const std::uint64_t armedFrom = platform::ClockCycles();
    const platform::TimerId fastTimer = StartTimer(link, 1, kFast, kFast);
    const platform::TimerId slowTimer = StartTimer(link, 2, kSlow, kSlow);
    const std::uint64_t armedTo = platform::ClockCycles();
    platform::delay(400);
    const std::uint64_t sentFrom = platform::ClockCycles();
    ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, 1, 0), 0);
    const std::uint64_t sentTo = platform::ClockCycles();
    markerSent = true;
    receiver.join();
    StopTimer(fastTimer);
    StopTimer(slowTimer);
    const DueRange fastDue = Due(armedFrom, armedTo, sentFrom, sentTo, kFast);  // ~200
    const DueRange slowDue = Due(armedFrom, armedTo, sentFrom, sentTo, kSlow);  // ~13
    EXPECT_GE(fast, fastDue.least);
    EXPECT_LE(fast, fastDue.most);
    EXPECT_GE(slow, slowDue.least);
    EXPECT_LE(slow, slowDue.most);
}

TEST(PlatformTimer, ExpiriesAChannelCannotTakeAreKeptUntilThereIsRoom) {
    // The channel is full of distinct pulses while ~40 expiries fall due, so
    // the timer must keep them itself. Once the fillers are taken it sends
    // them; then the timer is stopped and a marker sent. Every expiry due
    // before the stop must be queued before the marker, and none after it.
    Link link;
    for (int v = 0; v < platform::kPulseQueueDepth; ++v) ASSERT_EQ(platform::MsgSendPulse(link.coid, 60, 2, v), 0);
    constexpr std::uint64_t kInterval = 5 * kMs;
    const std::uint64_t armedFrom = platform::ClockCycles();
    const platform::TimerId timer = StartTimer(link, 0, kInterval, kInterval);
    const std::uint64_t armedTo = platform::ClockCycles();
    platform::delay(200);
    for (int v = 0; v < platform::kPulseQueueDepth; ++v) ASSERT_EQ(Receive(link.chid).value, v);
    platform::delay(50);
    const std::uint64_t stopFrom = platform::ClockCycles();
    StopTimer(timer);
    const std::uint64_t stopTo = platform::ClockCycles();
    ASSERT_EQ(platform::MsgSendPulse(link.coid, 60, 1, 0), 0);
    std::uint64_t ticks = 0;
    while (Receive(link.chid).code == 0) ++ticks;
    const DueRange due = Due(armedFrom, armedTo, stopFrom, stopTo, kInterval);  // ~50
    EXPECT_GE(ticks, due.least);
    EXPECT_LE(ticks, due.most);
}

// Setting a timer again hands back the old setting: the time left until its
// next expiry (never more than was asked, and far from spent on a 10 s
// expiry) and its interval; a timer that is off has no time left.
TEST(PlatformTimer, ASettingHandsBackTheTimeLeftOfTheOneItReplaces) {
    Link link;
    const platform::TimerId timer = StartTimer(link, 0, 10000 * kMs, 2 * kMs);
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    const platform::ITimerSpec off;
    platform::ITimerSpec old;
    old.it_value = {123, 0};
    old.it_interval = {123, 0};
    ASSERT_EQ(platform::timer_settime(timer, 0, &off, &old), 0);
    EXPECT_LE(ns(old.it_value), static_cast<std::int64_t>(10000 * kMs));
    EXPECT_GT(ns(old.it_value), static_cast<std::int64_t>(5000 * kMs));
    EXPECT_EQ(ns(old.it_interval), static_cast<std::int64_t>(2 * kMs));
    old.it_value = {123, 0};
    ASSERT_EQ(platform::timer_settime(timer, 0, &off, &old), 0);
    EXPECT_EQ(ns(old.it_value), 0);
    EXPECT_EQ(ns(old.it_interval), 0);
}

TEST(PlatformTimer, ReceiveWakesAtTheEarliestExpiryOfItsChannelsTimers) {
    // A timer an hour away and one 5 ms away on one channel, armed in either
    // order: the receive must wake for the near one, not sleep until the far.
    constexpr std::int64_t kHour = 3600LL * 1000000000;
    constexpr std::int64_t kNear = 5 * kMs;
    for (bool farFirst : {true, false}) {
        SCOPED_TRACE(farFirst);
        Link link;
        // The far timer's pulses carry 1, the near one's 2.
        const platform::TimerId a = farFirst ? StartTimer(link, 1, kHour, kHour) : StartTimer(link, 2, kNear, kNear);
        const platform::TimerId b = farFirst ? StartTimer(link, 2, kNear, kNear) : StartTimer(link, 1, kHour, kHour);
        std::atomic<int> value{0};
        std::thread receiver([&] { value = Receive(link.chid).value; });
        EXPECT_TRUE(WaitUntil([&] { return value.load() != 0; }));
        if (value.load() == 0) platform::MsgSendPulse(link.coid, 10, 0, 9);  // ends the receiver
        receiver.join();
        EXPECT_EQ(value.load(), 2);
        StopTimer(a);
        StopTimer(b);
    }
}

TEST(PlatformTimer, APulseWakesAReceiverWaitingForATimerAtOnce) {
    Link link;
    const platform::TimerId timer = StartTimer(link, 1, 3600LL * 1000000000, 0);
    std::atomic<int> value{0};
    std::thread receiver([&] { value = Receive(link.chid).value; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely asleep by now
    ASSERT_EQ(platform::MsgSendPulse(link.coid, 10, 0, 42), 0);
    EXPECT_TRUE(WaitUntil([&] { return value.load() != 0; }));
    StopTimer(timer);
    if (value.load() == 0) platform::MsgSendPulse(link.coid, 10, 0, 9);  // ends the receiver
    receiver.join();
    EXPECT_EQ(value.load(), 42);
}

// ---------------------------------------------------------------------------
// Interrupts

// Each test attaches its own line: attachments last as long as the process.
int Attach(int irq) {
    platform::SigEvent event;
    platform::SIGEV_INTR_INIT(&event);
    return platform::InterruptAttachEvent(irq, &event, 0);
}

// True when an interrupt reaches this thread within `ms` (only ever used to
// show that none can: the line is masked or nothing was raised).
bool Delivered(std::uint64_t ms) {
    const std::uint64_t timeout = ms * kMs;
    return platform::InterruptWait(0, &timeout) == 0;
}

TEST(PlatformInterrupts, LineStaysMaskedAfterADeliveryUntilUnmasked) {
    const int id = Attach(3);
    ASSERT_NE(id, -1);
    platform::RaiseInterrupt(3);
    ASSERT_EQ(platform::InterruptWait(0, nullptr), 0);
    EXPECT_TRUE(platform::test::IrqMasked(3));

    // Two edges while masked are latched as one request, held until unmask.
    platform::RaiseInterrupt(3);
    platform::RaiseInterrupt(3);
    EXPECT_FALSE(Delivered(50));
    ASSERT_EQ(platform::InterruptUnmask(3, id), 0);
    EXPECT_TRUE(Delivered(10000));
    EXPECT_TRUE(platform::test::IrqMasked(3));
    ASSERT_EQ(platform::InterruptUnmask(3, id), 0);
    EXPECT_FALSE(Delivered(50));
    EXPECT_FALSE(platform::test::IrqMasked(3));
}

// Line 0 is a line like the others (the program's numbering starts there).
TEST(PlatformInterrupts, LineZeroIsDelivered) {
    ASSERT_NE(Attach(0), -1);
    platform::RaiseInterrupt(0);
    EXPECT_TRUE(Delivered(10000));
}

TEST(PlatformInterrupts, RaiseBeforeAttachIsDeliveredAtAttach) {
    platform::RaiseInterrupt(4);
    ASSERT_NE(Attach(4), -1);
    EXPECT_TRUE(Delivered(10000));
}

TEST(PlatformInterrupts, WaitReleasesTheAttachingThreadFromAnother) {
    std::atomic<int> attached{-1};
    std::atomic<bool> released{false};
    std::thread handler([&] {
        attached = Attach(5);
        released = platform::InterruptWait(0, nullptr) == 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return attached.load() != -1; }));
    platform::RaiseInterrupt(5);
    handler.join();
    EXPECT_TRUE(released.load());
}

TEST(PlatformInterrupts, BadAttachmentsAndUnmasksAreRefused) {
    EXPECT_EQ(Attach(-1), -1);
    EXPECT_EQ(Attach(platform::kMaxIrq), -1);
    const int id = Attach(6);
    ASSERT_NE(id, -1);
    EXPECT_EQ(Attach(6), -1);  // one attachment per line
    EXPECT_EQ(platform::InterruptUnmask(6, id + 1), -1);
    platform::SigEvent pulse;
    platform::SIGEV_PULSE_INIT(&pulse, 0, 10, 0, 0);
    EXPECT_EQ(platform::InterruptAttachEvent(7, &pulse, 0), -1);
}

TEST(PlatformInterrupts, WaitWithoutAnAttachmentFails) {
    int result = 0;
    std::thread stranger([&] { result = platform::InterruptWait(0, nullptr); });
    stranger.join();
    EXPECT_EQ(result, -1);
}

// ---------------------------------------------------------------------------
// I/O privilege and time

long LockedKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

[[noreturn]] void TakeIoPrivilege() {
    platform::InstallPortBus(nullptr);
    if (platform::ThreadCtl(platform::NTO_TCTL_IO, nullptr) != 0) std::_Exit(2);
    if (platform::InstalledPortBus() == nullptr) std::_Exit(3);
    // Only a process allowed to lock memory gets it locked; without that
    // right the program runs on unlocked.
    if (::geteuid() == 0 && !halvik::test::kSanitizerBuild && LockedKb() <= 0) std::_Exit(4);
    // From here the calling thread and what it starts (the simulated rig's
    // threads among them) stay off the loop's CPU, on modest stacks.
    const int loopCpu = platform::RealtimeCpu();
    const cpu_set_t mine = AffinityOf(::pthread_self());
    if (loopCpu != -1 && CPU_ISSET(loopCpu, &mine)) std::_Exit(5);
    // ThreadSanitizer's builds leave the C library's default stack to the
    // threads started outside the layer (the sanitizer adds room of its own
    // to each stack): there the default is not the layer's to check.
#if !defined(__SANITIZE_THREAD__)
    pthread_attr_t defaults;
    std::size_t stackBytes = 0;
    ::pthread_getattr_default_np(&defaults);
    ::pthread_attr_getstacksize(&defaults, &stackBytes);
    if (stackBytes != platform::kThreadStackBytes) std::_Exit(6);
#endif
    std::_Exit(0);
}

TEST(PlatformPrivilegeDeathTest, IoPrivilegeBringsUpTheBusLocksMemoryAndKeepsOffTheLoopsCpu) {
    EXPECT_EXIT(TakeIoPrivilege(), ::testing::ExitedWithCode(0), "");
}

TEST(PlatformPrivilege, UnknownThreadCtlCommandIsRefused) { EXPECT_EQ(platform::ThreadCtl(99, nullptr), -1); }

TEST(PlatformTime, DelaySleepsAtLeastItsTime) {
    const std::uint64_t before = platform::ClockCycles();
    platform::delay(10);
    EXPECT_GE(platform::ClockCycles() - before, 10 * kMs);
    EXPECT_EQ(platform::CyclesPerSec(), 1000000000u);
}

TEST(PlatformTime, TheCycleCounterReadsTheClockOfTheTimers) {
    // Periods measured on ClockCycles are the periods the timers meant only
    // if both run on one clock: under NTP slewing CLOCK_MONOTONIC_RAW drifts
    // from CLOCK_MONOTONIC (here and on most machines they are also offset).
    timespec before{};
    timespec after{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    const std::uint64_t cycles = platform::ClockCycles();
    ::clock_gettime(CLOCK_MONOTONIC, &after);
    const auto ns = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    EXPECT_GE(cycles, ns(before));
    EXPECT_LE(cycles, ns(after));
}

// The simulated rig installs its own time as the cycle counter; the
// processor's counter stays reachable, and nullptr brings it back.
std::uint64_t RigTime() { return 42; }

TEST(PlatformTime, AnInstalledCycleCounterReplacesTheProcessorsUntilRemoved) {
    platform::InstallCycleCounter(RigTime);
    EXPECT_EQ(platform::ClockCycles(), 42u);
    EXPECT_GT(platform::RawClockCycles(), 42u);
    platform::InstallCycleCounter(nullptr);
    const std::uint64_t before = platform::RawClockCycles();
    EXPECT_GE(platform::ClockCycles(), before);
}

}  // namespace
