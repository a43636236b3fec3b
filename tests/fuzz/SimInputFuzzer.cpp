// halvik-sim's two readers of outside text: its command line and the rows
// --table merges. The first byte chooses: even, the rest is a rows file;
// odd, the rest is the arguments, split at NUL bytes. Whatever the input,
// neither may crash or take memory without bound (a sweep of endless
// values). Rows taken must be rows a run could have printed: one per value,
// each value one its option takes, figures finite where a run has them, and
// each reads back the same from the row FormatRow writes for it (a crossed
// sweep's rows: one per pair of values, of two settings). Options taken must
// describe a sweep of advancing values within its bound, and crossed sweeps
// of two settings within theirs. A refusal is one line without control
// characters.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lockstep/Sweep.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/SweepTable.h"

namespace {

using namespace halvik::simtool;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "halvik-sim took what it should have refused: %s\n", what);
    std::abort();
}

// A refusal is one line, with nothing a terminal would obey.
void CheckRefusal(const std::string& why) {
    for (char c : why)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("a refusal with a control character");
}

bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void Rows(const std::string& text) {
    std::istringstream in(text);
    SweepRows rows;
    CheckRefusal(ReadRows(in, "rows", &rows));
    std::set<std::pair<double, double>> values;
    if (rows.crossed && rows.crossSetting == rows.setting) Fail("rows of one setting crossed with itself");
    for (const lockstep::SweepPoint& p : rows.points) {
        if (rows.crossed != !std::isnan(p.crossValue)) Fail("a row that is not of the rows' kind");
        if (!values.insert({p.value, rows.crossed ? p.crossValue : 0.0}).second) Fail("two rows of one value");
        char value[32];
        std::snprintf(value, sizeof value, "%.17g", p.value);
        if (!CheckSettingValue(rows.setting, value).empty()) Fail("a value its option refuses");
        std::snprintf(value, sizeof value, "%.17g", p.crossValue);
        if (rows.crossed && !CheckSettingValue(rows.crossSetting, value).empty())
            Fail("a second value its option refuses");
        const std::string row =
            rows.crossed ? FormatCrossedRow(rows.setting, p.value, rows.crossSetting, p.crossValue, p.summary,
                                            p.traceFailed)
                         : FormatRow(rows.setting, p.value, p.summary, p.traceFailed);
        lockstep::SweepSetting setting;
        lockstep::SweepSetting crossSetting = rows.crossSetting;
        lockstep::SweepPoint again{};
        if (!ParseRow(row, &setting, &again, &crossSetting).empty()) Fail("a row that does not read back");
        const lockstep::Summary& a = p.summary;
        const lockstep::Summary& b = again.summary;
        if (setting != rows.setting || crossSetting != rows.crossSetting || again.value != p.value ||
            !Same(again.crossValue, p.crossValue) || b.ending != a.ending || b.message != a.message ||
            !Same(b.fellAt, a.fellAt) || b.endTime != a.endTime || !Same(b.settle1Percent, a.settle1Percent) ||
            !Same(b.settle10Mrad, a.settle10Mrad) || !Same(b.maxError, a.maxError) ||
            !Same(b.rmsError, a.rmsError) || b.peakCurrent != a.peakCurrent || b.peakHandRate != a.peakHandRate ||
            again.traceFailed != p.traceFailed)
            Fail("a row that reads back otherwise");
        if (!std::isfinite(a.endTime) || !std::isfinite(a.peakCurrent) || !std::isfinite(a.peakHandRate))
            Fail("a figure that is not finite");
    }
}

void Arguments(const std::string& text) {
    std::vector<std::string> words{"halvik-sim"};
    std::string word;
    for (char c : text) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    const SimOptionsResult r = ParseSimOptions(static_cast<int>(argv.size()), argv.data());
    CheckRefusal(r.error);
    if (!r.error.empty()) return;
    if (r.options.rowCrossed && r.options.rowSetting == r.options.rowCrossSetting) Fail("a row of one setting twice");
    if (!r.options.sweep) return;
    std::size_t runs = 1;
    for (const lockstep::SweepSpec* spec : {&r.options.sweepSpec, &r.options.crossSpec}) {
        if (spec == &r.options.crossSpec && !r.options.crossed) break;
        const std::vector<double> values = lockstep::SweepValues(*spec);
        if (values.empty() || values.size() > 10001) Fail("a sweep out of bounds");
        for (std::size_t i = 1; i < values.size(); ++i)
            if (!(values[i] > values[i - 1])) Fail("a sweep whose values do not advance");
        if (!(values.back() + spec->step > values.back())) Fail("a step that does not advance the value");
        runs *= values.size();
    }
    if (r.options.crossed && r.options.crossSpec.setting == r.options.sweepSpec.setting)
        Fail("a sweep crossed with itself");
    if (runs > lockstep::kMaxCrossedRuns && r.options.crossed) Fail("a crossed sweep out of bounds");
    // --help is answered whatever else is given: the options are not checked together then.
    if (r.options.help) return;
    if (!r.options.crossed && !r.options.chartPath.empty()) Fail("a chart of a sweep that is not crossed");
    if (r.options.crossed && !r.options.svgPath.empty()) Fail("a plot of runs of a crossed sweep");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        Rows(text);
    else
        Arguments(text);
    return 0;
}
