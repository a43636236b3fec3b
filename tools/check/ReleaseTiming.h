// The release latency of a periodic task: from the intended expiry of a
// tick to the return of the body's TimerWait for it, the moment the sample
// loop's cycle would begin. The release passes through one more wake-up than
// cyclictest's: the kernel's timer wakes the control thread, which posts the
// body's semaphore.
#pragma once

#include <cstdint>
#include <vector>

namespace halvik::check {

struct ReleaseTiming {
    double achievedRate = 0;  // Hz, the tick in force
    int overruns = 0;         // ticks skipped because the body was still in its cycle
    // Per sampled cycle: the release latency, us, and the time since the
    // previous release on the cycle counter.
    std::vector<double> latencyUs;
    std::vector<std::uint64_t> periodCycles;
    // The tick each sampled release answered, 1 the timer's first: a gap
    // between two is the ticks skipped.
    std::vector<std::int64_t> ticks;
};

// Runs a PeriodicTask at `rate` Hz, its control thread at `priority` and its
// body one below, both on the real-time CPU, for `warmUp` cycles and then
// `samples` sampled ones. Once per process, after I/O privilege: the task's
// threads stay, idle at their next tick, until the process ends.
ReleaseTiming MeasureReleases(double rate, int priority, int warmUp, int samples);

}  // namespace halvik::check
