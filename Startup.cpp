#include "Startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Globals.h"
#include "control/SampleLoopTask.h"
#include "framework/ExternalInterrupt.h"
#include "framework/FatalExit.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"
#include "io/IoHardware.h"
#include "net/MatlabNet.h"
#include "net/PeerFilter.h"
#include "net/VisionNet.h"

namespace {

// Input scans before any thread starts: the debounce needs 8 equal scans
// before the debounced inputs follow the real levels.
constexpr int kStartupScans = 20;

constexpr double kSampleRate = 800.0;  // Hz requested
constexpr int kSampleLoopPriority = 60;  // control thread; the loop runs at 59
constexpr int kInterruptPriority = 65;
constexpr int kExternalIrq = 10;  // the digital I/O board's interrupt line
constexpr int kNetPriority = 14;
constexpr unsigned kShutdownDelayMs = 10;  // one loop cycle and more, for its 0 V write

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

// The hosts each link accepts, as ReadLinkPeers found them; any host until
// then.
PeerFilter visionPeers;
PeerFilter streamPeers;

// An invalid setting stops start-up before any board is touched.
void ReadPeerSetting(const char* name, PeerFilter* filter) {
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') return;
    if (const std::string refused = PeerFilter::ParseSetting(name, text, filter); !refused.empty()) {
        std::fprintf(stderr, "%s\n", refused.c_str());
        platform::EndProcess(2);
    }
}

void OnCrash(int signo) {
    if (IoHardware* hw = HW; hw != nullptr) hw->StopMotorFromSignal();
    platform::BusCrashed();
    // SA_RESETHAND gave the signal back its default action, and it is blocked
    // until this returns: raised again, it ends the process then. A fault of
    // an instruction would also come again at the return.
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
    const bool first = platform::ClaimEnd(128 + signo);
    StopMotorForShutdown();
    if (!first) platform::WaitForEnd();  // another end came first and ends the process
    platform::delay(kShutdownDelayMs);
    platform::FinishEnd();
}

}  // namespace

void ReadLinkPeers(bool labBuild) {
    if (!labBuild) visionPeers = PeerFilter::Loopback();
    ReadPeerSetting("HALVIK_VISION_PEER", &visionPeers);
    ReadPeerSetting("HALVIK_STREAM_PEERS", &streamPeers);
    if (visionPeers.AllowsAny()) {
        const char* setting = std::getenv("HALVIK_VISION_PEER");
        const bool set = setting != nullptr && setting[0] != '\0';
        std::fprintf(stderr,
                     "halvik: HALVIK_VISION_PEER %s: any host on the network can connect to port %d and "
                     "drive the motor. Name the vision computer's address in it, e.g. "
                     "HALVIK_VISION_PEER=192.168.1.20\n",
                     set ? "allows every host" : "is not set", VisionNet::kPort);
    }
}

void StartUp() {
    MNET = new MatlabNet;
    VNET = new VisionNet;
    MNET->SetPeers(streamPeers);
    VNET->SetPeers(visionPeers);

    HW = new IoHardware;
    HW->Init();
    // A failure of the task framework ends the process from one of its
    // threads, which may leave the loop stopped with the motor driven: it runs
    // the facade's stop, which cannot end the process itself. Whatever ends
    // the process through exit() - a quit, a signal, a fatal stop of the loop,
    // the facade or the framework - runs the shutdown's motor stop once more
    // on the way out, whichever stop it began with.
    SetFatalStop([] { HW->StopMotor(); });
    std::atexit(StopMotorForShutdown);
    for (int i = 0; i < kStartupScans; ++i) {
        HW->ProcessInput();
    }

    ExtInt = new ExternalInterrupt;
    ExtInt->SetLatchClear([] { HW->ClearExternalInterrupt(); });
    ExtInt->Init("External Interrupt", kInterruptPriority, kExternalIrq);
    // Enabled first, then cleared: a request latched before start-up must not
    // reach the handler.
    HW->EnableExternalInterrupt();
    HW->ClearExternalInterrupt();

    // The loop's Init binds num and vnum to both links, which therefore exist
    // but are not initialised yet. The loop runs from here on.
    SampleLoop = new SampleLoopTask;
    SampleLoop->Init("SampleLoop", kSampleRate, &ActualSampleRate, kSampleLoopPriority);

    MNET->Init(ActualSampleRate, kNetPriority);
    VNET->Init(ActualSampleRate, kNetPriority);

    // The amplifier starts disabled and the console's flag agrees.
    HW->WriteDigitalBit(IoHardware::MOTOR_ENABLE, 0);
    HW->motorOn = 0;
}

void StopMotorForShutdown() {
    // outputOff first, so that the loop's own writes of MOTOR_CMD are 0 V as
    // well from its next cycle on. At exit the loop may not exist yet.
    if (SampleLoop != nullptr) SampleLoop->outputOff = 1;
    HW->StopMotor();
}

void Shutdown() {
    StopMotorForShutdown();
    platform::delay(kShutdownDelayMs);
}

void ShutdownAfterQuit() {
    const bool first = platform::ClaimEnd(0);
    StopMotorForShutdown();
    if (!first) platform::WaitForEnd();  // a signal or a fatal stop came first
    platform::delay(kShutdownDelayMs);
    platform::FinishEnd();
}

void InstallCrashHandlers() {
    struct sigaction action {};
    action.sa_handler = OnCrash;
    sigemptyset(&action.sa_mask);
    for (int signo : kCrashSignals) sigaddset(&action.sa_mask, signo);
    // On the thread's signal stack: a thread whose own stack is exhausted
    // still runs the stop.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    platform::UseSignalStack();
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
