/*
 * Writes the text table of a sweep and the machine-readable row of each run, and reads such rows
 * back so that a sweep split over several processes can be merged again. PrintTableHeader, then
 * PrintTableRow per run, then PrintTableEnd make a plain table; the Crossed variants do the same
 * for two settings. FormatRow and FormatCrossedRow write one tab-separated line whose field order
 * ParseRow reads by position. ReadRows feeds ParseRow one line at a time through NextLine and
 * collects the rows in a SweepRows shared across calls, so rows of one sweep can come from several
 * files.
 */
#include "tools/sim/SweepTable.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>

#include "tools/sim/SimOptions.h"

namespace halvik::simtool {

namespace {

constexpr const char* kRowTag = "halvik-sim-row";

// NaN, a figure the run does not have, prints as "-". Otherwise the value is scaled first: a
// maxError of 0.0123 rad with scale 1000 and "%.2f" prints "12.30".
std::string Cell(double v, double scale, const char* format) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v * scale);
    return text;
}

// Seventeen significant digits are enough for any double to read back to the same bits, which is
// what lets ParseRow rebuild a run exactly.
std::string Exact(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// These tokens are the only ones ParseRow accepts for the ending field.
const char* EndingToken(lockstep::Ending ending) {
    switch (ending) {
        case lockstep::Ending::kRanToEnd: return "ran-to-end";
        case lockstep::Ending::kStoppedItself: return "stopped-itself";
        case lockstep::Ending::kFailed: return "failed";
    }
    // Reached only for a value outside the three enumerators; the row then carries an empty
    // ending, which ParseRow refuses.
    return "";
}

}  // namespace

namespace {

// The columns after the value(s).
void PrintFiguresHeader(std::FILE* out) {
    std::fprintf(out, "  %-14s %9s %9s %9s %9s %9s %9s  %s\n", "outcome", "1%/s", "10mrad/s", "max/mrad", "rms/mrad",
                 "peak/A", "rate/r/s", "message");
}

void PrintFigures(std::FILE* out, const lockstep::Summary& s) {
    // A law other than the standard one is named after the message.
    const bool otherLaw = !s.law.empty() && s.law != "standard";
    std::fprintf(out, "  %-14s %9s %9s %9s %9s %9.3f %9.3f  %s%s%s\n", lockstep::OutcomeName(s),
                 Cell(s.settle1Percent, 1, "%.3f").c_str(), Cell(s.settle10Mrad, 1, "%.3f").c_str(),
                 Cell(s.maxError, 1000, "%.2f").c_str(), Cell(s.rmsError, 1000, "%.2f").c_str(), s.peakCurrent,
                 s.peakHandRate, s.message.c_str(), otherLaw && !s.message.empty() ? "; " : "",
                 otherLaw ? ("law " + s.law).c_str() : "");
}

}  // namespace

void PrintTableHeader(std::FILE* out, lockstep::SweepSetting setting) {
    std::fprintf(out, "%12s", lockstep::SweepSettingName(setting));
    PrintFiguresHeader(out);
}

void PrintTableRow(std::FILE* out, const lockstep::SweepPoint& p) {
    std::fprintf(out, "%12g", p.value);
    PrintFigures(out, p.summary);
}

