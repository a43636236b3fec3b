// The columns halvik-blackbox gives of each cycle, the same in the CSV and
// in the MAT file: tick and time, the timing, the operator's settings, then
// the loop's state by the loop's own names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "blackbox/BoxReader.h"

namespace halvik::boxtool {

enum class ColumnKind { kUnsigned, kSigned, kInt32, kDouble };

struct BoxColumn {
    const char* name;
    ColumnKind kind;
    // The cycle's value as it is held: the number, or the bits of a double.
    std::uint64_t (*value)(const blackbox::Header& header, const blackbox::Cycle& cycle, std::size_t field);
    std::size_t field;  // for the state's columns: its index in kStateFields
};

const std::vector<BoxColumn>& BoxColumns();

// Seconds since the loop's first tick.
double TickTime(const blackbox::Header& header, const blackbox::Cycle& cycle);

}  // namespace halvik::boxtool
