/*
 * Turns the gathered Facts about a machine into Findings, each weighted good, note, advice or
 * against, with a suggested action and a docs anchor when one applies. Assess runs four checks in
 * a fixed order: kernel preemption, privileges and throttling, the loop's CPU, then the latency
 * measurement. Each check appends to the same vector, so findings appear in that order. Fit then
 * judges the machine on kAgainst findings alone. AgainstOnLatency shares a flag between the two
 * latency findings, so the other real-time threads are listed only once.
 */
#include "tools/check/Assessment.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace halvik::check {

namespace {

constexpr const char* kKernelDoc = "docs/lab.md#the-kernel-and-the-machine";
constexpr const char* kPrivilegeDoc = "docs/lab.md#privileges";
constexpr const char* kCheckDoc = "docs/lab.md#is-this-machine-fit";

// The format attribute lets the compiler check each call's arguments against its printf format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Rlimits are stored with -1 for unlimited, so any negative value prints as "unlimited".
std::string Limit(long value) { return value < 0 ? "unlimited" : std::to_string(value); }

std::string Doc(const std::string& todo, const char* where) { return todo + " (" + where + ")"; }

void Kernel(const Facts& f, std::vector<Finding>* out) {
    const std::string model = platform::PreemptionName(f.preemption.model);
    // Only a PREEMPT_RT kernel counts for the machine; every other preemption model counts against
    // it.
    if (f.preemption.model == platform::Preemption::kRealtime) {
        out->push_back({Weight::kGood, Format("kernel %s is PREEMPT_RT (%s)", f.kernelRelease.c_str(),
                                              f.preemption.source.c_str()), ""});
        return;
    }
    std::string what = Format("kernel %s is not PREEMPT_RT: preemption %s (%s)", f.kernelRelease.c_str(),
                              model.c_str(), f.preemption.source.c_str());
    // When reading the preemption mode needs privilege, the finding also says where root could
    // read the mode in force.
    if (f.preemption.needsPrivilege)
        what += "; the mode in force is in /sys/kernel/debug/sched/preempt, readable by root with debugfs mounted";
    out->push_back({Weight::kAgainst, what + ": its wake-up latencies are not bounded",
                    Doc("boot a PREEMPT_RT kernel (Debian: linux-image-rt-amd64)", kKernelDoc)});
}

void Privileges(const Facts& f, std::vector<Finding>* out) {
    // Each of the two privileges is a finding of its own, so a machine lacking both gets two
    // findings against it.
    if (f.topFifoGranted) {
        out->push_back({Weight::kGood, Format("FIFO priority 99 is granted (rtprio limit %s)",
                                              Limit(f.rtprioLimit).c_str()), ""});
    } else {
        out->push_back({Weight::kAgainst,
                        Format("FIFO priority 99 is refused to this user (rtprio limit %s): every thread of halvik "
                               "would run with normal scheduling",
                               Limit(f.rtprioLimit).c_str()),
                        Doc("run halvik as root, with CAP_SYS_NICE, or with an rtprio limit of 99", kPrivilegeDoc)});
    }
    if (f.memoryLocked) {
        out->push_back({Weight::kGood, Format("memory can be locked (memlock limit %s KiB)",
                                              Limit(f.memlockLimitKiB).c_str()), ""});
    } else {
        out->push_back({Weight::kAgainst,
                        Format("memory cannot be locked by this user (memlock limit %s KiB): a page fault can stall "
                               "the loop",
                               Limit(f.memlockLimitKiB).c_str()),
                        Doc("run halvik as root or with CAP_IPC_LOCK and a memlock limit of unlimited",
                            kPrivilegeDoc)});
    }
    if (!f.throttling.known) {
        out->push_back({Weight::kNote, "real-time throttling: not readable here", ""});
    } else if (f.throttling.runtimeUs < 0) {
        out->push_back({Weight::kNote, "real-time throttling is off: a runaway FIFO thread keeps its CPU for good", ""});
    } else {
        out->push_back({Weight::kNote,
                        Format("real-time throttling: FIFO threads may take %ld of every %ld us of a CPU",
                               f.throttling.runtimeUs, f.throttling.periodUs),
                        ""});
    }
}

void Cpu(const Facts& f, std::vector<Finding>* out) {
    // With no CPU of its own the loop gets one advice finding and no per-CPU checks, since there
    // is no CPU to inspect.
    if (f.cpu < 0) {
        out->push_back({Weight::kAdvice,
                        "no CPU of its own for the loop (one CPU in this process's affinity, or a placement "
                        "refused above): it shares its CPU with every other thread",
                        Doc("run on two CPUs or more, with the loop's free of the rest", kKernelDoc)});
        return;
    }
    const CpuFacts& c = f.cpuFacts;
    const char* from = f.cpuFromEnvironment ? "HALVIK_RT_CPU" : "the highest CPU of this process";
    out->push_back({Weight::kNote, Format("the loop's CPU: %d (%s)", f.cpu, from), ""});
    // Isolation and nohz_full count for the machine only together; one without the other is
    // advice.
    if (c.isolated && c.nohzFull) {
        out->push_back({Weight::kGood, Format("CPU %d is isolated and runs without the scheduler tick", f.cpu), ""});
    } else {
        out->push_back({Weight::kAdvice,
                        Format("CPU %d is %s%s", f.cpu, c.isolated ? "isolated" : "not isolated (isolcpus)",
                               c.nohzFull ? ", nohz_full" : ", not nohz_full"),
                        Doc(Format("boot with isolcpus=%d nohz_full=%d rcu_nocbs=%d", f.cpu, f.cpu, f.cpu),
                            kKernelDoc)});
    }
    if (!c.irqsReadable) {
        out->push_back({Weight::kNote, "interrupt affinities: not readable here", ""});
    } else if (c.irqsOnCpu.empty() && !c.defaultIrqAffinityHasCpu) {
        out->push_back({Weight::kGood, Format("no device interrupt may come on CPU %d", f.cpu), ""});
    } else {
        std::string list;
        // At most six interrupts are named; the rest are counted, for example "... and 3 more".
        for (std::size_t i = 0; i < c.irqsOnCpu.size() && i < 6; ++i) list += (i ? ", " : "") + c.irqsOnCpu[i];
        if (c.irqsOnCpu.size() > 6) list += Format(" and %zu more", c.irqsOnCpu.size() - 6);
        std::string what = Format("device interrupts may come on CPU %d", f.cpu);
        if (!list.empty()) what += ": " + list;
        if (c.defaultIrqAffinityHasCpu) what += "; new ones too (default_smp_affinity)";
        out->push_back({Weight::kAdvice, what,
                        Doc("set every IRQ's smp_affinity_list and default_smp_affinity to the other CPUs "
                            "(root), stop irqbalance",
                            kKernelDoc)});
    }
    if (c.governor.empty()) {
        out->push_back({Weight::kNote, Format("CPU %d shows no frequency governor (fixed, or set by the host)", f.cpu),
                        ""});
    } else if (c.governor == "performance") {
        out->push_back({Weight::kGood, Format("CPU %d runs the performance governor", f.cpu), ""});
    } else {
        out->push_back({Weight::kAdvice, Format("CPU %d runs the %s governor: its clock drops when idle", f.cpu,
                                                c.governor.c_str()),
                        Doc("cpupower frequency-set -g performance (root)", kKernelDoc)});
    }
    std::string others;
    // The sibling list includes the CPU itself, so it is skipped; an empty remainder means no SMT
    // sibling.
    for (int s : c.siblings)
        if (s != f.cpu) others += (others.empty() ? "" : ",") + std::to_string(s);
    if (others.empty()) {
        out->push_back({Weight::kGood, Format("CPU %d has its core to itself", f.cpu), ""});
    } else {
        out->push_back({Weight::kAdvice, Format("CPU %d shares its core with CPU %s (SMT)", f.cpu, others.c_str()),
                        Doc(Format("isolate CPU %s as well and keep it idle, or turn SMT off", others.c_str()),
                            kKernelDoc)});
    }
}

// A latency that counts against the machine, with the other real-time
// threads that could have taken the CPU from the task: another instance of
// the loop, a second check, a test program, would each explain it.
void AgainstOnLatency(const Facts& f, std::string what, bool* threadsNamed, std::vector<Finding>* out) {
    std::string todo = "act on the advice above, then measure again";
    if (!f.otherRealtimeThreads.empty() && !*threadsNamed) {
        *threadsNamed = true;
        const auto& threads = f.otherRealtimeThreads;
        std::string list;
        for (std::size_t i = 0; i < threads.size() && i < 6; ++i) list += (i ? ", " : "") + threads[i];
        if (threads.size() > 6) list += Format(" and %zu more", threads.size() - 6);
        what += Format("; real-time threads of other processes may run on CPU %d: ", f.threadsCpu) + list;
        todo = Format("end them or keep them off CPU %d, then measure again", f.threadsCpu);
    }
    out->push_back({Weight::kAgainst, what, Doc(todo, kCheckDoc)});
}

void Measurement(const Facts& f, std::vector<Finding>* out) {
    // Without a valid measurement the machine cannot be judged fit, so this counts against it.
    if (!f.measured || !f.releases.valid) {
        out->push_back({Weight::kAgainst, "the release latency could not be measured",
                        Doc("run halvik-check again; see what it printed", kCheckDoc)});
        return;
    }
    bool threadsNamed = false;
    // With the default 1250 us period and a share of 0.5, the limit is 625 us. A worst release of
    // 700 us is 56% of the period and counts against the machine.
    const double limit = kWorstReleaseShareOfPeriod * f.periodUs;
    const double share = 100.0 * f.releases.max / f.periodUs;
    if (f.releases.max >= limit) {
        AgainstOnLatency(f,
                         Format("worst release latency %.0f us is %.0f%% of the %.0f us period (at most %.0f%% "
                                "leaves the cycle its time)",
                                f.releases.max, share, f.periodUs, 100.0 * kWorstReleaseShareOfPeriod),
                         &threadsNamed, out);
    } else {
        out->push_back({Weight::kGood, Format("worst release latency %.0f us, %.0f%% of the %.0f us period",
                                              f.releases.max, share, f.periodUs), ""});
    }
    // Any skipped tick counts against the machine, even when the worst latency stayed within the
    // limit.
    if (f.overruns > 0) {
        AgainstOnLatency(f, Format("%d ticks were skipped: the task had not yet run for the tick before", f.overruns),
                         &threadsNamed, out);
    }
}

}  // namespace

std::vector<Finding> Assess(const Facts& facts) {
    std::vector<Finding> findings;
    Kernel(facts, &findings);
    Privileges(facts, &findings);
    Cpu(facts, &findings);
    Measurement(facts, &findings);
    return findings;
}

// Notes and advice never make a machine unfit. An empty list is fit.
bool Fit(const std::vector<Finding>& findings) {
    for (const Finding& f : findings)
        if (f.weight == Weight::kAgainst) return false;
    return true;
}

}  // namespace halvik::check
