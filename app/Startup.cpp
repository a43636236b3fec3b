#include "app/Startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "control/BalanceLaw.h"
#include "control/Controller.h"
#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "control/SampleRate.h"
#include "framework/ExternalInterrupt.h"
#include "framework/FatalExit.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"
#include "framework/platform/SettingNumbers.h"
#include "io/IoHardware.h"
#include "net/MatlabNet.h"
#include "net/PeerFilter.h"
#include "net/VisionNet.h"

namespace {

// Input scans before any thread starts: the debounce needs 8 equal scans
// before the debounced inputs follow the real levels.
constexpr int kStartupScans = 20;

constexpr int kSampleLoopPriority = 60;  // control thread; the loop runs at 59
constexpr int kInterruptPriority = 65;
constexpr int kExternalIrq = 10;  // the digital I/O board's interrupt line
constexpr int kNetPriority = 14;
constexpr unsigned kShutdownDelayMs = 10;  // one loop cycle and more, for its 0 V write

// The hosts each link accepts, as ReadLinkPeers found them; any host until
// then.
PeerFilter visionPeers;
PeerFilter streamPeers;

// The flight recorder's file and the seconds it keeps, as ReadRecorderSettings
// found them; "" for no recorder.
std::string boxPath;
double boxSeconds = 10.0;
bool labBuildSettings = false;

// The law ReadLawSetting made; never deleted: the loop asks it to the end.
BalanceLaw* chosenLaw = nullptr;

// An invalid setting stops start-up before any board is touched.
void ReadPeerSetting(const char* name, PeerFilter* filter) {
    const char* text = std::getenv(name);
    if (text == nullptr || text[0] == '\0') return;
    if (const std::string refused = PeerFilter::ParseSetting(name, text, filter); !refused.empty()) {
        std::fprintf(stderr, "%s\n", refused.c_str());
        platform::EndProcess(2);
    }
}

}  // namespace

ExternalInterrupt* ExtInt = nullptr;
double ActualSampleRate = 0.0;

void ReadLinkPeers(bool labBuild) {
    labBuildSettings = labBuild;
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

void ReadRecorderSettings() {
    boxPath = "halvik.blackbox";
    if (const char* file = std::getenv("HALVIK_BLACKBOX"); file != nullptr && file[0] != '\0') {
        boxPath = std::string(file) == "off" ? "" : file;
    }
    const char* text = std::getenv("HALVIK_BLACKBOX_SECONDS");
    if (text == nullptr || text[0] == '\0') return;
    double seconds = 0.0;
    if (!platform::ParseDecimal(text, 0.1, 600.0, &seconds)) {
        std::fprintf(stderr,
                     "halvik: HALVIK_BLACKBOX_SECONDS=\"%s\" is not valid: expected the seconds the flight recorder "
                     "keeps, from 0.1 to 600\n",
                     text);
        platform::EndProcess(2);
    }
    boxSeconds = seconds;
}

void ReadLawSetting() {
    const char* text = std::getenv("HALVIK_LAW");
    if (text == nullptr || text[0] == '\0') return;
    std::string why;
    std::unique_ptr<BalanceLaw> law = MakeLaw(text, &why);
    if (law == nullptr) {
        std::string shown = text;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        std::fprintf(stderr, "halvik: HALVIK_LAW=\"%s\" is not valid: %s\n", shown.c_str(), why.c_str());
        platform::EndProcess(2);
    }
    std::printf("balance law %s; it reads %s\n", law->Text().c_str(), ReadsText(law->Reads()).c_str());
    chosenLaw = law.release();
}

void StartUp() {
    // Never deleted: the controller lives as long as the process.
    auto* controller = new Controller;
    controller->mnet.SetPeers(streamPeers);
    controller->vnet.SetPeers(visionPeers);
    controller->Assemble();
    if (chosenLaw != nullptr) controller->loop.law = chosenLaw;
    // A failure of the task framework ends the process from one of its
    // threads, which may leave the loop stopped with the motor driven: it runs
    // the facade's stop, which cannot end the process itself. Whatever ends
    // the process through exit() - a quit, a signal, a fatal stop of the loop,
    // the facade or the framework - runs the shutdown's motor stop once more
    // on the way out, whichever stop it began with.
    SetFatalStop([] { HW->StopMotor(); });
    std::atexit(StopMotorForShutdown);
    for (int i = 0; i < kStartupScans; ++i) {
        controller->hw.ProcessInput();
    }

    ExtInt = new ExternalInterrupt;
    ExtInt->SetLatchClear([] { HW->ClearExternalInterrupt(); });
    ExtInt->Init("External Interrupt", kInterruptPriority, kExternalIrq);
    // Enabled first, then cleared: a request latched before start-up must not
    // reach the handler.
    controller->hw.EnableExternalInterrupt();
    controller->hw.ClearExternalInterrupt();

    // The loop runs from its Init on; the links, bound to its signals by the
    // assembly, are initialised after it.
    // The recorder is armed before the loop's first cycle. A file that cannot
    // be made leaves the program running without it, and says so.
    if (!boxPath.empty()) {
        std::string error;
        const std::string settings = labBuildSettings ? "lab build (real ports)" : "simulated rig";
        if (!controller->Record(boxPath, boxSeconds, settings, &error)) {
            std::fprintf(stderr, "halvik: the flight recorder is off: %s\n", error.c_str());
        }
    }
    controller->loop.Init("SampleLoop", kSampleRate, &ActualSampleRate, kSampleLoopPriority);
    controller->recorder.NoteLoop(controller->loop);

    controller->mnet.Init(ActualSampleRate, kNetPriority);
    controller->vnet.Init(ActualSampleRate, kNetPriority);

    // The amplifier starts disabled and the console's flag agrees.
    controller->hw.SwitchMotor(false);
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

// The motor safe first, then the wait for the loop's next write of 0 V.
void ShutdownAndEnd(int status, int signo) {
    platform::BeginEnd(status, StopMotorForShutdown);
    if (signo != 0) platform::NoteEndSignal(signo);
    platform::delay(kShutdownDelayMs);
    platform::FinishEnd();
}

void ShutdownAfterQuit() { ShutdownAndEnd(0); }
