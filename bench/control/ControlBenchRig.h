// The controller's assembly on a port bus that answers at once: the I/O
// facade initialised on it, the loop with its defaults and the motor enabled, and a
// stream of vision frames that alternate the two markers of an object at rest
// on top of the hand.
#pragma once

#include <cstdint>

#include "control/Controller.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/PortBus.h"
#include "io/IoHardware.h"

namespace halvik::bench {

// Every read returns 0 (encoder counts stable at 0), writes go nowhere.
class InstantBus : public platform::PortBus {
public:
    std::uint8_t in8(std::uint16_t) override { return 0; }
    void out8(std::uint16_t, std::uint8_t) override {}
};

class ControlRig {
public:
    ControlRig();
    ~ControlRig();
    ControlRig(const ControlRig&) = delete;
    ControlRig& operator=(const ControlRig&) = delete;

    // The next frame into vnum: marker 0 and 1 in turn, the object balanced
    // on top of the hand.
    void NextFrame();
    // Keeps the motor's trajectory near 0, so that a long run never reaches
    // the current cut-out.
    void HoldTrajectory();

    InstantBus bus;
    Controller controller;
    IoHardware& hw = controller.hw;
    SampleLoopTask& loop = controller.loop;
    SampleLoopTask::LoopState state;

private:
    unsigned frame_ = 0;
};

}  // namespace halvik::bench
