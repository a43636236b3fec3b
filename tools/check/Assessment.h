// Whether this machine can run the 800 Hz loop: the facts gathered, and what
// each says for or against it.
#pragma once

#include <string>
#include <vector>

#include "framework/platform/Kernel.h"
#include "tools/check/Cyclictest.h"
#include "tools/check/Machine.h"

namespace halvik::check {

struct Facts {
    std::string kernelRelease;
    platform::KernelPreemption preemption;

    // As the user running the check: what halvik started by the same user
    // would get.
    bool topFifoGranted = false;  // FIFO 99 at a thread's start
    long rtprioLimit = 0;         // RLIMIT_RTPRIO, -1 unlimited
    bool memoryLocked = false;    // mlockall of all present and future memory
    long memlockLimitKiB = 0;     // RLIMIT_MEMLOCK, -1 unlimited
    Throttling throttling;

    int cpu = -1;  // the loop's CPU; -1: a single CPU, nothing pinned
    bool cpuFromEnvironment = false;
    CpuFacts cpuFacts;

    // The measurement: the periodic task's release latency, and cyclictest's
    // beside it in the same run when it ran.
    bool measured = false;
    double periodUs = 1250;
    Latency releases;
    int overruns = 0;
    Latency cyclictest;
    // The other processes' real-time threads that could run on the CPU the
    // measurement ran on (threadsCpu), seen during it (Describe's text).
    int threadsCpu = -1;
    std::vector<std::string> otherRealtimeThreads;
};

enum class Weight { kGood, kNote, kAdvice, kAgainst };

struct Finding {
    Weight weight;
    std::string what;  // the fact, as found
    std::string todo;  // what to do about it, with where docs/lab.md says more; empty when nothing
};

// The worst release latency the loop can take: the rest of the period is
// the cycle's own, with its margin.
constexpr double kWorstReleaseShareOfPeriod = 0.5;

std::vector<Finding> Assess(const Facts& facts);
// Fit when no finding counts against the machine.
bool Fit(const std::vector<Finding>& findings);

}  // namespace halvik::check
