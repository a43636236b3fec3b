// The tools' plots as SVG: panels stacked over a common x axis, each with one
// or more series of points, and a title above them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/plot/Axis.h"

namespace halvik::plot {

// Geometry, in SVG user units (pixels).
inline constexpr int kPlotWidth = 1000;
inline constexpr int kPlotLeft = 110;     // room for the value labels and the panel's name
inline constexpr int kPlotRight = 30;
inline constexpr int kPlotTop = 50;       // room for the title
inline constexpr int kPanelHeight = 170;
inline constexpr int kPanelGap = 45;      // room for each panel's x labels
inline constexpr int kPlotBottom = 60;    // room for the x axis's name
inline constexpr int kPlotInnerWidth = kPlotWidth - kPlotLeft - kPlotRight;

// The height of a plot of `panels` panels.
constexpr int PlotHeight(int panels) { return kPlotTop + panels * kPanelHeight + (panels - 1) * kPanelGap + kPlotBottom; }

enum class Draw {
    // A line through the points, over those that are no number. A long series
    // is drawn as the lowest and highest point of each pixel column, in their
    // order.
    Line,
    // The points as given, for a caller that has thinned them itself: a point
    // that is no number ends a stroke, and a stroke of one point is a dot.
    Strokes,
    // A dot at each point that is a number.
    Dots,
};

struct Series {
    std::string colour;  // "#1f77b4"
    Draw draw = Draw::Line;
    std::vector<double> x;
    std::vector<double> y;  // as many as x
};

struct Panel {
    std::string label;  // "theta [rad]"; the axis's unit (x1e300) is added when it has one
    std::vector<Series> series;
    std::string id;  // the panel group's id in the file, none when empty
};

// How the file names its parts. Classed: each element says what it is
// (title, grid, tick, label, trace, dot) for style sheets and for readers
// that pick the parts out, as halvik-scope's plots have always been written.
enum class Markup { Plain, Classed };

struct Figure {
    std::string title;  // written as given: the caller escapes what XML would read as markup
    std::string xLabel;
    std::vector<Panel> panels;
    // The x axis covers this range; without it, every panel's points.
    std::optional<std::pair<double, double>> xRange;
    // x values drawn as a dashed red line across every panel, with
    // `markLabel` above the first panel (the end of a run).
    std::vector<double> marks;
    std::string markLabel;
    Markup markup = Markup::Plain;
};

// Each panel's value axis spans its points that are numbers (zero when it
// has none).
void WritePlot(std::ostream& out, const Figure& figure);

}  // namespace halvik::plot
