#include "tools/sim/SweepTable.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace halvik::simtool {

namespace {

constexpr const char* kRowTag = "halvik-sim-row";

std::string Cell(double v, double scale, const char* format) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v * scale);
    return text;
}

std::string Exact(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

const char* EndingToken(lockstep::Ending ending) {
    switch (ending) {
        case lockstep::Ending::kRanToEnd: return "ran-to-end";
        case lockstep::Ending::kStoppedItself: return "stopped-itself";
        case lockstep::Ending::kFailed: return "failed";
    }
    return "";
}

}  // namespace

void PrintTableHeader(std::FILE* out, lockstep::SweepSetting setting) {
    std::fprintf(out, "%12s  %-14s %9s %9s %9s %9s %9s %9s  %s\n", lockstep::SweepSettingName(setting), "outcome",
                 "1%/s", "10mrad/s", "max/mrad", "rms/mrad", "peak/A", "rate/r/s", "message");
}

void PrintTableRow(std::FILE* out, const lockstep::SweepPoint& p) {
    const lockstep::Summary& s = p.summary;
    std::fprintf(out, "%12g  %-14s %9s %9s %9s %9s %9.3f %9.3f  %s\n", p.value, lockstep::OutcomeName(s),
                 Cell(s.settle1Percent, 1, "%.3f").c_str(), Cell(s.settle10Mrad, 1, "%.3f").c_str(),
                 Cell(s.maxError, 1000, "%.2f").c_str(), Cell(s.rmsError, 1000, "%.2f").c_str(), s.peakCurrent,
                 s.peakHandRate, s.message.c_str());
}

void PrintTableEnd(std::FILE* out, lockstep::SweepSetting setting, const std::vector<lockstep::SweepPoint>& points) {
    const lockstep::Reach reach = lockstep::FindReach(points);
    const std::string name = lockstep::SweepSettingName(setting);
    if (setting == lockstep::SweepSetting::kSeed) {
        // Seeds have no order to reach along: the aggregate says it.
    } else if (std::isnan(reach.below) && std::isnan(reach.above)) {
        if (setting == lockstep::SweepSetting::kPhi0)
            std::fprintf(out, "catch region: none: the run nearest phi0 = 0 did not balance\n");
        else
            std::fprintf(out, "balances up to %s = none: the run nearest 0 did not balance\n", name.c_str());
    } else if (setting == lockstep::SweepSetting::kPhi0) {
        std::fprintf(out, "catch region: phi0 from %s to %s rad\n", Cell(reach.below, 1, "%g").c_str(),
                     Cell(reach.above, 1, "%g").c_str());
    } else {
        std::fprintf(out, "balances up to %s = %s\n", name.c_str(), Cell(reach.above, 1, "%g").c_str());
    }
    std::fprintf(out, "%s\n", lockstep::AggregateLine(points).c_str());
}

std::string FormatRow(lockstep::SweepSetting setting, double value, const lockstep::Summary& s, bool traceFailed) {
    std::string row = kRowTag;
    for (const std::string& field :
         {std::string(lockstep::SweepSettingName(setting)), Exact(value), std::string(EndingToken(s.ending)),
          Exact(s.fellAt), Exact(s.endTime), Exact(s.settle1Percent), Exact(s.settle10Mrad), Exact(s.maxError),
          Exact(s.rmsError), Exact(s.peakCurrent), Exact(s.peakHandRate), std::string(traceFailed ? "1" : "0"),
          s.message})
        row += "\t" + field;
    return row;
}

std::string ParseRow(const std::string& line, lockstep::SweepSetting* setting, lockstep::SweepPoint* point) {
    if (line.empty()) return "an empty line";
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (line.back() == '\t') fields.emplace_back();
    if (fields.size() != 14 || fields[0] != kRowTag) return "not a row of halvik-sim --row";
    lockstep::SweepSpec spec;
    if (!lockstep::ParseSweep(fields[1] + "=0:0:1", &spec).empty()) return "unknown setting " + fields[1];
    *setting = spec.setting;
    double numbers[10];
    const int numberFields[10] = {2, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int k = 0; k < 10; ++k) {
        const std::string& text = fields[static_cast<std::size_t>(numberFields[k])];
        char* end = nullptr;
        numbers[k] = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') return "not a number: " + text;
    }
    lockstep::Summary& s = point->summary;
    if (fields[3] == "ran-to-end")
        s.ending = lockstep::Ending::kRanToEnd;
    else if (fields[3] == "stopped-itself")
        s.ending = lockstep::Ending::kStoppedItself;
    else if (fields[3] == "failed")
        s.ending = lockstep::Ending::kFailed;
    else
        return "unknown ending " + fields[3];
    point->value = numbers[0];
    s.fellAt = numbers[1];
    s.endTime = numbers[2];
    s.settle1Percent = numbers[3];
    s.settle10Mrad = numbers[4];
    s.maxError = numbers[5];
    s.rmsError = numbers[6];
    s.peakCurrent = numbers[7];
    s.peakHandRate = numbers[8];
    point->traceFailed = numbers[9] != 0.0;
    s.message = fields[13];
    return "";
}

}  // namespace halvik::simtool
