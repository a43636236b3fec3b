// The recorded run as CSV: one row per record, in stream order.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/scope/StreamDecoder.h"

namespace halvik::scope {

// Header line of the CSV, without the line end.
inline constexpr const char* kCsvHeader = "sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad";

// Writes the header, then per record: sample number (0 for the first record
// received), time in seconds at the stream's 800 records per second, and the
// four values in the shortest form that reads back to the same double
// ("nan", "inf", "-inf" for values that are no number).
void WriteCsv(std::ostream& out, const std::vector<Record>& records);

// One double in the shortest decimal form that reads back to the same value.
std::string FormatDouble(double v);

}  // namespace halvik::scope
