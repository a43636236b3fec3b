// The recorded run as an SVG plot: the four signals against time, one panel
// each, stacked, with a common time axis.
#pragma once

#include <ostream>

#include "tools/scope/PlotSeries.h"

namespace halvik::scope {

// Writes the plot. Time of record i is i / 800 s. Each signal's panel spans
// the range of its finite values; values that are no number break the trace,
// and a point with no drawable neighbour is drawn as a dot. Long runs are
// drawn as the minimum and maximum per pixel column.
void WriteSvg(std::ostream& out, const PlotSeries& series);

}  // namespace halvik::scope
