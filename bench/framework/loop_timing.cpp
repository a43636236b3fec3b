// loop_timing [seconds]: runs a PeriodicTask at 800 Hz (priority 60, body 59)
// for the given time (default 10 s) and prints what the console's timing test
// prints (mean, std, max and min of the period in us, with sample numbers),
// the overrun count and the release latency: from the intended expiry of a
// tick to the return of the body's TimerWait for it. When cyclictest is
// installed it then runs for the same time at the same interval and priority,
// and the two are printed side by side with their ratios.
//
// Our release passes through one more wake-up than cyclictest's: the
// kernel's timer wakes the control thread, which posts the body's semaphore.
// The maxima are ruled by the host and are quoted, not chased.
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/Cyclictest.h"
#include "control/TimingStatistics.h"
#include "framework/PeriodicTask.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"

namespace {

constexpr double kRate = 800.0;  // Hz, as the sample loop
constexpr int kPriority = 60;
constexpr int kWarmUpCycles = 400;  // 0.5 s before sampling starts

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
    explicit TimingLoop(int cycles)
        : cycles(cycles), periodCycles(cycles), releaseNs(cycles), tick(cycles) {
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

using halvik::bench::CyclictestInstalled;
using halvik::bench::Latency;
using halvik::bench::Percentile;


}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: loop_timing [seconds >= 1]\n");
        return 2;
    }
    platform::ThreadCtl(platform::NTO_TCTL_IO, nullptr);  // locks memory

    const int samples = static_cast<int>(kRate * seconds);
    auto* loop = new TimingLoop(kWarmUpCycles + samples);
    double achieved = 0;
    loop->Init("loop_timing", kRate, &achieved, kPriority);
    std::int64_t firstNs = 0, intervalNs = 0;
    // The task's timer is the only one of this process.
    platform::test::TimerSchedule(0, &firstNs, &intervalNs);
    while (sem_wait(&loop->done) != 0) {
    }
    const int overruns = loop->overrunCount.load();

    // The console's timing test, by the loop's own arithmetic: the nominal
    // period p counts as sample 0.
    const double p = 1e6 / achieved;
    double mean = p, var = 0, maxUs = p, minUs = p;
    int maxAt = -1, minAt = -1;
    std::vector<double> latency;
    latency.reserve(static_cast<std::size_t>(samples));
    for (int k = 1; k <= samples; ++k) {
        const int n = kWarmUpCycles + k - 1;
        const double sample = static_cast<double>(loop->periodCycles[n]) * 1e6 /
                              static_cast<double>(platform::CyclesPerSec());
        AddTimingSample(k, sample, mean, var, maxUs, maxAt, minUs, minAt);
        const std::int64_t due = firstNs + (loop->tick[n] - 1) * intervalNs;
        latency.push_back(static_cast<double>(loop->releaseNs[n] - due) / 1000.0);
    }
    std::sort(latency.begin(), latency.end());
    Latency ours;
    ours.p50 = Percentile(latency, 0.50);
    ours.p99 = Percentile(latency, 0.99);
    ours.max = latency.back();
    ours.samples = samples;

    std::printf("loop_timing: PeriodicTask at %.0f Hz requested, %.3f Hz in force, priority %d, %d s, %d samples\n",
                kRate, achieved, kPriority, seconds, samples);
    std::printf("mean %lf us\n", mean);
    std::printf("std %lf us\n", std::sqrt(var));
    std::printf("max %lf us at %d\n", maxUs, maxAt);
    std::printf("min %lf us at %d\n", minUs, minAt);
    std::printf("overruns %d\n", overruns);
    std::printf("\nrelease latency (us)     p50        p99        max\n");
    std::printf("  PeriodicTask      %9.1f  %9.1f  %9.1f\n", ours.p50, ours.p99, ours.max);
    std::fflush(stdout);

    if (!CyclictestInstalled()) {
        std::printf("  cyclictest        (not installed: apt-get install rt-tests)\n");
        return 0;
    }
    const Latency ct = halvik::bench::RunCyclictest(seconds, static_cast<int>(1e6 / kRate), kPriority, 100000);
    if (!ct.valid) {
        std::printf("  cyclictest        (did not run)\n");
        return 0;
    }
    std::printf("  cyclictest        %9.1f  %9.1f  %9.1f   (-m -p %d -i %d -D %ds, %ld samples)\n", ct.p50, ct.p99,
                ct.max, kPriority, static_cast<int>(1e6 / kRate), seconds, ct.samples);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  ratio             %9.2f  %9.2f  %9.2f\n", ratio(ours.p50, ct.p50), ratio(ours.p99, ct.p99),
                ratio(ours.max, ct.max));
    return 0;
}
