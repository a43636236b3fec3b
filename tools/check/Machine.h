// What the kernel tells any user about the loop's CPU and the scheduler's
// limits, read from /proc and /sys. `root` prefixes every path, so that a
// test can give a tree of its own ("" is this machine).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace halvik::check {

// "0-2,5" (a CPU list) and "f" or "00000000,0000000f" (a CPU mask, hex, the
// lowest CPU in the last word). Unparsable parts are skipped.
std::set<int> ParseCpuList(const std::string& text);
std::set<int> ParseCpuMask(const std::string& text);

struct CpuFacts {
    bool isolated = false;   // isolcpus (or a cpuset partition the kernel lists)
    bool nohzFull = false;   // no scheduler tick while one task runs
    std::string governor;    // the frequency governor; empty: no cpufreq for it
    std::set<int> siblings;  // the CPUs sharing its core, itself included
    // Device interrupts whose affinity includes it ("10 ahci"), and whether
    // the affinities could be read at all.
    std::vector<std::string> irqsOnCpu;
    bool irqsReadable = false;
    bool defaultIrqAffinityHasCpu = false;
};

CpuFacts ReadCpuFacts(const std::string& root, int cpu);

// Real-time throttling: FIFO threads together may take runtime of every
// period; runtime -1 is no limit.
struct Throttling {
    bool known = false;
    long runtimeUs = 0;
    long periodUs = 0;
};

Throttling ReadThrottling(const std::string& root);

// A thread with a real-time policy (FIFO, RR or DEADLINE): on the loop's
// CPU it may take the CPU from the loop's threads when they are due.
struct RealtimeThread {
    int pid = 0;
    int tid = 0;
    std::string process;  // the process's name
    std::string thread;   // the thread's own name
    std::string policy;   // "FIFO", "RR", "DEADLINE"
    int priority = 0;
};

// The user threads with a real-time policy whose affinity includes `cpu`,
// leaving out the processes in `own` and every process started under them.
// Kernel threads are left out: the interrupts among them are reported with
// the device interrupts, and the rest are the kernel's own on every CPU.
std::vector<RealtimeThread> ReadRealtimeThreads(const std::string& root, int cpu, const std::set<int>& own);

// "cyclictest 4242 (thread 4245 \"cyclictest\", FIFO 60)"
std::string Describe(const RealtimeThread& thread);

}  // namespace halvik::check
