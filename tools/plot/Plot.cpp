/*
 * Writes a Figure as SVG. WritePlot works out one x axis for the whole figure, from xRange or else
 * from every panel's finite x values. Each panel gets its own y axis from its own points, and that
 * pair of axes forms a Frame. WritePanel then writes the panel's box, the grid and tick labels,
 * its series, the marks and, under the last panel only, the x label. Frame turns values into SVG
 * coordinates through AxisFraction. Each series is drawn as dots, as a path with the lowest and
 * highest point of each pixel column, or as strokes that break at values that are no number.
 */
#include "tools/plot/Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace halvik::plot {
namespace {

// No panel index can reach SIZE_MAX, so this value stands for every panel.
constexpr std::size_t kAllPanels = SIZE_MAX;

// The axis over the points that are numbers: x of every panel, or y of one.
Axis Span(const std::vector<Panel>& panels, bool xAxis, std::size_t only = kAllPanels) {
    // Starting at +inf and -inf lets the first finite value set both ends; if no value is finite,
    // lo stays above hi.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (std::size_t p = 0; p < panels.size(); ++p) {
        if (only != kAllPanels && p != only) continue;
        for (const Series& s : panels[p].series)
            for (double v : xAxis ? s.x : s.y)
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
    }
    if (lo > hi) lo = hi = 0.0;  // nothing to draw: an empty panel around zero
    return NiceAxis(lo, hi);
}

// One panel's placement: its top edge in SVG units, the figure's shared x axis and the panel's own
// y axis.
struct Frame {
    double top;  // y of the panel's upper edge
    Axis x;
    Axis y;

    double X(double v) const { return kPlotLeft + AxisFraction(x, v) * kPlotInnerWidth; }
    // SVG's y grows downward, so the fraction is flipped: a value at y.hi maps to top, and one at
    // y.lo maps to top + 170.
    double Y(double v) const { return top + (1.0 - AxisFraction(y, v)) * kPanelHeight; }
};

// ` class="name"` in the classed markup, nothing in the plain one.
std::string Class(Markup markup, const char* name) {
    return markup == Markup::Classed ? std::string(" class=\"") + name + "\"" : std::string();
}

std::string Point(const Frame& f, const Series& s, std::size_t i) {
    return SvgNumber(f.X(s.x[i])) + "," + SvgNumber(f.Y(s.y[i]));
}

std::string Dot(Markup markup, const Frame& f, const Series& s, std::size_t i, const char* radius) {
    return "<circle" + Class(markup, "dot") + " cx=\"" + SvgNumber(f.X(s.x[i])) + "\" cy=\"" + SvgNumber(f.Y(s.y[i])) +
           "\" r=\"" + radius + "\" fill=\"" + s.colour + "\"/>\n";
}

bool Drawable(const Series& s, std::size_t i) { return std::isfinite(s.x[i]) && std::isfinite(s.y[i]); }

// Draw::Line: a long series as the lowest and highest point of each pixel
// column, in their order.
std::string LinePath(const Frame& f, const Series& s) {
    std::string d;
    int column = -1;
    std::size_t lowAt = 0;
    std::size_t highAt = 0;
    // Writes the column's two extremes in index order, and only one point when they are the same
    // sample. For indices 4, 5 and 6 with y values 2, 0 and 3, lowAt is 5 and highAt is 6, so p5
    // is written, then p6.
    auto flush = [&] {
        if (column < 0) return;
        for (std::size_t i : {std::min(lowAt, highAt), std::max(lowAt, highAt)}) {
            d += d.empty() ? "M" : " L";
            d += Point(f, s, i);
            if (lowAt == highAt) break;
        }
    };
    for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!Drawable(s, i)) continue;
        // Truncating to an int puts every x from 110.0 up to but not including 111.0 in column
        // 110, which is one pixel.
        const int c = static_cast<int>(f.X(s.x[i]));
        if (c != column) {
            flush();
            column = c;
            lowAt = highAt = i;
        } else {
            // Strict comparisons keep the earliest index among equal values.
            if (s.y[i] < s.y[lowAt]) lowAt = i;
            if (s.y[i] > s.y[highAt]) highAt = i;
        }
    }
    flush();
    return d;
}

void WriteSeries(std::ostream& out, Markup markup, const Frame& f, const Series& s) {
    if (s.draw == Draw::Dots) {
        for (std::size_t i = 0; i < s.x.size(); ++i)
            if (Drawable(s, i)) out << Dot(markup, f, s, i, "3");
        return;
    }
    std::string d;
    std::string dots;  // strokes of one point: a path of no length would draw nothing
    if (s.draw == Draw::Line) {
        d = LinePath(f, s);
    } else {
        // Each run of consecutive drawable points becomes its own subpath starting with M, so a
        // point that is no number leaves a break in the line.
        for (std::size_t i = 0; i < s.x.size();) {
            if (!Drawable(s, i)) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < s.x.size() && Drawable(s, end)) ++end;
            if (end - i == 1) {
                dots += Dot(markup, f, s, i, "1.5");
            } else {
                for (std::size_t k = i; k < end; ++k) {
                    d += k == i ? (d.empty() ? "M" : " M") : " L";
                    d += Point(f, s, k);
                }
            }
            i = end;
        }
    }
    out << "<path" << Class(markup, "trace") << " fill=\"none\" stroke=\"" << s.colour << "\" stroke-width=\"1\" d=\""
        << d << "\"/>\n"
        << dots;
}

