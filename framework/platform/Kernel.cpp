// The kernel's preemption model, from what the kernel itself reports.
#include "framework/platform/Kernel.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace platform {

namespace {

// The text is assigned before the final check, so a read cut short by a stream error returns false
// with whatever was read.
bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

// Whole-token match on whitespace-split words, so "PREEMPT" matches neither "PREEMPT_DYNAMIC" nor
// "PREEMPT_RT".
bool HasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    std::string w;
    while (words >> w)
        if (w == word) return true;
    return false;
}

// An unknown name returns false and leaves *model as it was.
bool ModeNamed(const std::string& name, Preemption* model) {
    if (name == "full") *model = Preemption::kFull;
    else if (name == "lazy") *model = Preemption::kLazy;
    else if (name == "voluntary") *model = Preemption::kVoluntary;
    else if (name == "none") *model = Preemption::kNone;
    else return false;
    return true;
}

}  // namespace

// The first source that names a model wins, in this order: the sysfs realtime flag, PREEMPT_RT in
// the version, and for dynamic kernels the debugfs mode and then the command line; otherwise the
// bare PREEMPT word. `root` prefixes every path, so "" reads the live system.
KernelPreemption ReadKernelPreemption(const std::string& root, const std::string& version) {
    KernelPreemption k;
    std::string text;
    // A PREEMPT_RT kernel says so in sysfs (since 6.12 also built from the
    // mainline tree) and in its version string.
    if (ReadFile(root + "/sys/kernel/realtime", &text) && text.rfind('1', 0) == 0) {
        // Only text beginning with '1' counts, for example "1\n".
        k.model = Preemption::kRealtime;
        k.source = "/sys/kernel/realtime";
        return k;
    }
    if (HasWord(version, "PREEMPT_RT")) {
        k.model = Preemption::kRealtime;
        k.source = "uname -v";
        return k;
    }
    if (HasWord(version, "PREEMPT_DYNAMIC")) {
        // The mode in force is the one in parentheses: "none voluntary (full)".
        if (ReadFile(root + "/sys/kernel/debug/sched/preempt", &text)) {
            // For "none voluntary (full)", open is 15 and close is 20, so substr(16, 4) gives
            // "full"; if open is npos, close is npos too.
            const auto open = text.find('(');
            const auto close = text.find(')', open);
            if (open != std::string::npos && close != std::string::npos &&
                ModeNamed(text.substr(open + 1, close - open - 1), &k.model)) {
                k.source = "/sys/kernel/debug/sched/preempt";
                return k;
            }
        }
        // The boot's choice, when the command line made one.
        if (ReadFile(root + "/proc/cmdline", &text)) {
            std::istringstream words(text);
            std::string w;
            while (words >> w)
                if (w.rfind("preempt=", 0) == 0 && ModeNamed(w.substr(8), &k.model)) {
                    k.source = "preempt= on the kernel command line";
                    return k;
                }
        }
        // Neither file named a mode; needsPrivilege records that the mode in force could only come
        // from the debugfs file.
        k.model = Preemption::kUnknown;
        k.source = "PREEMPT_DYNAMIC in uname -v";
        k.needsPrivilege = true;
        return k;
    }
    // PREEMPT_VOLUNTARY leaves no mark in the version string.
    const bool full = HasWord(version, "PREEMPT");
    // A voluntary kernel has no mark in the version string, so it reports as kNone here.
    k.model = full ? Preemption::kFull : Preemption::kNone;
    k.source = full ? "uname -v" : "uname -v, no PREEMPT: none or voluntary";
    return k;
}

KernelPreemption ReadKernelPreemption() {
    utsname name{};
    // With no version, only the sysfs flag can report realtime; otherwise the result is kNone.
    if (::uname(&name) != 0) return ReadKernelPreemption("", "");
    return ReadKernelPreemption("", name.version);
}

const char* PreemptionName(Preemption model) {
    switch (model) {
        case Preemption::kRealtime: return "PREEMPT_RT";
        case Preemption::kFull: return "full";
        case Preemption::kLazy: return "lazy";
        case Preemption::kVoluntary: return "voluntary";
        case Preemption::kNone: return "none";
        case Preemption::kUnknown: return "unknown";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

}  // namespace platform
