// The axes of the tools' plots: a range rounded out to ticks at 1, 2 or 5 x
// 10^k, where a value lies on it, and the ticks' labels.
#pragma once

#include <string>

namespace halvik::plot {

// An axis from `lo` to `hi` with ticks every `step`, lo and hi on ticks, all
// three in units of 10^exponent. The exponent is 0 but for values so large
// or so small (near the ends of the doubles, denormals) that the axis's
// arithmetic would leave the doubles; then the labels are in those units.
struct Axis {
    double lo;
    double hi;
    double step;
    int exponent = 0;
};

// An axis that covers min..max with about five ticks at 1, 2 or 5 x 10^k.
// A flat range (min == max) is widened around its value; values that are no
// number are left out by the caller.
Axis NiceAxis(double min, double max);

// Where `v` lies on the axis: 0 at lo, 1 at hi.
double AxisFraction(const Axis& axis, double v);

// The axis's intervals between lo and hi; counted rather than stepped to, so
// that a step lost in rounding cannot keep a loop over the ticks from its end.
int TickCount(const Axis& axis);

// A tick's label: no "-0" or "1e-17" where the axis crosses zero.
std::string TickLabel(double v, double step);

// A coordinate in the SVG file: two decimals, finer than a pixel.
std::string SvgNumber(double v);

}  // namespace halvik::plot
