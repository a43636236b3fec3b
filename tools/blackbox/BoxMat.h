// A flight recorder's box as a MAT file: one variable per column of the
// CSV (BoxColumns.h), each a column of every cycle in its own class (uint64,
// int64, int32 or double, bit for bit as the box holds it), and `header`, a
// struct of the header's fields and how the run ended.
#pragma once

#include <string>

#include "blackbox/BoxReader.h"

namespace halvik::boxtool {

// "" once the file is in place, else one line; "" too, with nothing
// written, for a box that changed while it was read (Box::Changed says so).
std::string WriteBoxMat(const std::string& path, const blackbox::Box& box);

}  // namespace halvik::boxtool
