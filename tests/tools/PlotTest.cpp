// The tools' plots: the axes, rounded out to ticks at 1, 2 or 5 x 10^k, and
// panels of series drawn against a common x axis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/SvgTraces.h"
#include "tools/plot/Axis.h"
#include "tools/plot/Plot.h"

namespace halvik::test {
namespace {

TEST(PlotAxis, AxesSpanTheValuesWithTicksAtOneTwoOrFive) {
    struct Case {
        double min, max;
        double lo, hi, step;
    };
    const Case cases[] = {
        {0.0, 1.0, 0.0, 1.0, 0.2},         // span 1 / 5 = 0.2: a 2 x 10^-1 step
        {-3.7, 12.1, -5.0, 15.0, 5.0},     // 15.8 / 5 = 3.16: 5; ends rounded out to -5 and 15
        {0.0, 0.0, -1.0, 1.0, 0.5},        // flat at zero: widened to -1..1; 2 / 5 = 0.4: 0.5
        {4.0, 4.0, 3.6, 4.4, 0.2},         // flat at 4: 4 +- 0.4; 0.8 / 5 = 0.16: 0.2; both ends on ticks
        {-0.03, 0.01, -0.03, 0.01, 0.01},  // 0.04 / 5 = 0.008: 0.01; both ends on ticks
        {0.013, 0.987, 0.0, 1.0, 0.2},     // 0.974 / 5 = 0.195: 0.2; ends rounded out to 0 and 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
        const plot::Axis a = plot::NiceAxis(c.min, c.max);
        EXPECT_NEAR(a.lo, c.lo, 1e-12);
        EXPECT_NEAR(a.hi, c.hi, 1e-12);
        EXPECT_NEAR(a.step, c.step, 1e-12);
    }
}

std::string PlotOf(const plot::Figure& figure) {
    std::ostringstream out;
    plot::WritePlot(out, figure);
    return out.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

constexpr double kBottom0 = plot::kPlotTop + plot::kPanelHeight;  // the first panel's lower edge

TEST(PlotFigure, ALongLineIsEachPixelColumnsLowestAndHighestPointAndGoesOnOverNoNumbers) {
    // 100000 points of x in 0..1, a square wave of +-1 every 50 points, with
    // a run of NaN and one spike up: every column holds both levels.
    plot::Series line{"#000", plot::Draw::Line, {}, {}};
    for (int i = 0; i < 100000; ++i) {
        line.x.push_back(i / 99999.0);
        line.y.push_back((i / 50) % 2 ? 1.0 : -1.0);
    }
    for (int i = 40000; i < 40200; ++i) line.y[static_cast<std::size_t>(i)] = NAN;
    line.y[77777] = 3.0;
    plot::Figure figure{"t", "x", {{"v", {line}}}};
    figure.markup = plot::Markup::Classed;
    const Traces t = ParseTraces(PlotOf(figure));
    ASSERT_EQ(t.points.size(), 1u);
    EXPECT_EQ(t.strokes[0], 1);  // one line, over the NaN
    EXPECT_LE(t.points[0].size(), 2u * (plot::kPlotInnerWidth + 1));
    EXPECT_GE(t.points[0].size(), 2u * plot::kPlotInnerWidth - 4);
    double top = 1e9, bottom = -1e9;
    for (const Point& p : t.points[0]) {
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    // The axis runs -1..3 (step 1): the spike is the panel's top, -1 its bottom.
    EXPECT_NEAR(top, plot::kPlotTop, 0.01);
    EXPECT_NEAR(bottom, kBottom0, 0.01);
}

TEST(PlotFigure, DotsAtEachPointThatIsANumberOnTheRangeGiven) {
    plot::Series dots{"#123456", plot::Draw::Dots, {0.25, 0.5, 0.75, 1.0}, {1.0, NAN, 3.0, INFINITY}};
    plot::Figure figure{"t", "x", {{"v", {dots}}}};
    figure.xRange = {0.0, 1.0};
    const std::string svg = PlotOf(figure);
    EXPECT_EQ(Count(svg, "<circle"), 2u);
    // x 0..1 over the inner width: 0.25 a quarter of the way, 0.75 three.
    EXPECT_NE(svg.find("cx=\"" + plot::SvgNumber(plot::kPlotLeft + plot::kPlotInnerWidth / 4.0) + "\""), std::string::npos);
    EXPECT_NE(svg.find("cx=\"" + plot::SvgNumber(plot::kPlotLeft + plot::kPlotInnerWidth * 0.75) + "\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#123456\""), std::string::npos);
}

TEST(PlotFigure, AMarkInsideTheXAxisCrossesEveryPanelWithItsLabelOnce) {
    const plot::Series a{"#000", plot::Draw::Line, {0.0, 10.0}, {0.0, 1.0}};
    struct Case {
        std::vector<double> marks;
        std::size_t lines;
    };
    const Case cases[] = {
        {{10.0}, 3},                    // on the axis's end
        {{5.0, 20.0, NAN, -1.0}, 3},   // only the one inside
        {{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marks.size());
        plot::Figure figure{"t", "x", {{"a", {a}}, {"b", {a}}, {"c", {a}}}};
        figure.marks = c.marks;
        figure.markLabel = "end";
        const std::string svg = PlotOf(figure);
        EXPECT_EQ(Count(svg, "class=\"mark\""), c.lines);
        EXPECT_EQ(Count(svg, ">end</text>"), c.lines > 0 ? 1u : 0u);
    }
}

TEST(PlotFigure, APanelWithNothingToDrawKeepsItsPlaceAndItsAxis) {
    const plot::Series empty{"#000", plot::Draw::Line, {0.0, 1.0}, {NAN, NAN}};
    const plot::Series some{"#000", plot::Draw::Line, {0.0, 1.0}, {2.0, 4.0}};
    plot::Figure figure{"t", "x", {{"empty", {empty}}, {"some", {some}}}};
    figure.markup = plot::Markup::Classed;
    const std::string svg = PlotOf(figure);
    EXPECT_NE(svg.find("height=\"" + std::to_string(plot::PlotHeight(2)) + "\""), std::string::npos);
    const Traces t = ParseTraces(svg);
    ASSERT_EQ(t.points.size(), 2u);
    EXPECT_TRUE(t.points[0].empty());
    ASSERT_EQ(t.points[1].size(), 2u);
    // The second panel lies below the first, its values 2..4 bottom to top.
    const double top1 = plot::kPlotTop + plot::kPanelHeight + plot::kPanelGap;
    EXPECT_NEAR(t.points[1][0].y, top1 + plot::kPanelHeight, 0.01);
    EXPECT_NEAR(t.points[1][1].y, top1, 0.01);
    // The empty panel's axis is around zero: ticks -1 to 1.
    EXPECT_NE(svg.find(">-1</text>"), std::string::npos);
}

}  // namespace
}  // namespace halvik::test
