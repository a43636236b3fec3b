// The files halvik-sim reads and writes, checked together before any is
// written.
#pragma once

#include <string>

#include "tools/sim/SimOptions.h"

namespace halvik::simtool {

// "" when no output (--box, --trace, --svg) is an input (--replay's box,
// --table's rows) or another output, and a MAT trace's name is a file or
// nothing yet; else the line that says which.
std::string SimFileCollision(const SimOptions& o);

}  // namespace halvik::simtool
