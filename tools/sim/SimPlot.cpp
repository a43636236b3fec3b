/*
 * Draws halvik-sim's SVG figures: a single run's traces over time, a plain sweep's outcomes
 * against the swept value, and a crossed sweep's figures for each value of its first setting. Each
 * function fills plot::Series with x and y points, a colour and a draw style. It groups them into
 * labelled panels and passes a title, the x-axis label and the panels to plot::WritePlot, which
 * writes to out.
 */
#include "tools/sim/SimPlot.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "tools/plot/Plot.h"

namespace halvik::simtool {

using plot::Draw;
using plot::Series;

// Each sample gives one point to theta, phi and current, all against the sample's time.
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
    // The target is a flat two-point line at kTargetTheta, spanning the first to the last sample's
    // time, and it shares theta's panel; with no samples it stays empty.
    if (!run.samples.empty()) {
        target.x = {run.samples.front().t, run.samples.back().t};
        target.y = {lockstep::kTargetTheta, lockstep::kTargetTheta};
    }
    // snprintf cuts a title longer than 159 characters. latencyUs is cast so that it matches %llu.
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
        // Runs that did not balance go into the red series with y 0, so they sit on the axis at
        // their swept value rather than showing a settling time or peak they never reached.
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

void WriteDesignChart(std::ostream& out, lockstep::SweepSetting first, lockstep::SweepSetting second,
                      const std::vector<lockstep::DesignFigures>& design) {
    using Figures = lockstep::DesignFigures;
    // Each figure as a line with a dot at each value: a value without the
    // figure (none balanced) leaves its dot out.
    auto figure = [&](const std::string& colour, auto of) {
        // Each figure becomes a line and a dot series over the same points. A NaN value leaves out
        // its dot and breaks the line there.
        Series line{colour, Draw::Line, {}, {}};
        for (const Figures& f : design) {
            line.x.push_back(f.value);
            line.y.push_back(of(f));
        }
        Series dots = line;
        dots.draw = Draw::Dots;
        return std::vector<Series>{line, dots};
    };
    auto join = [](std::vector<Series> a, const std::vector<Series>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const char* kMedian = "#1f77b4";
    const char* kP90 = "#ff7f0e";
    const bool angle = second == lockstep::SweepSetting::kPhi0;
    const std::string crossName = lockstep::SweepSettingName(second);
    std::vector<plot::Panel> panels{{"balanced [%]", figure("#2ca02c", [](const Figures& f) {
                                       // The share of runs that balanced as a percentage, so 7 of
                                       // 8 gives 87.5. A value with no runs gives NaN instead of
                                       // dividing by zero.
                                       return f.runs == 0 ? NAN : 100.0 * static_cast<double>(f.balanced) /
                                                                      static_cast<double>(f.runs);
                                   })}};
    // A seed cross has no catch region, so this panel is left out.
    if (second != lockstep::SweepSetting::kSeed) {
        std::vector<Series> reach = figure(kMedian, [](const Figures& f) { return f.catchRegion.above; });
        // For an angle, the region runs both ways from the angle nearest 0, so both edges are
        // drawn in the same colour.
        if (angle) reach = join(reach, figure(kMedian, [](const Figures& f) { return f.catchRegion.below; }));
        panels.push_back({(angle ? "catch region [rad] (" : "balances up to (") + crossName + ")", reach});
    }
    panels.push_back({"settled to 1% [s]", join(figure(kMedian, [](const Figures& f) { return f.settleMedian; }),
                                                figure(kP90, [](const Figures& f) { return f.settleP90; }))});
    // The error is kept in rad and drawn in mrad, so 0.0023 is plotted as 2.3.
    panels.push_back({"error after settling [mrad]",
                      join(figure(kMedian, [](const Figures& f) { return f.errorMedian * 1000.0; }),
                           figure(kP90, [](const Figures& f) { return f.errorP90 * 1000.0; }))});
    const std::string name = lockstep::SweepSettingName(first);
    plot::WritePlot(out, {"halvik-sim: " + name + " crossed with " + crossName +
                              " (blue: median, orange: 90th percentile)",
                          name, panels});
}

}  // namespace halvik::simtool
