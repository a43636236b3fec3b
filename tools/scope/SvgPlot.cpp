#include "tools/scope/SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace halvik::scope {
namespace {

constexpr int kPlotInnerWidth = kPlotWidth - kPlotLeft - kPlotRight;
constexpr int kPlotHeight = kPlotTop + kSignals * kPanelHeight + (kSignals - 1) * kPanelGap + kPlotBottom;
constexpr int kTargetTicks = 5;
constexpr const char* kTraceColour[kSignals] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};

double NiceStep(double span) {
    const double magnitude = std::pow(10.0, std::floor(std::log10(span)));
    const double f = span / magnitude;
    const double nice = f < 1.5 ? 1.0 : f < 3.0 ? 2.0 : f < 7.0 ? 5.0 : 10.0;
    return nice * magnitude;
}

std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

std::string TickLabel(double v, double step) {
    if (std::fabs(v) < step * 1e-9) {
        v = 0.0;  // no "-0" or "1e-17" where the axis crosses zero
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Intervals between lo and hi; counted rather than stepped to, so that a step
// lost in rounding cannot keep the loop from its end.
int TickCount(const Axis& a) { return static_cast<int>(std::lround((a.hi - a.lo) / a.step)); }

struct Panel {
    double top;     // y of the panel's upper edge
    Axis value;
    Axis time;

    double X(double t) const { return kPlotLeft + (t - time.lo) / (time.hi - time.lo) * kPlotInnerWidth; }
    double Y(double v) const { return top + (value.hi - v) / (value.hi - value.lo) * kPanelHeight; }
};

// The trace of signal `s` as path data: one point per record, or the minimum
// and maximum of each pixel column when there are more records than that.
std::string TracePath(const std::vector<Record>& records, int s, const Panel& p) {
    std::string d;
    bool open = false;
    auto point = [&](double t, double v) {
        if (!std::isfinite(v)) {
            open = false;
            return;
        }
        d += open ? " L" : (d.empty() ? "M" : " M");
        d += Num(p.X(t)) + "," + Num(p.Y(v));
        open = true;
    };
    const std::size_t n = records.size();
    if (n <= 2 * static_cast<std::size_t>(kPlotInnerWidth)) {
        for (std::size_t i = 0; i < n; ++i) {
            point(static_cast<double>(i) / kStreamRate, records[i][s]);
        }
        return d;
    }
    for (int column = 0; column < kPlotInnerWidth; ++column) {
        const std::size_t begin = n * column / kPlotInnerWidth;
        const std::size_t end = n * (column + 1) / kPlotInnerWidth;
        std::size_t lowAt = end;
        std::size_t highAt = end;
        for (std::size_t i = begin; i < end; ++i) {
            const double v = records[i][s];
            if (!std::isfinite(v)) continue;
            if (lowAt == end || v < records[lowAt][s]) lowAt = i;
            if (highAt == end || v > records[highAt][s]) highAt = i;
        }
        if (lowAt == end) {
            open = false;  // nothing drawable in this column
            continue;
        }
        const std::size_t first = std::min(lowAt, highAt);
        const std::size_t second = std::max(lowAt, highAt);
        point(static_cast<double>(first) / kStreamRate, records[first][s]);
        if (second != first) point(static_cast<double>(second) / kStreamRate, records[second][s]);
    }
    return d;
}

void WritePanel(std::ostream& out, const std::vector<Record>& records, int s, const Panel& p, bool last) {
    const SignalInfo& info = kSignalInfo[s];
    const double bottom = p.top + kPanelHeight;
    const double right = kPlotLeft + kPlotInnerWidth;
    out << "<g class=\"panel\" id=\"panel-" << info.name << "\">\n";
    out << "<rect x=\"" << kPlotLeft << "\" y=\"" << Num(p.top) << "\" width=\"" << kPlotInnerWidth
        << "\" height=\"" << kPanelHeight << "\" fill=\"none\" stroke=\"#000\"/>\n";
    for (int k = 0; k <= TickCount(p.value); ++k) {
        const double v = p.value.lo + k * p.value.step;
        const std::string y = Num(p.Y(v));
        out << "<line class=\"grid\" x1=\"" << kPlotLeft << "\" y1=\"" << y << "\" x2=\"" << Num(right) << "\" y2=\"" << y
            << "\" stroke=\"#ddd\"/>\n";
        out << "<text class=\"tick\" x=\"" << kPlotLeft - 6 << "\" y=\"" << y
            << "\" text-anchor=\"end\" dominant-baseline=\"middle\">" << TickLabel(v, p.value.step) << "</text>\n";
    }
    for (int k = 0; k <= TickCount(p.time); ++k) {
        const double t = p.time.lo + k * p.time.step;
        const std::string x = Num(p.X(t));
        out << "<line class=\"grid\" x1=\"" << x << "\" y1=\"" << Num(p.top) << "\" x2=\"" << x << "\" y2=\""
            << Num(bottom) << "\" stroke=\"#ddd\"/>\n";
        out << "<text class=\"tick\" x=\"" << x << "\" y=\"" << Num(bottom + 16)
            << "\" text-anchor=\"middle\">" << TickLabel(t, p.time.step) << "</text>\n";
    }
    const double middle = p.top + kPanelHeight / 2.0;
    out << "<text class=\"label\" x=\"20\" y=\"" << Num(middle) << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 "
        << Num(middle) << ")\">" << info.name << " [" << info.unit << "]</text>\n";
    out << "<path class=\"trace\" fill=\"none\" stroke=\"" << kTraceColour[s] << "\" stroke-width=\"1\" d=\""
        << TracePath(records, s, p) << "\"/>\n";
    if (last) {
        out << "<text class=\"label\" x=\"" << Num(kPlotLeft + kPlotInnerWidth / 2.0) << "\" y=\"" << Num(bottom + 38)
            << "\" text-anchor=\"middle\">time [s]</text>\n";
    }
    out << "</g>\n";
}

}  // namespace

Axis NiceAxis(double min, double max) {
    if (max < min) std::swap(min, max);
    // A range below the resolution of the values themselves is drawn as flat.
    if (max - min <= std::fabs(max) * 1e-12) {
        const double middle = min + (max - min) / 2;
        const double half = middle == 0.0 ? 1.0 : std::fabs(middle) * 0.1;
        min = middle - half;
        max = middle + half;
    }
    const double step = NiceStep((max - min) / kTargetTicks);
    // A value on a tick stays on it, though its quotient by the step may come
    // out a hair off a whole number.
    constexpr double kSlack = 1e-9;
    return {std::floor(min / step + kSlack) * step, std::ceil(max / step - kSlack) * step, step};
}

void WriteSvg(std::ostream& out, const std::vector<Record>& records) {
    const std::size_t n = records.size();
    const double duration = n > 1 ? static_cast<double>(n - 1) / kStreamRate : 1.0 / kStreamRate;
    const Axis time = NiceAxis(0.0, duration);

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotWidth << "\" height=\"" << kPlotHeight
        << "\" viewBox=\"0 0 " << kPlotWidth << ' ' << kPlotHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    char title[128];
    std::snprintf(title, sizeof title, "Halvik signal stream: %zu records, %.3f s at %g records/s", n,
                  static_cast<double>(n) / kStreamRate, kStreamRate);
    out << "<text class=\"title\" x=\"" << kPlotWidth / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">"
        << title << "</text>\n";
    for (int s = 0; s < kSignals; ++s) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (const Record& r : records) {
            if (std::isfinite(r[s])) {
                lo = std::min(lo, r[s]);
                hi = std::max(hi, r[s]);
            }
        }
        if (lo > hi) {
            lo = hi = 0.0;  // no finite value: an empty panel around zero
        }
        const Panel panel{static_cast<double>(kPlotTop + s * (kPanelHeight + kPanelGap)), NiceAxis(lo, hi), time};
        WritePanel(out, records, s, panel, s == kSignals - 1);
    }
    out << "</svg>\n";
}

}  // namespace halvik::scope
