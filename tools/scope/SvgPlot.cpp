#include "tools/scope/SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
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


// v x 10^-exponent, in two factors, so that neither 10^308 nor 10^-323 is
// needed as a double of its own.
double Scaled(double v, int exponent) {
    if (exponent == 0) return v;
    const int half = -exponent / 2;
    return v * std::pow(10.0, half) * std::pow(10.0, -exponent - half);
}

struct Panel {
    double top;     // y of the panel's upper edge
    Axis value;
    Axis time;

    double X(double t) const { return kPlotLeft + AxisFraction(time, t) * kPlotInnerWidth; }
    double Y(double v) const { return top + (1.0 - AxisFraction(value, v)) * kPanelHeight; }
};

struct Point {
    double x, y;
};

// The trace of signal `s`: one point per record, or the minimum and maximum
// of each pixel column when there are more records than that. Values that
// are no number, and columns without a finite value, end a stroke.
std::vector<std::vector<Point>> TraceStrokes(const PlotSeries& series, int s, const Panel& p) {
    std::vector<std::vector<Point>> strokes;
    bool open = false;
    auto point = [&](const PlotSeries::Extreme& e) {
        if (!open) strokes.emplace_back();
        strokes.back().push_back({p.X(static_cast<double>(e.at) / kStreamRate), p.Y(e.value)});
        open = true;
    };
    const auto& buckets = series.Buckets();
    const std::uint64_t n = series.Count();
    if (n <= 2 * static_cast<std::uint64_t>(kPlotInnerWidth)) {
        // Few enough records that each bucket is one of them.
        for (const PlotSeries::Bucket& b : buckets) {
            if (b.finite[s]) {
                point(b.low[s]);
            } else {
                open = false;
            }
        }
        return strokes;
    }
    std::size_t b = 0;
    for (int column = 0; column < kPlotInnerWidth; ++column) {
        const std::uint64_t end = n * (column + 1) / kPlotInnerWidth;
        PlotSeries::Bucket merged{};
        bool any = false;
        for (; b < buckets.size() && buckets[b].first < end; ++b) {
            const PlotSeries::Bucket& from = buckets[b];
            if (!from.finite[s]) continue;
            if (!any || from.low[s].value < merged.low[s].value) merged.low[s] = from.low[s];
            if (!any || from.high[s].value > merged.high[s].value) merged.high[s] = from.high[s];
            any = true;
        }
        if (!any) {
            open = false;  // nothing drawable in this column
            continue;
        }
        const PlotSeries::Extreme& first = merged.low[s].at <= merged.high[s].at ? merged.low[s] : merged.high[s];
        const PlotSeries::Extreme& second = merged.low[s].at <= merged.high[s].at ? merged.high[s] : merged.low[s];
        point(first);
        if (second.at != first.at) point(second);
    }
    return strokes;
}

