// loop_timing [seconds] [--beside]: runs a PeriodicTask at 800 Hz (priority 60, body 59)
// for the given time (default 10 s) and prints what the console's timing test
// prints (mean, std, max and min of the period in us, with sample numbers),
// the overrun count and the release latency: from the intended expiry of a
// tick to the return of the body's TimerWait for it. When cyclictest is
// installed it then runs for the same time at the same interval and priority,
// and the two are printed side by side with their ratios. With --beside,
// cyclictest runs at the same time as the measurement instead, on the CPU
// that HALVIK_RT_CPU gives the loop when it gives one, so that both see the
// same machine at the same moments (beside a running controller).
//
// Our release passes through one more wake-up than cyclictest's: the
// kernel's timer wakes the control thread, which posts the body's semaphore.
// The maxima are ruled by the host and are quoted, not chased.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/TimingStatistics.h"
#include "framework/platform/Platform.h"
#include "tools/check/Cyclictest.h"
#include "tools/check/ReleaseTiming.h"

namespace {

constexpr double kRate = 800.0;  // Hz, as the sample loop
constexpr int kPriority = 60;
constexpr int kWarmUpCycles = 400;  // 0.5 s before sampling starts

using halvik::check::CyclictestInstalled;
using halvik::check::Latency;

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    bool beside = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--beside") == 0) {
            beside = true;
        } else {
            seconds = std::atoi(argv[i]);
            usage = usage || seconds < 1;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: loop_timing [seconds >= 1] [--beside]\n");
        return 2;
    }
    platform::ThreadCtl(platform::NTO_TCTL_IO, nullptr);  // locks memory

    const int intervalUs = static_cast<int>(1e6 / kRate);
    constexpr int kRangeUs = 100000;
    const bool cyclictest = CyclictestInstalled();
    halvik::check::CyclictestRun besideRun;
    if (beside && cyclictest) {
        const char* cpu = std::getenv("HALVIK_RT_CPU");
        besideRun.Start(seconds, intervalUs, kPriority, kRangeUs, cpu != nullptr && *cpu != '\0' ? std::atoi(cpu) : -1);
    }

    const int samples = static_cast<int>(kRate * seconds);
    const halvik::check::ReleaseTiming timing = halvik::check::MeasureReleases(kRate, kPriority, kWarmUpCycles, samples);
    const double achieved = timing.achievedRate;
    const int overruns = timing.overruns;

    // The console's timing test, by the loop's own arithmetic: the nominal
    // period p counts as sample 0.
    const double p = 1e6 / achieved;
    double mean = p, var = 0, maxUs = p, minUs = p;
    int maxAt = -1, minAt = -1;
    for (int k = 1; k <= samples; ++k) {
        const double sample = static_cast<double>(timing.periodCycles[static_cast<std::size_t>(k - 1)]) * 1e6 /
                              static_cast<double>(platform::CyclesPerSec());
        AddTimingSample(k, sample, mean, var, maxUs, maxAt, minUs, minAt);
    }
    const Latency ours = halvik::check::Summarize(timing.latencyUs);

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

    if (!cyclictest) {
        std::printf("  cyclictest        (not installed: apt-get install rt-tests)\n");
        return 0;
    }
    const Latency ct =
        beside ? besideRun.Finish() : halvik::check::RunCyclictest(seconds, intervalUs, kPriority, kRangeUs);
    if (!ct.valid) {
        std::printf("  cyclictest        (did not run)\n");
        return 0;
    }
    std::printf("  cyclictest        %9.1f  %9.1f  %9.1f   (-m -p %d -i %d -D %ds, %ld samples)\n", ct.p50, ct.p99,
                ct.max, kPriority, intervalUs, seconds, ct.samples);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  ratio             %9.2f  %9.2f  %9.2f\n", ratio(ours.p50, ct.p50), ratio(ours.p99, ct.p99),
                ratio(ours.max, ct.max));
    return 0;
}
