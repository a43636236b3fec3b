/*
 * Builds the recording status line from a record count, a rate and, when a record is given, its
 * value for each of the kSignals signals.
 */
#include "tools/scope/LiveLine.h"

#include <cstdio>

namespace halvik::scope {

std::string FormatLiveLine(std::size_t records, double recordsPerSecond, const Record* latest) {
    char text[256];
    int used = std::snprintf(text, sizeof text, "%zu records  %.0f rec/s", records, recordsPerSecond);
    if (latest != nullptr) {
        // snprintf returns the length it wanted, so once `used` reaches the buffer's size the text
        // is already cut short and no more values are appended.
        for (int i = 0; i < kSignals && used < static_cast<int>(sizeof text); ++i) {
            used += std::snprintf(text + used, sizeof text - used, "  %s %+.4g", kSignalInfo[i].name, (*latest)[i]);
        }
    }
    return text;
}

}  // namespace halvik::scope
