#include "tools/plot/Axis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace halvik::plot {
namespace {

constexpr int kTargetTicks = 5;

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

}  // namespace halvik::plot
