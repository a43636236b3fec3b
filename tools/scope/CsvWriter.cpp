/*
 * Formats the recorded stream as CSV. CsvWriter writes the header once when it is built, then
 * numbers each appended record in order and writes it through CsvRow, which adds the time and the
 * four values.
 */
#include "tools/scope/CsvWriter.h"

#include <charconv>
#include <cstdio>

namespace halvik::scope {

std::string FormatDouble(double v) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

std::string CsvRow(std::uint64_t sample, const Record& record) {
    // Sample i was produced i cycles after the first: i x 1.25 ms.
    char head[64];
    // The time is sample / 800 to five decimals: sample 3 gives 0.00375.
    std::snprintf(head, sizeof head, "%llu,%.5f", static_cast<unsigned long long>(sample),
                  static_cast<double>(sample) / kStreamRate);
    std::string row = head;
    for (double v : record) {
        row += ',';
        row += FormatDouble(v);
    }
    return row;
}

CsvWriter::CsvWriter(std::ostream& out) : out_(out) { out_ << kCsvHeader << '\n'; }

// rows_ is taken and then incremented, so the first record is numbered 0.
void CsvWriter::Append(const Record& record) { out_ << CsvRow(rows_++, record) << '\n'; }

}  // namespace halvik::scope
