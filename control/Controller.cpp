/*
 * Publishes one controller's pieces through the global pointers, binds the loop's signals to both
 * links, and arms the flight recorder on the loop; the destructor disarms the recorder first and
 * clears only globals still pointing at these pieces.
 */
#include "control/Controller.h"

#include "control/Globals.h"
#include "control/SampleRate.h"

// The recorder keeps the first bytes of each frame the link receives.
static_assert(VisionNet::kRecvBytes >= blackbox::kFrameBytes);

Controller::~Controller() {
    recorder.Disarm();
    if (HW == &hw) HW = nullptr;
    if (MNET == &mnet) MNET = nullptr;
    if (VNET == &vnet) VNET = nullptr;
    if (SampleLoop == &loop) SampleLoop = nullptr;
}

void Controller::Assemble() {
    HW = &hw;
    MNET = &mnet;
    VNET = &vnet;
    SampleLoop = &loop;
    hw.Init();
    loop.SetDefaults();
    for (int i = 0; i < 4; ++i) mnet.AddSignal(i, &num[i]);
    for (int i = 0; i < 3; ++i) vnet.AddSignal(i, &vnum[i]);
    vnet.BindCamera(&loop.cameraOn);
}

bool Controller::Record(const std::string& path, double seconds, const std::string& settings, std::string* error,
                        bool copier) {
    if (!recorder.Open(path, seconds, kSampleRate, settings, error, copier)) return false;
    // Reached only after Open succeeds; each received frame's first bytes are copied from this
    // buffer, which the static_assert keeps large enough.
    recorder.Arm(loop, vnet.recvBuffer);
    return true;
}
