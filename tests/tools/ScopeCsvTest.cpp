// The recorder's CSV: one row per record.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <vector>

#include "tools/scope/CsvWriter.h"
#include "tools/scope/StreamDecoder.h"

namespace halvik::test {
namespace {

using scope::Record;

TEST(ScopeCsv, OneRowPerRecordWithSampleNumberAndTimeAt800Hz) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The middle record holds NaN and both infinities, which the expected rows print as nan, inf
    // and -inf. The last value, 1e-9, prints as 1e-09.
    const std::vector<Record> records = {{0.5, -1, 0.001, 0.1}, {nan, inf, -inf, 2}, {3, 0, -0.25, 1e-9}};
    std::ostringstream csv;
    // The header line comes out once, before the first row.
    scope::CsvWriter writer(csv);
    // Rows are numbered 0, 1, 2 in the order they are appended, and each time is the row's number
    // / 800.
    for (const Record& r : records) writer.Append(r);
    // Times: 0/800 = 0, 1/800 = 0.00125, 2/800 = 0.0025 s.
    EXPECT_EQ(csv.str(),
              "sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad\n"
              "0,0.00000,0.5,-1,0.001,0.1\n"
              "1,0.00125,nan,inf,-inf,2\n"
              "2,0.00250,3,0,-0.25,1e-09\n");
}

}  // namespace
}  // namespace halvik::test
