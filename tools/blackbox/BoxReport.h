// What halvik-blackbox makes of a flight recorder's box: the summary, the
// cycles as CSV and the run as a plot.
#pragma once

#include <ostream>

#include "blackbox/BoxReader.h"

namespace halvik::boxtool {

// First line how the run ended; then the run's description, the span held,
// the overruns, the release lateness (percentiles and a histogram), the
// longest frame waits and the cycles around the end.
void WriteSummary(std::ostream& out, const blackbox::Box& box);

// One row per cycle under a header row: tick and time, the timing columns,
// the operator's settings, then the loop's state by the loop's own names.
// Doubles with 17 significant digits, so that each reads back to the same
// bits.
void WriteCsv(std::ostream& out, const blackbox::Box& box);

// The stream's four signals, the motor command and the timing against time,
// with the end of the run marked.
void WriteBoxPlot(std::ostream& out, const blackbox::Box& box);

}  // namespace halvik::boxtool
