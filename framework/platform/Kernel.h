// What the running kernel reports of its preemption model: whether a
// high-priority thread's wake-up can preempt the kernel wherever it is
// (PREEMPT_RT: bounded latencies), at most points (full), or only at its
// own chosen points (voluntary, none).
#pragma once

#include <string>

namespace platform {

enum class Preemption { kRealtime, kFull, kLazy, kVoluntary, kNone, kUnknown };

struct KernelPreemption {
    Preemption model = Preemption::kUnknown;
    // Where it was read, for the reader of a report.
    std::string source;
    // A PREEMPT_DYNAMIC kernel names its mode in debugfs, which only root
    // may read; true when that was the only place left to look.
    bool needsPrivilege = false;
};

// `root` prefixes every file read (a test gives a tree of its own);
// `version` is the kernel's version string (uname -v).
KernelPreemption ReadKernelPreemption(const std::string& root, const std::string& version);
// This machine's.
KernelPreemption ReadKernelPreemption();

const char* PreemptionName(Preemption model);

}  // namespace platform
