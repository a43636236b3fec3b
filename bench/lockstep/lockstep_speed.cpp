// The lock-step closed loop's speed against real time: runs of the standard
// scenario (camera noise 0.1 mm, phi0 0.01 rad), each its rig time (the
// run's seconds and the half second before the motor is enabled) over the
// wall time and over the run process's own CPU time. The run process is one
// thread: the CPU ratio is the speed on one core, the wall ratio what a user
// waits with whatever else the machine runs. Beside each run, as a reference
// taken in the same minute, the same scenario with every read of a poll
// taking its own time (Scenario::shortPolls false), and the ratio of the two
// CPU times.
//
//   lockstep_speed [runs] [seconds]     (5 runs of 20 s by default)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "framework/platform/Platform.h"
#include "lockstep/LockStep.h"

namespace platform {
// Each run installs its rig's bus itself; ThreadCtl is never called.
int BringUpPortBus() { return 0; }
}  // namespace platform

namespace {

double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    if (runs < 1 || !(seconds > 0.0)) {
        std::fprintf(stderr, "usage: lockstep_speed [runs] [seconds]\n");
        return 2;
    }
    lockstep::Scenario scenario;
    scenario.seconds = seconds;
    const double rigSeconds = seconds + lockstep::kWarmUpTicks / kSampleRate;
    std::vector<double> wallRatios;
    std::vector<double> cpuRatios;
    std::vector<double> referenceRatios;
    std::printf("%4s %10s %10s %10s %10s %10s %12s %10s\n", "run", "rig s", "wall s", "cpu s", "rig/wall", "rig/cpu",
                "every read", "gain");
    for (int i = 1; i <= runs; ++i) {
        double wall = 0.0;
        double cpu[2] = {};
        for (const bool shortPolls : {true, false}) {
            scenario.shortPolls = shortPolls;
            const double cpuBefore = ChildCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            const lockstep::RunResult run = lockstep::RunLockStep(scenario);
            if (shortPolls) wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu[shortPolls ? 0 : 1] = ChildCpuSeconds() - cpuBefore;
            if (run.ending != lockstep::Ending::kRanToEnd) {
                std::fprintf(stderr, "run %d did not run to its end: %s\n", i, run.message.c_str());
                return 1;
            }
        }
        wallRatios.push_back(rigSeconds / wall);
        cpuRatios.push_back(rigSeconds / cpu[0]);
        referenceRatios.push_back(rigSeconds / cpu[1]);
        std::printf("%4d %10.2f %10.3f %10.3f %10.1f %10.1f %12.1f %10.2f\n", i, rigSeconds, wall, cpu[0],
                    wallRatios.back(), cpuRatios.back(), referenceRatios.back(), cpu[1] / cpu[0]);
    }
    std::printf("median: %.1f x real time on the wall clock, %.1f x on one core's CPU time (every read: %.1f x)\n",
                Median(wallRatios), Median(cpuRatios), Median(referenceRatios));
    return 0;
}
