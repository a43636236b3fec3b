#include "bench/control/ControlBenchRig.h"

namespace platform {
// The benchmarks install their own bus; ThreadCtl is never called.
int BringUpPortBus() { return 0; }
}  // namespace platform

namespace halvik::bench {

namespace {
// The object balanced on top: its centre at the hand's camera x, 80.09 mm,
// the markers 5 mm either side of it.
constexpr double kMarker0X = 85.09;
constexpr double kMarker1X = 75.09;
}  // namespace

ControlRig::ControlRig() {
    platform::InstallPortBus(&bus);
    controller.Assemble();
    loop.period = 0.00125;
    loop.marker0X = kMarker0X;
    loop.marker1X = kMarker1X;
    hw.motorOn = 1;
}

ControlRig::~ControlRig() { platform::InstallPortBus(nullptr); }

void ControlRig::NextFrame() {
    ++frame_;
    const bool marker1 = (frame_ & 1) != 0;
    vnum[0] = marker1 ? 1.0 : 0.0;
    vnum[1] = marker1 ? kMarker1X : kMarker0X;
    vnum[2] = 230.0;
}

void ControlRig::HoldTrajectory() {
    state.prevPCmd = 0.0;
    state.prevVCmd = 0.0;
}

}  // namespace halvik::bench
