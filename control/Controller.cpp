#include "control/Controller.h"

#include "control/Globals.h"

namespace {
constexpr double kNominalRate = 800.0;  // Hz, the loop's tick
}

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
    if (!recorder.Open(path, seconds, kNominalRate, settings, error, copier)) return false;
    recorder.Arm(loop);
    return true;
}
