// Halvik: start-up, the operator console on the main thread, shutdown.
#include <cstdio>

#include "Startup.h"
#include "console/userInterface.h"
#include "framework/platform/Platform.h"

namespace {
// The lab build drives the real ports; the default build, the simulated rig.
#ifdef HALVIK_LAB_BUILD
constexpr bool kLabBuild = true;
#else
constexpr bool kLabBuild = false;
#endif
}  // namespace

int main() {
    // Every report and every question is visible at once, also when standard
    // output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    // Before ThreadCtl: bringing up the simulated rig already starts threads,
    // and every thread must inherit the blocked shutdown signals, or a signal
    // delivered to it would end the process with the motor still driven.
    BlockShutdownSignals(kLabBuild);
    InstallCrashHandlers();
    IgnoreStopKeys();

    // I/O privilege before any object is made: every port access and the
    // interrupt attachment rely on it. Its result is not examined.
    platform::ThreadCtl(platform::NTO_TCTL_IO, 0);

    ReadLinkPeers(kLabBuild);
    StartUp();
    StartShutdownSignalThread();
    ui();
    ShutdownAfterQuit();
}
