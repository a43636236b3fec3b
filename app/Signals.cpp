#include "app/Signals.h"

#include <csignal>
#include <thread>

#include "app/Startup.h"
#include "control/Globals.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"
#include "io/IoHardware.h"

namespace {

// Every signal whose default action ends the process and that can be waited
// for: left to its default, it would end the process with the motor enabled
// and driven. The real-time signals count from SIGRTMIN, above those the C
// library keeps for its threads. Not here: SIGKILL (cannot be caught), the
// faults of a thread itself (the crash signals below: delivered to the
// faulting thread, never to a waiting one), SIGPIPE (the links take it) and
// SIGUSR1 (the simulated rig's interrupt pulse).
// SIGUSR1 pulses the simulated rig's interrupt; nothing in the lab build
// takes it, and there it ends the program through the shutdown as well.
bool user1Shutdown = false;

sigset_t ShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    if (user1Shutdown) sigaddset(&set, SIGUSR1);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                      SIGSTKFLT, SIGXCPU, SIGXFSZ}) {
        sigaddset(&set, signo);
    }
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&set, signo);
    return set;
}

// A thread's own fault, abort() or an uncaught exception. The handler runs on
// the crashing thread, which may hold any lock of the program (the facade's,
// the bus's, standard output's): it makes the motor safe with lock-free
// stores and port accesses that wait for no lock, lets the bus record the
// end, and ends the process as the signal would have (a core dump), without
// the exit handlers.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// The handler stays installed while it runs (no SA_RESETHAND, which would
// give the signal its default action for every thread at once): a crash of
// another thread meanwhile waits in ClaimCrash rather than ending the
// process before the motor is safe, and an end under way (a fatal stop's
// report, its exit handlers) waits in its last exit handler.
void OnCrash(int signo) {
    if (platform::ClaimCrash()) {
        platform::BusCrashBegins();
        if (IoHardware* hw = HW; hw != nullptr) hw->StopMotorFromSignal();
        platform::BusCrashed();
        platform::CrashEnd(signo);
        if (IoHardware* hw = HW; hw != nullptr) hw->StopMotorAgainFromSignal();
    }
    // The default action now, for this signal only, and the signal is
    // blocked until this returns: raised again, it ends the process then. A
    // fault of an instruction would also come again at the return.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    raise(signo);
}

// Runs on a thread of its own rather than in a signal handler: the shutdown
// drives the port bus, whose locks an asynchronous handler could find held by
// the very thread it interrupted.
void WaitForShutdownSignal() {
    platform::UseSignalStack();
    platform::pthread_setname_np(platform::pthread_self(), "signals");
    const sigset_t set = ShutdownSignals();
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    ShutdownAndEnd(128 + signo, signo);
}

}  // namespace

void InstallCrashHandlers() {
    struct sigaction action {};
    action.sa_handler = OnCrash;
    sigemptyset(&action.sa_mask);
    for (int signo : kCrashSignals) sigaddset(&action.sa_mask, signo);
    // On the thread's signal stack: a thread whose own stack is exhausted
    // still runs the stop.
    action.sa_flags = SA_ONSTACK;
    platform::UseSignalStack();
    platform::HoldExitForCrashes(action.sa_mask);
    for (int signo : kCrashSignals) sigaction(signo, &action, nullptr);
}

void IgnoreStopKeys() {
    for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) signal(signo, SIG_IGN);
}

void BlockShutdownSignals(bool user1ToShutdown) {
    user1Shutdown = user1ToShutdown;
    const sigset_t set = ShutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartShutdownSignalThread() {
    std::thread(WaitForShutdownSignal).detach();
}
