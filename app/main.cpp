// Halvik: start-up, the operator console on the main thread, shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/Signals.h"
#include "app/Startup.h"
#include "console/userInterface.h"
#include "framework/platform/Kernel.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"

namespace {
// The lab build drives the real ports; the default build, the simulated rig.
#ifdef HALVIK_LAB_BUILD
constexpr bool kLabBuild = true;
#else
constexpr bool kLabBuild = false;
#endif

// On the rig the loop's timing is the experiment's: one line when this
// machine cannot keep it as it should, naming the program that tells why.
void WarnIfDegraded() {
    const bool fifo = platform::TopFifoPriorityGranted();
    const bool realtimeKernel = platform::ReadKernelPreemption().model == platform::Preemption::kRealtime;
    if (fifo && realtimeKernel) return;
    std::fprintf(stderr, "halvik: the loop runs degraded (%s%s%s); halvik-check tells what to change\n",
                 fifo ? "" : "no FIFO priority 99", !fifo && !realtimeKernel ? ", " : "",
                 realtimeKernel ? "" : "not a PREEMPT_RT kernel");
}

// A standard descriptor the caller left closed (`halvik >&-`) would be the
// next file the program opens - the rig's trace, a socket - and the console
// would write into it: each one missing is opened on /dev/null. False when
// one cannot be.
bool OpenMissingStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open, so the lowest free descriptor is this one.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

}  // namespace

int main() {
    // Before any file or socket is opened; nothing of the program exists yet,
    // and there may be nowhere to say why.
    if (!OpenMissingStandardDescriptors()) return 2;

    // Every report and every question is visible at once, also when standard
    // output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    // Before ThreadCtl: bringing up the simulated rig already starts threads,
    // and every thread must inherit the blocked shutdown signals, or a signal
    // delivered to it would end the process with the motor still driven.
    BlockShutdownSignals(kLabBuild);
    InstallCrashHandlers();
    IgnoreStopKeys();

    // Who may connect is settled before any board is touched.
    ReadLinkPeers(kLabBuild);
    ReadRecorderSettings();
    ReadLawSetting();
    if (kLabBuild) WarnIfDegraded();

    // I/O privilege before any object is made: every port access and the
    // interrupt attachment rely on it. Without it (the lab build without
    // port access, which the bus reports in one line) nothing is driven.
    if (platform::ThreadCtl(platform::NTO_TCTL_IO, 0) == -1) platform::EndProcess(2);

    StartUp();
    StartShutdownSignalThread();
    ui();
    ShutdownAfterQuit();
}
