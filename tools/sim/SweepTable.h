// halvik-sim's sweep table: its header, a row per run, the reach and the
// aggregate; and the machine-readable row of one run, from which the table
// of a sweep split over many processes or machines is merged again.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "lockstep/Sweep.h"

namespace halvik::simtool {

void PrintTableHeader(std::FILE* out, lockstep::SweepSetting setting);
void PrintTableRow(std::FILE* out, const lockstep::SweepPoint& point);
// The reach line and the aggregate line.
void PrintTableEnd(std::FILE* out, lockstep::SweepSetting setting, const std::vector<lockstep::SweepPoint>& points);

// A crossed sweep's table: both values lead each row; it ends with a line
// per value of the first setting (DesignLine) and the aggregate over all
// runs. `points` sorted by value, then by crossValue.
void PrintCrossedHeader(std::FILE* out, lockstep::SweepSetting first, lockstep::SweepSetting second);
void PrintCrossedRow(std::FILE* out, const lockstep::SweepPoint& point);
void PrintCrossedEnd(std::FILE* out, lockstep::SweepSetting first, lockstep::SweepSetting second,
                     const std::vector<lockstep::SweepPoint>& points);

// One run's summary as one line of tab-separated fields, numbers written so
// that they read back exactly: "halvik-sim-row", the setting's name, its
// value, then the summary, the controller's message last.
std::string FormatRow(lockstep::SweepSetting setting, double value, const lockstep::Summary& summary,
                      bool traceFailed);
// The row of a run of a crossed sweep: the second setting's name and value
// follow the first's.
std::string FormatCrossedRow(lockstep::SweepSetting setting, double value, lockstep::SweepSetting crossSetting,
                             double crossValue, const lockstep::Summary& summary, bool traceFailed);
// Reads a line that FormatRow wrote; "" when read, else what is wrong. Its
// value is taken as the option of the setting takes it, its figures as a run
// gives them. A crossed row sets `*crossSetting` and the point's
// crossValue; without `crossSetting` it is refused.
std::string ParseRow(const std::string& line, lockstep::SweepSetting* setting, lockstep::SweepPoint* point,
                     lockstep::SweepSetting* crossSetting = nullptr);

// The rows of one sweep, as read so far: one setting (or two crossed), one
// row per value (per pair of values).
struct SweepRows {
    lockstep::SweepSetting setting = lockstep::SweepSetting::kPhi0;
    bool crossed = false;
    lockstep::SweepSetting crossSetting = lockstep::SweepSetting::kPhi0;
    std::vector<lockstep::SweepPoint> points;  // in the order read
    std::vector<std::string> where;            // "NAME:LINE" of each
};

// Adds the rows of `in`, called `name`, to `rows`. Lines may end in CR LF,
// and blank lines may end the file. "" when every row was taken, else the
// first that was not, as "NAME:LINE: what is wrong".
std::string ReadRows(std::istream& in, const std::string& name, SweepRows* rows);

}  // namespace halvik::simtool
