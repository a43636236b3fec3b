#include "tools/sim/SimPlot.h"

#include <cstdio>
#include <string>

#include "tools/plot/Plot.h"

namespace halvik::simtool {

using plot::Draw;
using plot::Series;

void WriteRunPlot(std::ostream& out, const lockstep::Scenario& scenario, const lockstep::RunResult& run) {
    Series theta{"#1f77b4", Draw::Line, {}, {}};
    Series target{"#999", Draw::Line, {}, {}};
    Series phi{"#d62728", Draw::Line, {}, {}};
    Series current{"#2ca02c", Draw::Line, {}, {}};
    for (const lockstep::Sample& s : run.samples) {
        theta.x.push_back(s.t);
        theta.y.push_back(s.theta);
        phi.x.push_back(s.t);
        phi.y.push_back(s.phi);
        current.x.push_back(s.t);
        current.y.push_back(s.current);
    }
    if (!run.samples.empty()) {
        target.x = {run.samples.front().t, run.samples.back().t};
        target.y = {lockstep::kTargetTheta, lockstep::kTargetTheta};
    }
    char title[160];
    std::snprintf(title, sizeof title, "halvik-sim: phi0 %g rad, camera noise %g mm, latency %llu us, seed %u",
                  scenario.phi0, scenario.noiseMm, static_cast<unsigned long long>(scenario.latencyUs), scenario.seed);
    plot::WritePlot(out, {title,
                          "time since the motor was enabled [s]",
                          {{"theta [rad]", {target, theta}}, {"phi [rad]", {phi}}, {"current [A]", {current}}}});
}

void WriteSweepPlot(std::ostream& out, const lockstep::SweepSpec& spec, const std::vector<lockstep::SweepPoint>& points) {
    Series settle{"#1f77b4", Draw::Dots, {}, {}};
    Series peak{"#2ca02c", Draw::Dots, {}, {}};
    Series failedSettle{"#d62728", Draw::Dots, {}, {}};
    Series failedPeak{"#d62728", Draw::Dots, {}, {}};
    for (const lockstep::SweepPoint& p : points) {
        const bool ok = p.summary.Balanced();
        (ok ? settle : failedSettle).x.push_back(p.value);
        (ok ? settle : failedSettle).y.push_back(ok ? p.summary.settle1Percent : 0.0);
        (ok ? peak : failedPeak).x.push_back(p.value);
        (ok ? peak : failedPeak).y.push_back(ok ? p.summary.peakCurrent : 0.0);
    }
    const std::string name = lockstep::SweepSettingName(spec.setting);
    plot::WritePlot(out, {"halvik-sim: sweep of " + name + " (red: not balanced)",
                          name,
                          {{"settled to 1% [s]", {settle, failedSettle}}, {"peak current [A]", {peak, failedPeak}}}});
}

}  // namespace halvik::simtool