void PrintTableEnd(std::FILE* out, lockstep::SweepSetting setting, const std::vector<lockstep::SweepPoint>& points) {
    // FindReach gives NaN for an end with no reach; both NaN means the run nearest zero did not
    // balance.
    const lockstep::Reach reach = lockstep::FindReach(points);
    const std::string name = lockstep::SweepSettingName(setting);
    if (setting == lockstep::SweepSetting::kSeed || setting == lockstep::SweepSetting::kPoles) {
        // Seeds have no order to reach along, and a pole location is no
        // distance from a start: the aggregate says it.
    } else if (std::isnan(reach.below) && std::isnan(reach.above)) {
        // phi0 can reach both ways, so it reports a region below and above; every other ordered
        // setting reports only the upper reach.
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

void PrintCrossedHeader(std::FILE* out, lockstep::SweepSetting first, lockstep::SweepSetting second) {
    std::fprintf(out, "%12s %12s", lockstep::SweepSettingName(first), lockstep::SweepSettingName(second));
    PrintFiguresHeader(out);
}

void PrintCrossedRow(std::FILE* out, const lockstep::SweepPoint& p) {
    std::fprintf(out, "%12g %12g", p.value, p.crossValue);
    PrintFigures(out, p.summary);
}

void PrintCrossedEnd(std::FILE* out, lockstep::SweepSetting first, lockstep::SweepSetting second,
                     const std::vector<lockstep::SweepPoint>& points) {
    // DesignOf groups the runs by the first setting's value and yields one DesignFigures per
    // value.
    for (const lockstep::DesignFigures& f : lockstep::DesignOf(second, points))
        std::fprintf(out, "%s\n", lockstep::DesignLine(first, second, f).c_str());
    std::fprintf(out, "%s\n", lockstep::AggregateLine(points).c_str());
}

namespace {

std::string RowOf(const std::vector<std::string>& settings, const lockstep::Summary& s, bool traceFailed) {
    std::string row = kRowTag;
    for (const std::string& field : settings) row += "\t" + field;
    // The order here fixes the field positions ParseRow reads: ending at 3, the eight figures at 4
    // to 11 in kFigures' order, the trace flag at 12 and the message at 13 (after the crossed pair
    // is removed). The message goes last and unquoted, so a tab or control character in it makes
    // the row unreadable to ParseRow.
    for (const std::string& field :
         {std::string(EndingToken(s.ending)),
          Exact(s.fellAt), Exact(s.endTime), Exact(s.settle1Percent), Exact(s.settle10Mrad), Exact(s.maxError),
          Exact(s.rmsError), Exact(s.peakCurrent), Exact(s.peakHandRate), std::string(traceFailed ? "1" : "0"),
          s.message})
        row += "\t" + field;
    return row;
}

}  // namespace

std::string FormatRow(lockstep::SweepSetting setting, double value, const lockstep::Summary& s, bool traceFailed) {
    return RowOf({lockstep::SweepSettingName(setting), Exact(value)}, s, traceFailed);
}

std::string FormatCrossedRow(lockstep::SweepSetting setting, double value, lockstep::SweepSetting crossSetting,
                             double crossValue, const lockstep::Summary& s, bool traceFailed) {
    return RowOf({lockstep::SweepSettingName(setting), Exact(value), lockstep::SweepSettingName(crossSetting),
                  Exact(crossValue)},
                 s, traceFailed);
}

namespace {

// A figure of a row's summary: what FormatRow writes, finite, NaN only where
// the summary has none, never below 0 where it is a size.
struct Figure {
    // A pointer to the Summary member this figure reads into, so one loop in ParseRow fills all
    // eight.
    double lockstep::Summary::*field;
    const char* name;
    // Whether NaN is allowed, for figures a run may lack, such as the fall time of a run that did
    // not fall.
    bool mayBeNone;
    // A size cannot be negative, so ReadFigure refuses values below 0 for it.
    bool size;
};

// Must stay in the same order as the figures RowOf writes; ParseRow reads the kth entry from field
// 4 + k.
constexpr Figure kFigures[] = {
    {&lockstep::Summary::fellAt, "the time it fell", true, false},
    {&lockstep::Summary::endTime, "the end time", false, false},
    {&lockstep::Summary::settle1Percent, "the settling time to 1%", true, false},
    {&lockstep::Summary::settle10Mrad, "the settling time to 10 mrad", true, false},
    {&lockstep::Summary::maxError, "the largest error", true, true},
    {&lockstep::Summary::rmsError, "the RMS error", true, true},
    {&lockstep::Summary::peakCurrent, "the peak current", false, true},
    {&lockstep::Summary::peakHandRate, "the peak hand rate", false, true},
};

bool ReadFigure(const std::string& text, const Figure& figure, double* value) {
    // printf writes a NaN as "nan" or "-nan"; both are taken, but only where the figure may be
    // missing.
    if (text == "nan" || text == "-nan") {
        *value = NAN;
        return figure.mayBeNone;
    }
    // strtod would skip leading whitespace, so it is refused here; "*end == '\0'" below refuses
    // trailing text, so "1.5x" and " 1.5" both fail, as do "inf" and a negative largest error.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(*value) && !(figure.size && *value < 0.0);
}

}  // namespace

namespace {

// A setting's name and value in a row: `*spec` takes the setting.
std::string ReadSetting(const std::string& name, const std::string& value, lockstep::SweepSpec* spec) {
    // The range after '=' only gives ParseSweep a whole option to read; a non-empty result means
    // the name is no known setting.
    if (!lockstep::ParseSweep(name + "=0:0:1", spec).empty()) return "unknown setting " + name;
    // The value as the option of a single run takes it: a row can hold no run
    // that halvik-sim would refuse to make.
    const std::string why = CheckSettingValue(spec->setting, value);
    return why.empty() ? "" : name + " " + value + ": " + why;
}

}  // namespace

std::string ParseRow(const std::string& line, lockstep::SweepSetting* setting, lockstep::SweepPoint* point,
                     lockstep::SweepSetting* crossSetting) {
    if (line.empty()) return "an empty line";
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    // getline yields no field for a trailing tab, so a row with an empty message would count 13
    // fields; the empty field is added back. The earlier empty-line check makes back() valid.
    if (line.back() == '\t') fields.emplace_back();
    // A plain row has 14 fields: tag, name, value, ending, eight figures, trace flag and message;
    // a crossed row has the second name and value as well, 16.
    if ((fields.size() != 14 && fields.size() != 16) || fields[0] != kRowTag) return "not a row of halvik-sim --row";
    const bool crossed = fields.size() == 16;
    if (crossed && crossSetting == nullptr) return "a row of a crossed sweep";
    lockstep::SweepSpec spec;
    if (std::string why = ReadSetting(fields[1], fields[2], &spec); !why.empty()) return why;
    lockstep::SweepSpec cross;
    // Copied before the erase below moves the fields it came from.
    const std::string crossValue = crossed ? fields[4] : "";
    if (crossed) {
        if (std::string why = ReadSetting(fields[3], fields[4], &cross); !why.empty()) return why;
        if (std::string why = lockstep::CheckCrossing(spec, cross); !why.empty()) return why;
        // Removing the second name and value gives a crossed row the same positions as a plain one
        // from here on.
        fields.erase(fields.begin() + 3, fields.begin() + 5);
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
    // Each figure is written straight into the summary through its member pointer, so a refused
    // row can leave the point's summary partly filled.
    for (std::size_t k = 0; k < std::size(kFigures); ++k) {
        const std::string& text = fields[4 + k];
        if (!ReadFigure(text, kFigures[k], &(s.*kFigures[k].field)))
            return std::string(kFigures[k].name) + ": not a figure of a run: " + text;
    }
    if (fields[12] != "0" && fields[12] != "1") return "the trace's failure: expected 0 or 1, not " + fields[12];
    // Bytes of 0x80 and above pass, so UTF-8 text in the message is kept; tab cannot occur here
    // since it split the fields.
    for (char c : fields[13])
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a control character in the message";
    *setting = spec.setting;
    // The value has already passed CheckSettingValue, so only its number is taken here.
    point->value = std::strtod(fields[2].c_str(), nullptr);
    point->crossValue = NAN;
    if (crossed) {
        *crossSetting = cross.setting;
        point->crossValue = std::strtod(crossValue.c_str(), nullptr);
    }
    point->traceFailed = fields[12] == "1";
    s.message = fields[13];
    return "";
}

namespace {

// Far more than any row FormatRow writes: a file of one endless line (a
// device, a file that is no table) is refused before it fills the memory.
constexpr std::size_t kLongestRow = 4096;

// The next line of `in` without its LF; false at the end. `*tooLong` when it
// ran past kLongestRow (the rest of it is left unread).
bool NextLine(std::istream& in, std::string* line, bool* tooLong) {
    line->clear();
    *tooLong = false;
    // The limit is checked before each character is stored: a line of exactly 4096 characters and
    // an LF is read whole, while a 4097th character sets tooLong.
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        if (c == '\n') return true;
        if (line->size() == kLongestRow) {
            *tooLong = true;
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
    // A last line without an LF still counts; an empty remainder means the end.
    return !line->empty();
}

}  // namespace

namespace {

std::string ReadText(std::istream& in, const std::string& name, SweepRows* rows);

}  // namespace

std::string ReadRows(std::istream& in, const std::string& name, SweepRows* rows) {
    // The error text can quote what the file holds, so it goes through Printable before it is
    // returned.
    return Printable(ReadText(in, name, rows));
}

namespace {

// What a row is of: "phi0", or "poles crossed with seed".
std::string RowsOf(lockstep::SweepSetting setting, bool crossed, lockstep::SweepSetting crossSetting) {
    std::string of = lockstep::SweepSettingName(setting);
    return crossed ? of + " crossed with " + lockstep::SweepSettingName(crossSetting) : of;
}

// A run's place in its sweep: its value, and the second one in a crossed sweep.
std::pair<double, double> Key(const lockstep::SweepPoint& p, bool crossed) {
    // A plain sweep keys every row at 0.0 in the second place, so only its value tells rows apart.
    return {p.value, crossed ? p.crossValue : 0.0};
}

std::string ReadText(std::istream& in, const std::string& name, SweepRows* rows) {
    int lineNumber = 0;
    int blankLine = 0;  // the first blank line; only blank lines may follow it
    std::map<std::pair<double, double>, std::size_t> byValue;
    // Seeded with the rows already held, so a row repeated in a later file is caught as well as
    // one repeated in the same file.
    for (std::size_t i = 0; i < rows->points.size(); ++i) byValue.emplace(Key(rows->points[i], rows->crossed), i);
    std::string line;
    for (bool tooLong = false; NextLine(in, &line, &tooLong);) {
        ++lineNumber;
        const std::string at = name + ":" + std::to_string(lineNumber) + ": ";
        if (tooLong) return at + "a line longer than any row";
        // Rows written on, or carried through, a system that ends lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) {
            if (blankLine == 0) blankLine = lineNumber;
            continue;
        }
        if (blankLine != 0) return name + ":" + std::to_string(blankLine) + ": a blank line among the rows";
        lockstep::SweepPoint point{};
        lockstep::SweepSetting setting;
        // ParseRow writes it only for crossed rows, so plain rows keep this value in
        // rows->crossSetting.
        lockstep::SweepSetting crossSetting = lockstep::SweepSetting::kPhi0;
        const std::string why = ParseRow(line, &setting, &point, &crossSetting);
        if (!why.empty()) return at + why;
        const bool crossed = !std::isnan(point.crossValue);
        const std::string of = RowsOf(setting, crossed, crossSetting);
        // The first row accepted fixes what the rows are of; every later one, from any file, must
        // match it.
        if (!rows->points.empty() && of != RowsOf(rows->setting, rows->crossed, rows->crossSetting))
            return at + "a row of " + of + " among rows of " + RowsOf(rows->setting, rows->crossed, rows->crossSetting);
        // No crossed sweep makes more runs: rows beyond them are not its own.
        if (crossed && rows->points.size() == lockstep::kMaxCrossedRuns)
            return at + "more rows than the " + std::to_string(lockstep::kMaxCrossedRuns) +
                   " runs a crossed sweep may make";
        // One run per value: a row given twice would count its run twice.
        const auto [first, added] = byValue.emplace(Key(point, crossed), rows->points.size());
        if (!added)
            return at + "a second row of " + lockstep::SweepSettingName(setting) + " " + Exact(point.value) +
                   (crossed ? std::string(", ") + lockstep::SweepSettingName(crossSetting) + " " +
                                  Exact(point.crossValue)
                            : std::string()) +
                   " (the first: " + rows->where[first->second] + ")";
        rows->setting = setting;
        rows->crossed = crossed;
        rows->crossSetting = crossSetting;
        rows->points.push_back(point);
        rows->where.push_back(name + ":" + std::to_string(lineNumber));
    }
    // bad() separates a failed read from the ordinary end of the stream, which only sets eof and
    // fail.
    if (in.bad()) return name + ": cannot read";
    return "";
}

}  // namespace

}  // namespace halvik::simtool
