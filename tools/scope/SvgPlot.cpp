#include "tools/scope/SvgPlot.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/plot/Plot.h"

namespace halvik::scope {
namespace {

constexpr const char* kTraceColour[kSignals] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd"};

// The trace of signal `s`: one point per record, or the minimum and maximum
// of each pixel column when there are more records than that. Values that
// are no number, and columns without a finite value, end a stroke (a NaN
// between the points).
plot::Series Trace(const PlotSeries& series, int s) {
    plot::Series trace{kTraceColour[s], plot::Draw::Strokes, {}, {}};
    auto point = [&](const PlotSeries::Extreme& e) {
        trace.x.push_back(static_cast<double>(e.at) / kStreamRate);
        trace.y.push_back(e.value);
    };
    auto breakStroke = [&] {
        if (!trace.y.empty() && !std::isnan(trace.y.back())) {
            trace.x.push_back(NAN);
            trace.y.push_back(NAN);
        }
    };
    const auto& buckets = series.Buckets();
    const std::uint64_t n = series.Count();
    if (n <= 2 * static_cast<std::uint64_t>(plot::kPlotInnerWidth)) {
        // Few enough records that each bucket is one of them.
        for (const PlotSeries::Bucket& b : buckets) {
            if (b.finite[s]) {
                point(b.low[s]);
            } else {
                breakStroke();
            }
        }
        return trace;
    }
    std::size_t b = 0;
    for (int column = 0; column < plot::kPlotInnerWidth; ++column) {
        const std::uint64_t end = n * (column + 1) / plot::kPlotInnerWidth;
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
            breakStroke();  // nothing drawable in this column
            continue;
        }
        const PlotSeries::Extreme& first = merged.low[s].at <= merged.high[s].at ? merged.low[s] : merged.high[s];
        const PlotSeries::Extreme& second = merged.low[s].at <= merged.high[s].at ? merged.high[s] : merged.low[s];
        point(first);
        if (second.at != first.at) point(second);
    }
    return trace;
}

}  // namespace

void WriteSvg(std::ostream& out, const PlotSeries& series) {
    const std::uint64_t n = series.Count();
    plot::Figure figure;
    char title[128];
    std::snprintf(title, sizeof title, "Halvik signal stream: %llu records, %.3f s at %g records/s",
                  static_cast<unsigned long long>(n), static_cast<double>(n) / kStreamRate, kStreamRate);
    figure.title = title;
    figure.xLabel = "time [s]";
    const double duration = n > 1 ? static_cast<double>(n - 1) / kStreamRate : 1.0 / kStreamRate;
    figure.xRange = {0.0, duration};
    figure.markup = plot::Markup::Classed;
    for (int s = 0; s < kSignals; ++s) {
        const SignalInfo& info = kSignalInfo[s];
        figure.panels.push_back({std::string(info.name) + " [" + info.unit + "]", {Trace(series, s)},
                                 std::string("panel-") + info.name});
    }
    plot::WritePlot(out, figure);
}

}  // namespace halvik::scope
