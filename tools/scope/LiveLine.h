// The status line shown while recording.
#pragma once

#include <cstddef>
#include <string>

#include "tools/scope/StreamDecoder.h"

namespace halvik::scope {

// "12345 records  800 rec/s  aCmd +1.234  genMomentum ...", with the latest
// record's values, or without values before the first record.
std::string FormatLiveLine(std::size_t records, double recordsPerSecond, const Record* latest);

}  // namespace halvik::scope
