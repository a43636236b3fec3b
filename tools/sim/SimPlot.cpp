#include "tools/sim/SimPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/scope/SvgPlot.h"

namespace halvik::simtool {

namespace {

using halvik::scope::Axis;
using halvik::scope::NiceAxis;

using halvik::scope::SvgNumber;
using halvik::scope::TickCount;
using halvik::scope::TickLabel;

// The recorder's plot geometry.
constexpr int kWidth = scope::kPlotWidth;
constexpr int kLeft = scope::kPlotLeft;
constexpr int kRight = scope::kPlotRight;
constexpr int kTop = scope::kPlotTop;
constexpr int kPanelHeight = scope::kPanelHeight;
constexpr int kGap = scope::kPanelGap;
constexpr int kBottom = scope::kPlotBottom;
constexpr int kInner = kWidth - kLeft - kRight;

Axis Span(const std::vector<PlotPanel>& panels, bool xAxis, std::size_t only = SIZE_MAX) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t p = 0; p < panels.size(); ++p) {
        if (only != SIZE_MAX && p != only) continue;
        for (const Series& s : panels[p].series)
            for (double v : xAxis ? s.x : s.y)
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
    }
    if (lo > hi) lo = hi = 0.0;
    return NiceAxis(lo, hi);
}

// A long series is drawn as the lowest and highest point of each pixel
// column, in their order.
std::string PathData(const Series& s, const Axis& x, const Axis& y, double top) {
    auto px = [&](double v) { return kLeft + (v - x.lo) / (x.hi - x.lo) * kInner; };
    auto py = [&](double v) { return top + (y.hi - v) / (y.hi - y.lo) * kPanelHeight; };
    std::string d;
    int column = -1;
    std::size_t lowAt = 0;
    std::size_t highAt = 0;
    auto flush = [&] {
        if (column < 0) return;
        for (std::size_t i : {std::min(lowAt, highAt), std::max(lowAt, highAt)}) {
            d += d.empty() ? "M" : " L";
            d += SvgNumber(px(s.x[i])) + "," + SvgNumber(py(s.y[i]));
            if (lowAt == highAt) break;
        }
    };
    for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.y[i])) continue;
        const int c = static_cast<int>(px(s.x[i]));
        if (c != column) {
            flush();
            column = c;
            lowAt = highAt = i;
        } else {
            if (s.y[i] < s.y[lowAt]) lowAt = i;
            if (s.y[i] > s.y[highAt]) highAt = i;
        }
    }
    flush();
    return d;
}

}  // namespace

void WritePlot(std::ostream& out, const std::string& title, const std::string& xLabel,
               const std::vector<PlotPanel>& panels, const std::vector<double>& marks, const std::string& markLabel) {
    const int n = static_cast<int>(panels.size());
    const int height = kTop + n * kPanelHeight + (n - 1) * kGap + kBottom;
    const Axis x = Span(panels, true);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << ' ' << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n"
        << "<text x=\"" << kWidth / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" << title << "</text>\n";
    for (int p = 0; p < n; ++p) {
        const double top = kTop + p * (kPanelHeight + kGap);
        const double bottom = top + kPanelHeight;
        const Axis y = Span(panels, false, static_cast<std::size_t>(p));
        out << "<g class=\"panel\">\n<rect x=\"" << kLeft << "\" y=\"" << SvgNumber(top) << "\" width=\"" << kInner
            << "\" height=\"" << kPanelHeight << "\" fill=\"none\" stroke=\"#000\"/>\n";
        for (int k = 0; k <= TickCount(y); ++k) {
            const double v = y.lo + k * y.step;
            const std::string py = SvgNumber(top + (y.hi - v) / (y.hi - y.lo) * kPanelHeight);
            out << "<line x1=\"" << kLeft << "\" y1=\"" << py << "\" x2=\"" << kLeft + kInner << "\" y2=\"" << py
                << "\" stroke=\"#ddd\"/>\n<text x=\"" << kLeft - 6 << "\" y=\"" << py
                << "\" text-anchor=\"end\" dominant-baseline=\"middle\">" << TickLabel(v, y.step) << "</text>\n";
        }
        for (int k = 0; k <= TickCount(x); ++k) {
            const double v = x.lo + k * x.step;
            const std::string px = SvgNumber(kLeft + (v - x.lo) / (x.hi - x.lo) * kInner);
            out << "<line x1=\"" << px << "\" y1=\"" << SvgNumber(top) << "\" x2=\"" << px << "\" y2=\"" << SvgNumber(bottom)
                << "\" stroke=\"#ddd\"/>\n<text x=\"" << px << "\" y=\"" << SvgNumber(bottom + 16)
                << "\" text-anchor=\"middle\">" << TickLabel(v, x.step) << "</text>\n";
        }
        const double middle = top + kPanelHeight / 2.0;
        out << "<text x=\"20\" y=\"" << SvgNumber(middle) << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 "
            << SvgNumber(middle) << ")\">" << panels[p].label << "</text>\n";
        for (const Series& s : panels[p].series) {
            if (!s.markers) {
                out << "<path fill=\"none\" stroke=\"" << s.colour << "\" stroke-width=\"1\" d=\""
                    << PathData(s, x, y, top) << "\"/>\n";
                continue;
            }
            for (std::size_t i = 0; i < s.x.size(); ++i) {
                if (!std::isfinite(s.y[i])) continue;
                out << "<circle cx=\"" << SvgNumber(kLeft + (s.x[i] - x.lo) / (x.hi - x.lo) * kInner) << "\" cy=\""
                    << SvgNumber(top + (y.hi - s.y[i]) / (y.hi - y.lo) * kPanelHeight) << "\" r=\"3\" fill=\"" << s.colour
                    << "\"/>\n";
            }
        }
        for (double m : marks) {
            const double slack = (x.hi - x.lo) * 1e-9;  // a mark on the axis's end, give or take rounding
            if (!std::isfinite(m) || m < x.lo - slack || m > x.hi + slack) continue;
            const std::string px = SvgNumber(kLeft + (m - x.lo) / (x.hi - x.lo) * kInner);
            out << "<line class=\"mark\" x1=\"" << px << "\" y1=\"" << SvgNumber(top) << "\" x2=\"" << px << "\" y2=\""
                << SvgNumber(bottom) << "\" stroke=\"#d62728\" stroke-dasharray=\"4 3\"/>\n";
            if (p == 0 && !markLabel.empty())
                out << "<text x=\"" << px << "\" y=\"" << SvgNumber(top - 4) << "\" text-anchor=\"end\" fill=\"#d62728\">"
                    << markLabel << "</text>\n";
        }
        if (p == n - 1)
            out << "<text x=\"" << kLeft + kInner / 2 << "\" y=\"" << SvgNumber(bottom + 38) << "\" text-anchor=\"middle\">"
                << xLabel << "</text>\n";
        out << "</g>\n";
    }
    out << "</svg>\n";
}

