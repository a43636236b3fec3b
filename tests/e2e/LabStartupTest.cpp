// The lab build on a machine without the boards, as far as it goes: started
// without port privilege it warns about the vision link, says in one line
// that it has no access to the ports, drives nothing and ends with status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "framework/platform/Kernel.h"
#include "framework/platform/Platform.h"
#include "tests/support/RunCommand.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

Outcome RunShell(const std::string& command) {
    const halvik::test::CommandOutcome run = halvik::test::RunCommand(command + " 2>&1");
    return {run.status, run.output};
}

int LinesWith(const std::string& text, const std::string& word) {
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        if (line.find(word) != std::string::npos) ++n;
    return n;
}

// The warning about the vision link speaks whenever every host may connect:
// with no setting, and with a setting that spans every address.
TEST(LabBuildStartup, WithoutPortPrivilegeWarnsDrivesNothingAndEndsWith2) {
    struct Case {
        const char* visionPeer;  // nullptr: not set
        const char* warning;     // nullptr: none
    };
    const Case cases[] = {
        {nullptr, "HALVIK_VISION_PEER is not set: any host on the network can connect to port 3490"},
        {"0.0.0.0/0", "HALVIK_VISION_PEER allows every host: any host on the network can connect to port 3490"},
        {"192.168.1.20,0.0.0.0/0", "HALVIK_VISION_PEER allows every host: any host on the network can connect"},
        {"192.168.1.20", nullptr},
    };
    // The degraded line, when this machine gives cause for it.
    const bool degraded = !platform::TopFifoPriorityGranted() ||
                          platform::ReadKernelPreemption().model != platform::Preemption::kRealtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.visionPeer == nullptr ? "not set" : c.visionPeer);
        // Root keeps every privilege but port I/O: CAP_SYS_RAWIO leaves the
        // bounding set, so the program cannot have it.
        std::string start = "env -u HALVIK_VISION_PEER -u HALVIK_STREAM_PEERS -u HALVIK_RT_CPU ";
        if (c.visionPeer != nullptr) start += std::string("HALVIK_VISION_PEER=") + c.visionPeer + " ";
        if (::geteuid() == 0) start = "capsh --drop=cap_sys_rawio -- -c 'exec " + start + HALVIK_LAB_BINARY + "'";
        else start += HALVIK_LAB_BINARY;
        const Outcome run = RunShell(start + " </dev/null");

        EXPECT_EQ(run.status, 2) << run.out;
        if (c.warning != nullptr) {
            EXPECT_EQ(LinesWith(run.out, c.warning), 1) << run.out;
        }
        EXPECT_EQ(LinesWith(run.out, "I/O ports"), 1) << run.out;
        EXPECT_EQ(LinesWith(run.out, "no access to the I/O ports"), 1) << run.out;
        // Nothing came up: no board's set-up, no console, no link.
        EXPECT_EQ(run.out.find("Error:"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Halvik =?"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Net"), std::string::npos) << run.out;
        EXPECT_EQ(LinesWith(run.out, "halvik-check"), degraded ? 1 : 0) << run.out;
        std::istringstream lines(run.out);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) ++count;
        EXPECT_EQ(count, (degraded ? 1 : 0) + (c.warning != nullptr ? 1 : 0) + 1)
            << "one line each, nothing more:\n" << run.out;
    }
}

}  // namespace