void WritePanel(std::ostream& out, const PlotSeries& series, int s, const Panel& p, bool last) {
    const SignalInfo& info = kSignalInfo[s];
    const double bottom = p.top + kPanelHeight;
    const double right = kPlotLeft + kPlotInnerWidth;
    out << "<g class=\"panel\" id=\"panel-" << info.name << "\">\n";
    out << "<rect x=\"" << kPlotLeft << "\" y=\"" << SvgNumber(p.top) << "\" width=\"" << kPlotInnerWidth
        << "\" height=\"" << kPanelHeight << "\" fill=\"none\" stroke=\"#000\"/>\n";
    const int valueTicks = TickCount(p.value);
    for (int k = 0; k <= valueTicks; ++k) {
        const double v = p.value.lo + k * p.value.step;  // in the axis's units
        const std::string y = SvgNumber(p.top + (1.0 - static_cast<double>(k) / valueTicks) * kPanelHeight);
        out << "<line class=\"grid\" x1=\"" << kPlotLeft << "\" y1=\"" << y << "\" x2=\"" << SvgNumber(right) << "\" y2=\"" << y
            << "\" stroke=\"#ddd\"/>\n";
        out << "<text class=\"tick\" x=\"" << kPlotLeft - 6 << "\" y=\"" << y
            << "\" text-anchor=\"end\" dominant-baseline=\"middle\">" << TickLabel(v, p.value.step) << "</text>\n";
    }
    for (int k = 0; k <= TickCount(p.time); ++k) {
        const double t = p.time.lo + k * p.time.step;
        const std::string x = SvgNumber(p.X(t));
        out << "<line class=\"grid\" x1=\"" << x << "\" y1=\"" << SvgNumber(p.top) << "\" x2=\"" << x << "\" y2=\""
            << SvgNumber(bottom) << "\" stroke=\"#ddd\"/>\n";
        out << "<text class=\"tick\" x=\"" << x << "\" y=\"" << SvgNumber(bottom + 16)
            << "\" text-anchor=\"middle\">" << TickLabel(t, p.time.step) << "</text>\n";
    }
    const double middle = p.top + kPanelHeight / 2.0;
    out << "<text class=\"label\" x=\"20\" y=\"" << SvgNumber(middle) << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 "
        << SvgNumber(middle) << ")\">" << info.name << " [" << info.unit << "]";
    if (p.value.exponent != 0) out << " \u00d71e" << p.value.exponent;
    out << "</text>\n";
    std::string d;
    std::string dots;
    for (const std::vector<Point>& stroke : TraceStrokes(series, s, p)) {
        if (stroke.size() == 1) {
            // A lone point would be a path of no length, which draws nothing.
            dots += "<circle class=\"dot\" cx=\"" + SvgNumber(stroke[0].x) + "\" cy=\"" + SvgNumber(stroke[0].y) + "\" r=\"1.5\" fill=\"" +
                    kTraceColour[s] + "\"/>\n";
            continue;
        }
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            d += i == 0 ? (d.empty() ? "M" : " M") : " L";
            d += SvgNumber(stroke[i].x) + "," + SvgNumber(stroke[i].y);
        }
    }
    out << "<path class=\"trace\" fill=\"none\" stroke=\"" << kTraceColour[s] << "\" stroke-width=\"1\" d=\"" << d
        << "\"/>\n"
        << dots;
    if (last) {
        out << "<text class=\"label\" x=\"" << SvgNumber(kPlotLeft + kPlotInnerWidth / 2.0) << "\" y=\"" << SvgNumber(bottom + 38)
            << "\" text-anchor=\"middle\">time [s]</text>\n";
    }
    out << "</g>\n";
}

}  // namespace

int TickCount(const Axis& axis) { return static_cast<int>(std::lround((axis.hi - axis.lo) / axis.step)); }

std::string TickLabel(double v, double step) {
    if (std::fabs(v) < step * 1e-9) {
        v = 0.0;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string SvgNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

Axis NiceAxis(double min, double max) {
    if (max < min) std::swap(min, max);
    // Near the ends of the doubles, max - min or a step rounded out would
    // overflow; among denormals, 10^k underflows. Such ranges are worked out
    // in units of a power of ten that brings them near 1.
    const double largest = std::max(std::fabs(min), std::fabs(max));
    int exponent = 0;
    if (largest != 0.0 && (largest >= 1e250 || largest < 1e-250)) {
        exponent = static_cast<int>(std::floor(std::log10(largest)));
        min = Scaled(min, exponent);
        max = Scaled(max, exponent);
    }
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
    return {std::floor(min / step + kSlack) * step, std::ceil(max / step - kSlack) * step, step, exponent};
}

double AxisFraction(const Axis& axis, double v) { return (Scaled(v, axis.exponent) - axis.lo) / (axis.hi - axis.lo); }

void WriteSvg(std::ostream& out, const PlotSeries& series) {
    const std::uint64_t n = series.Count();
    const double duration = n > 1 ? static_cast<double>(n - 1) / kStreamRate : 1.0 / kStreamRate;
    const Axis time = NiceAxis(0.0, duration);

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotWidth << "\" height=\"" << kPlotHeight
        << "\" viewBox=\"0 0 " << kPlotWidth << ' ' << kPlotHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    char title[128];
    std::snprintf(title, sizeof title, "Halvik signal stream: %llu records, %.3f s at %g records/s",
                  static_cast<unsigned long long>(n), static_cast<double>(n) / kStreamRate, kStreamRate);
    out << "<text class=\"title\" x=\"" << kPlotWidth / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">"
        << title << "</text>\n";
    for (int s = 0; s < kSignals; ++s) {
        double lo = 0.0;
        double hi = 0.0;  // no finite value: an empty panel around zero
        series.Range(s, lo, hi);
        const Panel panel{static_cast<double>(kPlotTop + s * (kPanelHeight + kPanelGap)), NiceAxis(lo, hi), time};
        WritePanel(out, series, s, panel, s == kSignals - 1);
    }
    out << "</svg>\n";
}

}  // namespace halvik::scope
