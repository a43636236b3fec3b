// The simulated rig as the program's port bus: read the scenario, build the
// rig, install its bus and start what runs on its own.
//
// Runs inside ThreadCtl(NTO_TCTL_IO) at the very start of main, before any
// thread of the program exists.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PortBus.h"
#include "sim/Rig.h"
#include "sim/RigClock.h"
#include "sim/RigSettings.h"

namespace {

sim::Rig* rig = nullptr;
sim::RigClock* rigClock = nullptr;

// The controller's fixed 800 Hz, and the longest gap between two readings of
// the rig's clock that is taken as time the plant lives through: the loop
// reads the rig at least once per period, so a longer gap is a stall of the
// machine.
constexpr std::uint64_t kSamplePeriodNs = 1250000;
constexpr std::uint64_t kMaxGapNs = 2 * kSamplePeriodNs;

// The controller ends with exit(): the trace rows still in the ring go to the
// file then, and the file is closed, so that a failed last write is said.
// The controller's exit status stays the one its end chose.
void FlushTraceAtExit() {
    if (rig == nullptr) return;
    rig->TraceFinalState();
    rig->Trace().Close();
}

// SIGUSR1 from outside the process pulses the external interrupt once. The
// signal is blocked in every thread and taken here with sigwait, so the pulse
// (a bus access) never runs in an asynchronous signal handler.
void WaitForInterruptSignals() {
    platform::UseSignalStack();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0 && signal == SIGUSR1) rig->PulseExternalInterrupt();
    }
}

}  // namespace

namespace platform {

int BringUpPortBus() {
    if (rig != nullptr) return 0;

    // Blocked here, before any thread exists, so that every later thread
    // inherits the mask and only the sigwait thread takes the signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const sim::RigSettingsResult parsed = sim::ParseRigSettings([](const char* name) { return std::getenv(name); });
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "halvik: %s\n", parsed.error.c_str());
        std::exit(2);
    }

    // Created once and never destroyed, like the program's own objects: the
    // loop may still use the bus while exit() runs the static destructors.
    // The machine's clock is kept in a static of its own: the cycle clock
    // reads it only for its start and keeps no reference to it.
    static sim::RigClock* const machineClock = new sim::SystemRigClock;
    sim::RigClock* clock = machineClock;
    if (parsed.settings.clock == sim::RigClockMode::kStallFree)
        clock = new sim::StallFreeRigClock(*machineClock, kSamplePeriodNs, kMaxGapNs);
    else if (parsed.settings.clock == sim::RigClockMode::kCycle)
        clock = new sim::CycleRigClock(kSamplePeriodNs, machineClock->Now());
    rig = new sim::Rig(*clock, parsed.settings, [](int irq) { RaiseInterrupt(irq); });
    rigClock = clock;
    InstallCycleCounter([] { return rigClock->Now(); });
    const std::string traceError = rig->OpenTrace();
    if (!traceError.empty()) {
        std::fprintf(stderr, "halvik: HALVIK_RIG_TRACE=\"%s\" is not valid: expected a file that can be written (%s)\n",
                     parsed.settings.tracePath.c_str(), traceError.c_str());
        std::exit(2);
    }
    std::atexit(FlushTraceAtExit);

    InstallPortBus(&rig->Bus());
    rig->Start();
    std::thread([] {
        platform::pthread_setname_np(platform::pthread_self(), "rig signals");
        WaitForInterruptSignals();
    }).detach();
    return 0;
}

}  // namespace platform
