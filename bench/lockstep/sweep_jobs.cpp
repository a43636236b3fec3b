// A 40-run seed sweep (6 s runs, one tick in 50 missed) on one job and on
// two, alternately, wall time of each: the ratio of the two is what a second
// core gives a sweep. Both are taken in the same minute, so that the load of
// the machine weighs on both alike.
//
//   sweep_jobs [rounds]     (3 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "framework/platform/Platform.h"
#include "lockstep/Sweep.h"

namespace platform {
// Each run installs its rig's bus itself; ThreadCtl is never called.
int BringUpPortBus() { return 0; }
}  // namespace platform

namespace {

double SweepSeconds(const std::vector<lockstep::Scenario>& scenarios, const std::vector<double>& seeds, int jobs,
                    std::size_t* balanced) {
    const auto start = std::chrono::steady_clock::now();
    *balanced = 0;
    lockstep::RunSweep(scenarios, seeds, jobs, [&](const lockstep::SweepPoint& p) { *balanced += p.summary.Balanced(); });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: sweep_jobs [rounds]\n");
        return 2;
    }
    lockstep::Scenario base;
    base.seconds = 6.0;
    base.skipRate = 0.02;
    std::vector<lockstep::Scenario> scenarios;
    std::vector<double> seeds;
    for (int seed = 1; seed <= 40; ++seed) {
        seeds.push_back(seed);
        scenarios.push_back(lockstep::WithSetting(base, lockstep::SweepSetting::kSeed, seed));
    }
    std::printf("%5s %12s %12s %8s %9s\n", "round", "1 job s", "2 jobs s", "ratio", "balanced");
    std::vector<double> ratios;
    for (int r = 1; r <= rounds; ++r) {
        std::size_t balanced1 = 0;
        std::size_t balanced2 = 0;
        const double one = SweepSeconds(scenarios, seeds, 1, &balanced1);
        const double two = SweepSeconds(scenarios, seeds, 2, &balanced2);
        ratios.push_back(two / one);
        std::printf("%5d %12.3f %12.3f %8.2f %5zu/%zu\n", r, one, two, ratios.back(), balanced2, balanced1);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median: two jobs take %.2f of one job's time (CPUs available: %d)\n", ratios[ratios.size() / 2],
                lockstep::AvailableCpus());
    return 0;
}
