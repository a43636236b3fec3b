// halvik-sim's plots as SVG: panels stacked over a common x axis, each with
// one or more series of points.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/Sweep.h"

namespace halvik::simtool {

struct Series {
    std::string colour;
    bool markers = false;  // dots at the points instead of a line
    std::vector<double> x;
    std::vector<double> y;  // NaN leaves a point out
};

struct PlotPanel {
    std::string label;  // "theta [rad]"
    std::vector<Series> series;
};

// `marks`: x values drawn as a dashed red line across every panel, with
// `markLabel` above the first panel (the end of a run).
void WritePlot(std::ostream& out, const std::string& title, const std::string& xLabel,
               const std::vector<PlotPanel>& panels, const std::vector<double>& marks = {},
               const std::string& markLabel = "");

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
