#include "tools/check/ReleaseTiming.h"

#include <semaphore.h>
#include <time.h>

#include "framework/PeriodicTask.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"

namespace halvik::check {

namespace {

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The body keeps, per cycle, the time since the previous release on the
// cycle counter and the release time with the tick it belongs to. Arrays
// are sized before the task starts; the body allocates nothing.
class TimingLoop : public PeriodicTask {
public:
    explicit TimingLoop(int cycles) : cycles(cycles), periodCycles(cycles), releaseNs(cycles), tick(cycles) {
        sem_init(&done, 0, 0);
    }

    void Task() override {
        std::uint64_t previous = 0;
        for (int n = 0;; ++n) {
            TimerWait();
            const std::int64_t released = MonotonicNs();
            const std::uint64_t now = platform::ClockCycles();
            // Released ticks before this one plus the ticks skipped as
            // overruns: this release answers tick n + 1 + overruns.
            const int overruns = overrunCount.load();
            if (n < cycles) {
                periodCycles[n] = now - previous;
                releaseNs[n] = released;
                tick[n] = n + 1 + overruns;
            }
            previous = now;
            if (n + 1 == cycles) sem_post(&done);
        }
    }

    const int cycles;
    std::vector<std::uint64_t> periodCycles;
    std::vector<std::int64_t> releaseNs;
    std::vector<std::int64_t> tick;
    sem_t done;
};

}  // namespace

ReleaseTiming MeasureReleases(double rate, int priority, int warmUp, int samples) {
    ReleaseTiming timing;
    // Never deleted: its threads run until the process ends.
    auto* loop = new TimingLoop(warmUp + samples);
    loop->Init("timing", rate, &timing.achievedRate, priority);
    std::int64_t firstNs = 0, intervalNs = 0;
    // The task's timer is the only one of this process.
    platform::test::TimerSchedule(0, &firstNs, &intervalNs);
    while (sem_wait(&loop->done) != 0) {
    }
    timing.overruns = loop->overrunCount.load();
    timing.latencyUs.reserve(static_cast<std::size_t>(samples));
    for (int k = 0; k < samples; ++k) {
        const int n = warmUp + k;
        const std::int64_t due = firstNs + (loop->tick[n] - 1) * intervalNs;
        timing.latencyUs.push_back(static_cast<double>(loop->releaseNs[n] - due) / 1000.0);
        timing.periodCycles.push_back(loop->periodCycles[n]);
        timing.ticks.push_back(loop->tick[n]);
    }
    return timing;
}

}  // namespace halvik::check
