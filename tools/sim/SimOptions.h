// halvik-sim's command line.
#pragma once

#include <string>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/Replay.h"
#include "lockstep/Sweep.h"

namespace halvik::simtool {

// What halvik-sim does: each option belongs to the modes that use it, and
// one that a mode would ignore is refused.
enum class SimMode {
    kRun,     // one run and its summary
    kRow,     // --row: one run and its row
    kSweep,   // --sweep: its runs and their table
    kList,    // --sweep with --list: the runs' command lines
    kTable,   // --table: the table from rows
    kReplay,  // --replay: a box replayed
    kCounterfactual,  // --replay with --law: another law on a box's inputs
};

struct SimOptions {
    SimMode mode = SimMode::kRun;
    lockstep::Scenario scenario;
    bool sweep = false;
    lockstep::SweepSpec sweepSpec;
    // A second --sweep: every value of the first with every value of this
    // one, and the figures of each value of the first over its runs.
    bool crossed = false;
    lockstep::SweepSpec crossSpec;
    std::string svgPath;    // "" for none
    std::string chartPath;  // --chart: the crossed sweep's figures per value as SVG; "" for none
    int jobs = 0;         // runs of a sweep at once; 0: one per CPU
    bool list = false;    // --list: the sweep's runs as command lines
    // --row NAME or NAME,NAME2: the run's summary as one machine-readable
    // row, for a sweep over NAME (crossed with NAME2); "" for the summary line.
    std::string row;
    lockstep::SweepSetting rowSetting = lockstep::SweepSetting::kPhi0;
    bool rowCrossed = false;
    lockstep::SweepSetting rowCrossSetting = lockstep::SweepSetting::kPhi0;
    bool table = false;   // --table: merge rows into a sweep's table
    std::vector<std::string> rowFiles;
    std::string replayPath;  // a box to replay instead of a run, "" for none
    // --timing-from: a box whose release timing the runs draw their ticks
    // from (read before any run, into scenario.releaseLateNs); "" for none.
    std::string timingPath;
    // --timing-replay: its ticks in order from the recorded run's m on.
    bool timingReplay = false;
    lockstep::ReplayRange replayRange;
    bool help = false;
    std::string lawError;  // why --law was refused
    bool lawGiven = false;  // --law: with --replay, the law run on the box's inputs
    std::string lawLibrary;  // --law-library: the library a replayed box's law may load
};

struct SimOptionsResult {
    SimOptions options;
    std::string error;  // one line naming the option and what it expects; "" when accepted
};

SimOptionsResult ParseSimOptions(int argc, const char* const* argv);

// `text` with each control character shown as '?': a message that quotes
// what it was given stays one line, with nothing a terminal would obey.
std::string Printable(std::string text);

// Whether `text` is a value of the option of `setting` (--phi0 for phi0, ...)
// as that option takes it: "" when it is, else what the option expects. The
// values of a sweep and of a sweep's rows are taken by it.
std::string CheckSettingValue(lockstep::SweepSetting setting, const std::string& text);

extern const char* const kSimHelp;

}  // namespace halvik::simtool
