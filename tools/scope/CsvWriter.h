// The recorded run as CSV, written row by row as the records come.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/scope/StreamDecoder.h"

namespace halvik::scope {

// Header line of the CSV, without the line end.
inline constexpr const char* kCsvHeader = "sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad";

// One row: sample number, time in seconds at the stream's 800 records per
// second (sample / 800), and the four values in the shortest form that reads
// back to the same double ("nan", "inf", "-inf" for values that are no
// number); no line end.
std::string CsvRow(std::uint64_t sample, const Record& record);

// Writes the header at once, then one row per record appended, numbered from
// 0 for the first record received. Flushing is the caller's: the recorder
// flushes once a second, so that a killed recorder loses at most that second.
class CsvWriter {
public:
    explicit CsvWriter(std::ostream& out);
    void Append(const Record& record);
    std::uint64_t Rows() const { return rows_; }

private:
    std::ostream& out_;
    std::uint64_t rows_ = 0;
};

// One double in the shortest decimal form that reads back to the same value.
std::string FormatDouble(double v);

}  // namespace halvik::scope