void WritePanel(std::ostream& out, const Figure& figure, std::size_t p, const Frame& f) {
    const Markup markup = figure.markup;
    const bool classed = markup == Markup::Classed;
    const Panel& panel = figure.panels[p];
    const double bottom = f.top + kPanelHeight;
    const int right = kPlotLeft + kPlotInnerWidth;
    out << "<g class=\"panel\"";
    if (!panel.id.empty()) out << " id=\"" << panel.id << "\"";
    out << ">\n<rect x=\"" << kPlotLeft << "\" y=\"" << SvgNumber(f.top) << "\" width=\"" << kPlotInnerWidth
        << "\" height=\"" << kPanelHeight << "\" fill=\"none\" stroke=\"#000\"/>\n";
    // Grid rows are placed by k / valueTicks rather than by AxisFraction. Because lo and hi lie on
    // ticks, this fraction is the tick's exact place.
    const int valueTicks = TickCount(f.y);
    for (int k = 0; k <= valueTicks; ++k) {
        // Labels stay in the axis's scaled units; the ×1e suffix on the panel label gives their
        // power of ten.
        const double v = f.y.lo + k * f.y.step;  // in the axis's units
        const std::string y = SvgNumber(f.top + (1.0 - static_cast<double>(k) / valueTicks) * kPanelHeight);
        out << "<line" << Class(markup, "grid") << " x1=\"" << kPlotLeft << "\" y1=\"" << y << "\" x2=\""
            << (classed ? SvgNumber(right) : std::to_string(right)) << "\" y2=\"" << y << "\" stroke=\"#ddd\"/>\n";
        out << "<text" << Class(markup, "tick") << " x=\"" << kPlotLeft - 6 << "\" y=\"" << y
            << "\" text-anchor=\"end\" dominant-baseline=\"middle\">" << TickLabel(v, f.y.step) << "</text>\n";
    }
    for (int k = 0; k <= TickCount(f.x); ++k) {
        const double v = f.x.lo + k * f.x.step;
        const std::string x = SvgNumber(f.X(v));
        out << "<line" << Class(markup, "grid") << " x1=\"" << x << "\" y1=\"" << SvgNumber(f.top) << "\" x2=\"" << x
            << "\" y2=\"" << SvgNumber(bottom) << "\" stroke=\"#ddd\"/>\n";
        out << "<text" << Class(markup, "tick") << " x=\"" << x << "\" y=\"" << SvgNumber(bottom + 16)
            << "\" text-anchor=\"middle\">" << TickLabel(v, f.x.step) << "</text>\n";
    }
    const double middle = f.top + kPanelHeight / 2.0;
    out << "<text" << Class(markup, "label") << " x=\"20\" y=\"" << SvgNumber(middle)
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " << SvgNumber(middle) << ")\">" << panel.label;
    // A y axis scaled by 10^300, for example, adds " ×1e300" after the label.
    if (f.y.exponent != 0) out << " \u00d71e" << f.y.exponent;
    out << "</text>\n";
    for (const Series& s : panel.series) WriteSeries(out, markup, f, s);
    for (double m : figure.marks) {
        // Marks use the shared x axis. A fraction that is NaN, or that lies outside 0..1 by more
        // than the slack, is not drawn in the panel.
        const double at = AxisFraction(f.x, m);
        constexpr double kSlack = 1e-9;  // a mark on the axis's end, give or take rounding
        if (!std::isfinite(at) || at < -kSlack || at > 1.0 + kSlack) continue;
        const std::string x = SvgNumber(f.X(m));
        out << "<line class=\"mark\" x1=\"" << x << "\" y1=\"" << SvgNumber(f.top) << "\" x2=\"" << x << "\" y2=\""
            << SvgNumber(bottom) << "\" stroke=\"#d62728\" stroke-dasharray=\"4 3\"/>\n";
        // The label is written only above the first panel, so it appears once over the stack.
        if (p == 0 && !figure.markLabel.empty())
            out << "<text x=\"" << x << "\" y=\"" << SvgNumber(f.top - 4) << "\" text-anchor=\"end\" fill=\"#d62728\">"
                << figure.markLabel << "</text>\n";
    }
    // The x axis's name goes only under the last panel, 38 units below it, within the 60 left by
    // kPlotBottom.
    if (p + 1 == figure.panels.size()) {
        // Both forms come to 540 (110 + 430): the classed markup writes "540.00" and the plain
        // markup "540".
        const std::string x = classed ? SvgNumber(kPlotLeft + kPlotInnerWidth / 2.0)
                                      : std::to_string(kPlotLeft + kPlotInnerWidth / 2);
        out << "<text" << Class(markup, "label") << " x=\"" << x << "\" y=\"" << SvgNumber(bottom + 38)
            << "\" text-anchor=\"middle\">" << figure.xLabel << "</text>\n";
    }
    out << "</g>\n";
}

}  // namespace

void WritePlot(std::ostream& out, const Figure& figure) {
    const int n = static_cast<int>(figure.panels.size());
    // Two panels, for example, give 50 + 2·170 + 45 + 60 = 495.
    const int height = PlotHeight(n);
    // Every panel shares this one x axis, so their ticks and marks line up vertically.
    const Axis x = figure.xRange ? NiceAxis(figure.xRange->first, figure.xRange->second) : Span(figure.panels, true);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kPlotWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kPlotWidth << ' ' << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n"
        << "<text" << Class(figure.markup, "title") << " x=\"" << kPlotWidth / 2
        << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" << figure.title << "</text>\n";
    for (std::size_t p = 0; p < figure.panels.size(); ++p) {
        // Panels are stacked 215 units apart (170 + 45), so panel 1's top is at 265.
        const Frame frame{static_cast<double>(kPlotTop + static_cast<int>(p) * (kPanelHeight + kPanelGap)), x,
                          Span(figure.panels, false, p)};
        WritePanel(out, figure, p, frame);
    }
    out << "</svg>\n";
}

}  // namespace halvik::plot
