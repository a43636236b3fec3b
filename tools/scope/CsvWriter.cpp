#include "tools/scope/CsvWriter.h"

#include <charconv>
#include <cstdio>

namespace halvik::scope {

std::string FormatDouble(double v) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

void WriteCsv(std::ostream& out, const std::vector<Record>& records) {
    out << kCsvHeader << '\n';
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Sample i was produced i cycles after the first: i x 1.25 ms.
        char time[32];
        std::snprintf(time, sizeof time, "%.5f", static_cast<double>(i) / kStreamRate);
        out << i << ',' << time;
        for (double v : records[i]) {
            out << ',' << FormatDouble(v);
        }
        out << '\n';
    }
}

}  // namespace halvik::scope
