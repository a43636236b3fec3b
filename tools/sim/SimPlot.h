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
// A crossed sweep's design chart: against the first setting's value, the
// share of its runs that balanced, the catch region along the second
// setting (not for seeds), and the median and 90th percentile of the
// settling time and of the error after settling.
void WriteDesignChart(std::ostream& out, lockstep::SweepSetting first, lockstep::SweepSetting second,
                      const std::vector<lockstep::DesignFigures>& design);

}  // namespace halvik::simtool
