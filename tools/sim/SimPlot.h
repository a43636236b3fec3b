// halvik-sim's plots: a run against time, a sweep against the swept value.
#pragma once

#include <ostream>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/Sweep.h"

namespace halvik::simtool {

// θ with its target, φ and the motor current against time.
void WriteRunPlot(std::ostream& out, const lockstep::Scenario& scenario, const lockstep::RunResult& run);
// The settling time to 1 % and the peak current against the swept value;
// runs that did not balance are marked in red on the x axis.
void WriteSweepPlot(std::ostream& out, const lockstep::SweepSpec& spec, const std::vector<lockstep::SweepPoint>& points);

}  // namespace halvik::simtool