void WriteRunPlot(std::ostream& out, const lockstep::Scenario& scenario, const lockstep::RunResult& run) {
    Series theta{"#1f77b4", false, {}, {}};
    Series target{"#999", false, {}, {}};
    Series phi{"#d62728", false, {}, {}};
    Series current{"#2ca02c", false, {}, {}};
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
    WritePlot(out, title, "time since the motor was enabled [s]",
              {{"theta [rad]", {target, theta}}, {"phi [rad]", {phi}}, {"current [A]", {current}}});
}

void WriteSweepPlot(std::ostream& out, const lockstep::SweepSpec& spec, const std::vector<lockstep::SweepPoint>& points) {
    Series settle{"#1f77b4", true, {}, {}};
    Series peak{"#2ca02c", true, {}, {}};
    Series failedSettle{"#d62728", true, {}, {}};
    Series failedPeak{"#d62728", true, {}, {}};
    for (const lockstep::SweepPoint& p : points) {
        const bool ok = p.summary.Balanced();
        (ok ? settle : failedSettle).x.push_back(p.value);
        (ok ? settle : failedSettle).y.push_back(ok ? p.summary.settle1Percent : 0.0);
        (ok ? peak : failedPeak).x.push_back(p.value);
        (ok ? peak : failedPeak).y.push_back(ok ? p.summary.peakCurrent : 0.0);
    }
    const std::string name = lockstep::SweepSettingName(spec.setting);
    WritePlot(out, "halvik-sim: sweep of " + name + " (red: not balanced)", name,
              {{"settled to 1% [s]", {settle, failedSettle}}, {"peak current [A]", {peak, failedPeak}}});
}

void WriteDesignChart(std::ostream& out, lockstep::SweepSetting first, lockstep::SweepSetting second,
                      const std::vector<lockstep::DesignFigures>& design) {
    using Figures = lockstep::DesignFigures;
    // Each figure as a line with a dot at each value: a value without the
    // figure (none balanced) leaves its dot out.
    auto figure = [&](const std::string& colour, auto of) {
        Series line{colour, false, {}, {}};
        for (const Figures& f : design) {
            line.x.push_back(f.value);
            line.y.push_back(of(f));
        }
        Series dots = line;
        dots.markers = true;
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
    std::vector<PlotPanel> panels{{"balanced [%]", figure("#2ca02c", [](const Figures& f) {
                                       return f.runs == 0 ? NAN : 100.0 * static_cast<double>(f.balanced) /
                                                                      static_cast<double>(f.runs);
                                   })}};
    if (second != lockstep::SweepSetting::kSeed) {
        std::vector<Series> reach = figure(kMedian, [](const Figures& f) { return f.catchRegion.above; });
        if (angle) reach = join(reach, figure(kMedian, [](const Figures& f) { return f.catchRegion.below; }));
        panels.push_back({(angle ? "catch region [rad] (" : "balances up to (") + crossName + ")", reach});
    }
    panels.push_back({"settled to 1% [s]", join(figure(kMedian, [](const Figures& f) { return f.settleMedian; }),
                                                figure(kP90, [](const Figures& f) { return f.settleP90; }))});
    panels.push_back({"error after settling [mrad]",
                      join(figure(kMedian, [](const Figures& f) { return f.errorMedian * 1000.0; }),
                           figure(kP90, [](const Figures& f) { return f.errorP90 * 1000.0; }))});
    const std::string name = lockstep::SweepSettingName(first);
    WritePlot(out, "halvik-sim: " + name + " crossed with " + crossName + " (blue: median, orange: 90th percentile)",
              name, panels);
}

}  // namespace halvik::simtool
