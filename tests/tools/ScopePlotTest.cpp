// The recorder's plot: its summary of the run and the four panels drawn from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/SvgTraces.h"
#include "tools/plot/Plot.h"
#include "tools/scope/PlotSeries.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/SvgPlot.h"

namespace halvik::test {
namespace {

using scope::Record;

scope::PlotSeries SeriesOf(const std::vector<Record>& records) {
    scope::PlotSeries series;
    for (const Record& r : records) series.Add(r);
    return series;
}

std::string SvgOf(const scope::PlotSeries& series) {
    std::ostringstream out;
    scope::WriteSvg(out, series);
    return out.str();
}

TEST(ScopePlot, FourLabelledPanelsWithOnePointPerRecordAndGapsForNonFiniteValues) {
    // 401 records, 0.5 s: aCmd a ramp 0..400, genMomentum flat, pos a sine,
    // phi with a hole of NaN in its middle and one lone value inside it.
    std::vector<Record> records;
    for (int i = 0; i <= 400; ++i) {
        const double phi = i >= 190 && i < 210 && i != 200 ? std::numeric_limits<double>::quiet_NaN() : 0.01 * i;
        records.push_back({static_cast<double>(i), 2.0, std::sin(i / 40.0), phi});
    }
    const std::string svg = SvgOf(SeriesOf(records));

    for (const char* label : {"aCmd [rad/s\u00b2]", "genMomentum [-]", "pos [rad]", "phi [rad]", "time [s]"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_NE(svg.find("401 records, 0.501 s"), std::string::npos);
    const Traces t = ParseTraces(svg);
    ExpectTracesInsideTheirPanels(t);
    EXPECT_EQ(t.points[0].size(), 401u);
    EXPECT_EQ(t.points[3].size(), 381u);  // 401 less the 19 NaN and the lone value
    EXPECT_EQ(t.strokes[0], 1);
    EXPECT_EQ(t.strokes[3], 2);
    ASSERT_EQ(t.dots[3].size(), 1u);  // the lone value at record 200, 0.25 s: the middle
    EXPECT_NEAR(t.dots[3][0].x, (kLeft + kRight) / 2, 0.01);
    EXPECT_TRUE(t.dots[0].empty());
    // The time axis runs 0..0.5 s (0.5 / 5 = 0.1 per tick) over 860 px: the
    // ramp starts at the left edge and ends at the right edge; its axis is
    // 0..400 (step 100), so 0 is the panel's bottom and 400 its top.
    EXPECT_NEAR(t.points[0].front().x, kLeft, 0.01);
    EXPECT_NEAR(t.points[0].back().x, kRight, 0.01);
    EXPECT_NEAR(t.points[0].front().y, PanelTop(0) + plot::kPanelHeight, 0.01);
    EXPECT_NEAR(t.points[0].back().y, PanelTop(0), 0.01);
}

TEST(ScopePlot, ARunOfOneRecordDrawsADotInEachPanel) {
    const Traces t = ParseTraces(SvgOf(SeriesOf({{1.5, -2, 0, 1e-9}})));
    ExpectTracesInsideTheirPanels(t);
    for (int s = 0; s < 4; ++s) {
        EXPECT_TRUE(t.points[s].empty()) << "panel " << s;
        ASSERT_EQ(t.dots[s].size(), 1u) << "panel " << s;
        EXPECT_NEAR(t.dots[s][0].x, kLeft, 0.01);  // at time 0
        EXPECT_NEAR(t.dots[s][0].y, PanelTop(s) + plot::kPanelHeight / 2.0, 0.01);  // a flat range: its middle
    }
}

TEST(ScopePlot, ExtremeRangesStayOnTheirAxes) {
    // Each panel's two records: its lowest value, then its highest.
    const double max = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double smallest = std::numeric_limits<double>::min();
    struct Case {
        double lo, hi;
    };
    const Case cases[][4] = {
        {{-1.7e308, 1.7e308}, {-max, max}, {tiny, 4 * tiny}, {-3 * tiny, tiny}},
        {{0, max}, {-smallest, smallest}, {1e300, 1.7e308}, {-tiny, 0}},
    };
    for (const auto& panels : cases) {
        SCOPED_TRACE(testing::Message() << panels[0].lo << ".." << panels[0].hi);
        std::vector<Record> records(2);
        for (int s = 0; s < 4; ++s) {
            records[0][s] = panels[s].lo;
            records[1][s] = panels[s].hi;
        }
        const std::string svg = SvgOf(SeriesOf(records));
        const Traces t = ParseTraces(svg);
        ExpectTracesInsideTheirPanels(t);
        for (int s = 0; s < 4; ++s) {
            ASSERT_EQ(t.points[s].size(), 2u) << "panel " << s;
            // The higher value is drawn higher, and the two span most of the panel.
            EXPECT_GT(t.points[s][0].y - t.points[s][1].y, plot::kPanelHeight / 3.0) << "panel " << s;
        }
        // Every tick is labelled with a finite number.
        const std::string tick = "<text class=\"tick\"";
        for (std::size_t at = svg.find(tick); at != std::string::npos; at = svg.find(tick, at + 1)) {
            const std::size_t begin = svg.find('>', at) + 1;
            const std::string label = svg.substr(begin, svg.find('<', begin) - begin);
            char* end = nullptr;
            const double value = std::strtod(label.c_str(), &end);
            EXPECT_TRUE(*end == '\0' && std::isfinite(value)) << label;
        }
    }
}

TEST(ScopePlot, LongRunIsDrawnAsMinimumAndMaximumPerPixelColumn) {
    // Ten minutes at 800 Hz, a square wave of +-1 every 100 records.
    std::vector<Record> records(480000);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const double v = (i / 100) % 2 ? 1.0 : -1.0;
        records[i] = {v, v, v, v};
    }
    const Traces t = ParseTraces(SvgOf(SeriesOf(records)));
    ExpectTracesInsideTheirPanels(t);
    // 480000 records over 860 columns (about 558 each): every column holds
    // both levels, so two points per column.
    EXPECT_EQ(t.points[0].size(), 2u * (kRight - kLeft));
}

TEST(ScopePlot, AnHoursSummaryKeepsItsSizeAndEverySpike) {
    // An hour at 800 Hz of zeros, but for one spike per signal, up for aCmd
    // and down for phi, each one record long.
    constexpr std::uint64_t kHour = 3600 * 800;
    scope::PlotSeries series;
    for (std::uint64_t i = 0; i < kHour; ++i) {
        Record r{0, 0, 0, 0};
        if (i == 1234567) r[0] = 5.0;
        if (i == kHour - 1) r[3] = -5.0;
        series.Add(r);
        ASSERT_LE(series.Buckets().size(), scope::PlotSeries::kBuckets);
    }
    EXPECT_GE(series.Buckets().size(), scope::PlotSeries::kBuckets / 2);
    const Traces t = ParseTraces(SvgOf(series));
    ExpectTracesInsideTheirPanels(t);
    auto highest = [](const std::vector<Point>& points) {
        double y = 1e9;
        for (const Point& p : points) y = std::min(y, p.y);
        return y;
    };
    auto lowest = [](const std::vector<Point>& points) {
        double y = -1e9;
        for (const Point& p : points) y = std::max(y, p.y);
        return y;
    };
    EXPECT_NEAR(highest(t.points[0]), PanelTop(0), 0.01);                       // 5 is aCmd's top
    EXPECT_NEAR(lowest(t.points[3]), PanelTop(3) + plot::kPanelHeight, 0.01);  // -5 is phi's bottom
}

}  // namespace
}  // namespace halvik::test
