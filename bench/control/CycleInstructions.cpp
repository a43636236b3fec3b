// Instructions per cycle of the sample loop's computation, counted by
// callgrind, which repeats exactly on a noisy machine where times do not:
//
//   valgrind --tool=callgrind --callgrind-out-file=cycle.out
//       --collect-atstart=no --toggle-collect='*RunEstimatePose*'
//       --toggle-collect='*RunBalanceLaw*' --toggle-collect='*RunMotorCommand*'
//       ./bench/control/control_cycle_instructions
// (one command line)
//   callgrind_annotate --inclusive=yes cycle.out | grep Run
//
// Each Run* function runs its piece kCycles times; its inclusive count over
// kCycles is the instructions per cycle (the loop around it adds a handful).
#include <cstdio>

#include "bench/control/ControlBenchRig.h"

namespace {

constexpr int kCycles = 10000;

using halvik::bench::ControlRig;

__attribute__((noinline)) void RunEstimatePose(ControlRig& rig) {
    for (int i = 0; i < kCycles; ++i) {
        rig.NextFrame();
        rig.loop.EstimatePose(rig.state);
    }
}

__attribute__((noinline)) void RunBalanceLaw(ControlRig& rig) {
    for (int i = 0; i < kCycles; ++i) {
        rig.loop.phi = 0.0001 * (i % 100);
        rig.loop.BalanceLaw(rig.state);
    }
}

__attribute__((noinline)) void RunMotorCommand(ControlRig& rig) {
    for (int i = 0; i < kCycles; ++i) {
        rig.HoldTrajectory();
        rig.loop.MotorCommand(rig.state);
    }
}

}  // namespace

int main() {
    ControlRig rig;
    rig.loop.aCmd = 3.0;
    RunEstimatePose(rig);
    RunBalanceLaw(rig);
    RunMotorCommand(rig);
    std::printf("%d cycles of each piece; aCmd %f, motorVolts %f\n", kCycles, rig.loop.aCmd, rig.loop.motorVolts);
    return 0;
}
