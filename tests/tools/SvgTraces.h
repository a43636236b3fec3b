// The recorder's SVG read back: the points of each panel's trace, its
// strokes and its dots, for the tests of the plot and of the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/plot/Plot.h"

namespace halvik::test {

struct Point {
    double x, y;
};

// The points of each trace path in the SVG, in panel order, the count of
// separate strokes ("M" commands) in each, and each panel's dots (points
// without a neighbour).
struct Traces {
    std::vector<std::vector<Point>> points;
    std::vector<int> strokes;
    std::vector<std::vector<Point>> dots;
};

inline Traces ParseTraces(const std::string& svg) {
    Traces t;
    const std::string tag = "<path class=\"trace\"";
    for (std::size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        const std::size_t begin = svg.find(" d=\"", at) + 4;
        const std::string d = svg.substr(begin, svg.find('"', begin) - begin);
        t.points.emplace_back();
        t.strokes.push_back(0);
        // "M x,y L x,y L x,y M x,y ...": a command letter, then a point.
        for (const char* p = d.c_str(); *p != '\0';) {
            while (*p == ' ') ++p;
            const char command = *p++;
            char* end = nullptr;
            const double x = std::strtod(p, &end);
            if (end == p || *end != ',') break;  // not a point: the count checks will tell
            const double y = std::strtod(end + 1, &end);
            p = end;
            t.points.back().push_back({x, y});
            if (command == 'M') ++t.strokes.back();
        }
        t.dots.emplace_back();
        const std::size_t panelEnd = svg.find("</g>", at);
        const std::string dot = "<circle class=\"dot\" cx=\"";
        for (std::size_t c = svg.find(dot, at); c < panelEnd; c = svg.find(dot, c + 1)) {
            const double x = std::strtod(svg.c_str() + c + dot.size(), nullptr);
            const double y = std::strtod(svg.c_str() + svg.find("cy=\"", c) + 4, nullptr);
            t.dots.back().push_back({x, y});
        }
    }
    return t;
}

// Inner plot width: 1000 - 110 - 30 = 860 px.
inline constexpr double kLeft = plot::kPlotLeft;
inline constexpr double kRight = plot::kPlotWidth - plot::kPlotRight;

inline double PanelTop(int s) { return plot::kPlotTop + s * (plot::kPanelHeight + plot::kPanelGap); }

inline void ExpectTracesInsideTheirPanels(const Traces& t) {
    ASSERT_EQ(t.points.size(), 4u);
    for (int s = 0; s < 4; ++s) {
        std::vector<Point> all = t.points[s];
        all.insert(all.end(), t.dots[s].begin(), t.dots[s].end());
        for (const Point& p : all) {
            ASSERT_GE(p.x, kLeft - 0.01);
            ASSERT_LE(p.x, kRight + 0.01);
            ASSERT_GE(p.y, PanelTop(s) - 0.01) << "panel " << s;
            ASSERT_LE(p.y, PanelTop(s) + plot::kPanelHeight + 0.01) << "panel " << s;
        }
    }
}

}  // namespace halvik::test
