// The kernel's preemption model, from what a kernel reports: each case a
// tree of its own files and a version string.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "framework/platform/Kernel.h"

namespace {

namespace fs = std::filesystem;
using platform::Preemption;

TEST(KernelPreemption, ReadFromWhatTheKernelReports) {
    // Each case lays out its files under a fresh root, gives the version string, and states the
    // model and privilege flag it expects.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* version;
        Preemption model;
        bool needsPrivilege;
    };
    // Dynamic kernels leave the model to debugfs or the command line, so several cases share this
    // version string.
    const char* dynamic = "#1 SMP PREEMPT_DYNAMIC Debian 6.12.1";
    // A sysfs 0 falls through to the version, PREEMPT_RT counts only as a whole word, and a
    // dynamic kernel with neither debugfs nor a preempt= option gives kUnknown with needsPrivilege
    // set.
    const Case cases[] = {
        {"sysfs says realtime", {{"sys/kernel/realtime", "1\n"}}, "#1 SMP PREEMPT_DYNAMIC", Preemption::kRealtime, false},
        {"sysfs says not realtime", {{"sys/kernel/realtime", "0\n"}}, "#1 SMP PREEMPT", Preemption::kFull, false},
        {"version says PREEMPT_RT", {}, "#1 SMP PREEMPT_RT Debian 6.1.0", Preemption::kRealtime, false},
        {"a word that contains it is not it", {}, "#1 SMP NOPREEMPT_RTX", Preemption::kNone, false},
        {"dynamic, debugfs names full", {{"sys/kernel/debug/sched/preempt", "none voluntary (full)\n"}}, dynamic,
         Preemption::kFull, false},
        {"dynamic, debugfs names voluntary", {{"sys/kernel/debug/sched/preempt", "none (voluntary) full\n"}},
         dynamic, Preemption::kVoluntary, false},
        {"dynamic, debugfs names lazy", {{"sys/kernel/debug/sched/preempt", "none voluntary full (lazy)\n"}}, dynamic,
         Preemption::kLazy, false},
        {"dynamic, no debugfs, command line", {{"proc/cmdline", "root=/dev/sda1 preempt=none quiet\n"}}, dynamic,
         Preemption::kNone, false},
        {"dynamic, nothing readable", {{"proc/cmdline", "root=/dev/sda1 quiet\n"}}, dynamic, Preemption::kUnknown,
         true},
        {"a static preemptible kernel", {}, "#1 SMP PREEMPT Tue Jan 2", Preemption::kFull, false},
        {"a server kernel", {}, "#1 SMP Tue Jan 2", Preemption::kNone, false},
    };
    // The process id in the name keeps concurrent runs from sharing a tree.
    const fs::path base = fs::temp_directory_path() / ("kernel-test-" + std::to_string(::getpid()));
    int n = 0;
    for (const Case& c : cases) {
        // A numbered root per case keeps one case's files out of another's.
        const fs::path root = base / std::to_string(n++);
        for (const auto& [path, text] : c.files) {
            // The parent directories are created first because std::ofstream does not create them.
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << text;
        }
        // The root must exist even for cases with no files, such as the version-only ones.
        fs::create_directories(root);
        const platform::KernelPreemption k = platform::ReadKernelPreemption(root.string(), c.version);
        EXPECT_EQ(k.model, c.model) << c.name << ": " << platform::PreemptionName(k.model) << " from " << k.source;
        EXPECT_EQ(k.needsPrivilege, c.needsPrivilege) << c.name;
        // Every verdict, kUnknown included, names where it came from.
        EXPECT_FALSE(k.source.empty()) << c.name;
    }
    fs::remove_all(base);
}

}  // namespace
