// Every thread of a running controller carries a name of its own, so that
// ps -L, top -H, a debugger and the crash report tell them apart.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "blackbox/BoxRing.h"
#include "tests/e2e/Checks.h"
#include "tests/e2e/HalvikProcess.h"

namespace halvik::e2e {
namespace {

// Each thread's name (/proc/PID/task/TID/comm), with how many threads carry it.
std::map<std::string, int> NamesOfThreads(pid_t pid) {
    std::map<std::string, int> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) ++names[name];
    }
    ::closedir(tasks);
    return names;
}

// ThreadSanitizer runs a background thread of its own in the program, which
// keeps the program's name.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreadsNamedAsTheProgram = 1;
#else
constexpr int kSanitizerThreadsNamedAsTheProgram = 0;
#endif

class ThreadNames : public TracedScenario {
protected:
    ThreadNames() : TracedScenario("names") {}
};

TEST_F(ThreadNames, EveryRoleOfARunningControllerHasANameOfItsOwn) {
    // The rig's pulser and trace writer, and the recorder's copier, run
    // only when asked for.
    const std::string box = TempPath("names") + ".blackbox";
    // Gone with the test whatever its end, with the ring a killed run
    // leaves (the process is killed first: it was started after this).
    struct RemovedBox {
        const std::string& path;
        ~RemovedBox() {
            std::string note;
            blackbox::CompleteBox(path, &note);
            std::remove(path.c_str());
        }
    } removed{box};
    HalvikProcess halvik(Env({{"HALVIK_RIG_EXTINT_MS", "500"}, {"HALVIK_BLACKBOX", box}}));
    ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
    const std::map<std::string, std::string> roles = {
        {"halvik", "the console (the main thread keeps the program's name)"},
        {"SampleLoop ctl", "the loop's control thread"},
        {"SampleLoop body", "the loop's body"},
        {"irq10 External", "the external interrupt's thread"},
        {"MatlabNet Task", "the stream link"},
        {"VisionNet Task", "the vision link"},
        {"signals", "the shutdown signals' thread"},
        {"rig vision", "the simulated vision computer"},
        {"rig signals", "the rig's interrupt signals"},
        {"rig pulser", "the rig's interrupt pulser"},
        {"rig trace", "the rig's trace writer"},
        {"box copy", "the flight recorder's copier"},
    };
    const std::map<std::string, int> names = NamesOfThreads(halvik.Pid());
    std::string seen;
    for (const auto& [name, count] : names) seen += "\n  " + name + " x" + std::to_string(count);
    for (const auto& [name, role] : roles) {
        const auto found = names.find(name);
        ASSERT_NE(found, names.end()) << role << " (\"" << name << "\") is missing; threads:" << seen;
        const int expected = name == "halvik" ? 1 + kSanitizerThreadsNamedAsTheProgram : 1;
        EXPECT_EQ(found->second, expected) << role << " (\"" << name << "\") shares its name; threads:" << seen;
    }
    EXPECT_GE(names.size(), roles.size()) << seen;
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
}

}  // namespace
}  // namespace halvik::e2e
