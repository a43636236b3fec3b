// halvik-sim: the controller against the simulated rig in lock-step, faster
// than real time; one run and its summary, or a sweep and its table.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "framework/platform/Platform.h"
#include "blackbox/BoxReader.h"
#include "blackbox/BoxRing.h"
#include "lockstep/LockStep.h"
#include "lockstep/MeasuredTiming.h"
#include "lockstep/TimingFile.h"
#include "blackbox/MotorLines.h"
#include "lockstep/Counterfactual.h"
#include "lockstep/Replay.h"
#include "lockstep/RunSummary.h"
#include "lockstep/Sweep.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/SimPlot.h"
#include "tools/sim/SweepTable.h"
#include "tools/sim/TraceMat.h"

namespace platform {
// Each run installs its rig's bus itself; ThreadCtl is never called.
int BringUpPortBus() { return 0; }
}  // namespace platform

namespace {

using namespace halvik::simtool;

// One line for a plot that could not be written, with the reason the failed
// write or close left in errno (cleared before it, so that none is invented).
bool WriteSvgFile(const std::string& path, const auto& write) {
    errno = 0;
    std::ofstream file(path);
    if (file) write(file);
    file.close();
    if (!file) {
        if (errno != 0)
            std::fprintf(stderr, "halvik-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        else
            std::fprintf(stderr, "halvik-sim: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// The scenarios of a sweep, in its order: of a crossed sweep, every value of
// the second setting for the first value of the first, then for the next.
struct SweepRuns {
    std::vector<lockstep::Scenario> scenarios;
    std::vector<lockstep::SweepPoint> points;  // the value(s) of each
};

SweepRuns RunsOf(const SimOptions& o) {
    SweepRuns runs;
    const std::vector<double> seconds = o.crossed ? lockstep::SweepValues(o.crossSpec) : std::vector<double>{NAN};
    for (double value : lockstep::SweepValues(o.sweepSpec)) {
        for (double crossValue : seconds) {
            lockstep::Scenario s = lockstep::WithSetting(o.scenario, o.sweepSpec.setting, value);
            if (o.crossed) s = lockstep::WithSetting(s, o.crossSpec.setting, crossValue);
            runs.scenarios.push_back(s);
            lockstep::SweepPoint point{};
            point.value = value;
            point.crossValue = crossValue;
            runs.points.push_back(point);
        }
    }
    return runs;
}

// The plot of a sweep's runs (--svg), or a crossed sweep's design chart
// (--chart): a sweep takes only the one that fits it.
bool WriteSweepCharts(const SimOptions& o, const lockstep::SweepSpec& spec, const lockstep::SweepSpec& cross,
                      const std::vector<lockstep::SweepPoint>& points) {
    if (!o.svgPath.empty() &&
        !WriteSvgFile(o.svgPath, [&](std::ostream& out) { WriteSweepPlot(out, spec, points); }))
        return false;
    return o.chartPath.empty() || WriteSvgFile(o.chartPath, [&](std::ostream& out) {
               WriteDesignChart(out, spec.setting, cross.setting, lockstep::DesignOf(cross.setting, points));
           });
}

int Sweep(const SimOptions& o) {
    const SweepRuns runs = RunsOf(o);
    std::vector<double> values;
    for (const lockstep::SweepPoint& p : runs.points) values.push_back(p.value);
    if (o.crossed)
        PrintCrossedHeader(stdout, o.sweepSpec.setting, o.crossSpec.setting);
    else
        PrintTableHeader(stdout, o.sweepSpec.setting);
    std::fflush(stdout);
    std::vector<lockstep::SweepPoint> points;
    bool failed = false;
    lockstep::RunSweep(runs.scenarios, values, o.jobs > 0 ? o.jobs : lockstep::AvailableCpus(),
                       [&](lockstep::SweepPoint p) {
                           p.crossValue = runs.points[points.size()].crossValue;
                           failed = failed || p.summary.ending == lockstep::Ending::kFailed || p.traceFailed;
                           if (o.crossed)
                               PrintCrossedRow(stdout, p);
                           else
                               PrintTableRow(stdout, p);
                           std::fflush(stdout);
                           points.push_back(p);
                       });
    if (o.crossed)
        PrintCrossedEnd(stdout, o.sweepSpec.setting, o.crossSpec.setting, points);
    else
        PrintTableEnd(stdout, o.sweepSpec.setting, points);
    if (!WriteSweepCharts(o, o.sweepSpec, o.crossSpec, points)) return 1;
    return failed ? 1 : 0;
}

// The sweep's runs, one command line each, that print their summary as a row.
int List(const SimOptions& o, const char* program) {
    std::string names = lockstep::SweepSettingName(o.sweepSpec.setting);
    if (o.crossed) names += "," + std::string(lockstep::SweepSettingName(o.crossSpec.setting));
    for (const lockstep::Scenario& s : RunsOf(o).scenarios) {
        // A law other than the standard one goes with each run, quoted for
        // the shell (a library's path may hold anything).
        std::string law;
        if (s.law != "standard") {
            law = " --law '";
            for (char c : s.law) law += c == '\'' ? std::string("'\\''") : std::string(1, c);
            law += "'";
        }
        std::printf("%s --seconds %.17g --phi0 %.17g --noise-mm %.17g --seed %u --latency-us %llu --camera-delay %d "
                    "--skip-ticks %.17g --jitter-us %llu%s --row %s\n",
                    program, s.seconds, s.phi0, s.noiseMm, s.seed, static_cast<unsigned long long>(s.latencyUs),
                    s.cameraDelayFrames, s.skipRate, static_cast<unsigned long long>(s.jitterUs), law.c_str(),
                    names.c_str());
    }
    return 0;
}

// The rows of a sweep's runs, from files ("-": standard input), as the
// sweep's table: in the order of the values, whatever order they came in.
int Table(const SimOptions& o) {
    SweepRows rows;
    for (const std::string& path : o.rowFiles) {
        std::ifstream file;
        errno = 0;
        if (path != "-") file.open(path);
        std::istream& in = path == "-" ? std::cin : file;
        if (!in) {
            std::fprintf(stderr, "halvik-sim: cannot read %s%s%s\n", Printable(path).c_str(), errno != 0 ? ": " : "",
                         errno != 0 ? std::strerror(errno) : "");
            return 2;
        }
        const std::string why = ReadRows(in, path, &rows);
        if (!why.empty()) {
            std::fprintf(stderr, "halvik-sim: %s\n", why.c_str());
            return 2;
        }
    }
    std::vector<lockstep::SweepPoint>& points = rows.points;
    const lockstep::SweepSetting setting = rows.setting;
    if (points.empty()) {
        std::fprintf(stderr, "halvik-sim: no rows in %s\n", Printable(o.rowFiles.front()).c_str());
        return 2;
    }
    // As the sweep would have refused them, before anything is printed.
    if (rows.crossed && !o.svgPath.empty()) {
        std::fprintf(stderr, "halvik-sim: --svg: not used by the rows of a crossed sweep, whose --chart draws the "
                             "figures of each value\n");
        return 2;
    }
    if (!rows.crossed && !o.chartPath.empty()) {
        std::fprintf(stderr, "halvik-sim: --chart: used by the rows of a crossed sweep only, not of one of %s\n",
                     lockstep::SweepSettingName(setting));
        return 2;
    }
    std::stable_sort(points.begin(), points.end(), [](const lockstep::SweepPoint& a, const lockstep::SweepPoint& b) {
        return a.value < b.value || (a.value == b.value && a.crossValue < b.crossValue);
    });
    bool failed = false;
    if (rows.crossed)
        PrintCrossedHeader(stdout, setting, rows.crossSetting);
    else
        PrintTableHeader(stdout, setting);
    for (const lockstep::SweepPoint& p : points) {
        failed = failed || p.summary.ending == lockstep::Ending::kFailed || p.traceFailed;
        if (rows.crossed)
            PrintCrossedRow(stdout, p);
        else
            PrintTableRow(stdout, p);
    }
    if (rows.crossed)
        PrintCrossedEnd(stdout, setting, rows.crossSetting, points);
    else
        PrintTableEnd(stdout, setting, points);
    lockstep::SweepSpec spec;
    spec.setting = setting;
    lockstep::SweepSpec cross;
    cross.setting = rows.crossSetting;
    if (!WriteSweepCharts(o, spec, cross, points)) return 1;
    return failed ? 1 : 0;
}

// The box of --replay, completed from its ring first where a run killed
// outright left its last seconds in memory (BoxRing.h); false, said, when
// it is no whole box.
bool ReadReplayedBox(const SimOptions& o, blackbox::Box* box) {
    std::string note;
    if (blackbox::CompleteBox(o.replayPath, &note) == blackbox::RingOutcome::kFailed)
        std::fprintf(stderr, "halvik-sim: %s: %s\n", o.replayPath.c_str(), note.c_str());
    std::string error;
    if (!blackbox::ReadBox(o.replayPath, box, &error)) {
        std::fprintf(stderr, "halvik-sim: %s: %s\n", o.replayPath.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Another law on the box's inputs: a report, whatever the law would have done.
int Counterfactual(const SimOptions& o) {
    blackbox::Box box;
    if (!ReadReplayedBox(o, &box)) return 2;
    const lockstep::CounterfactualResult result = lockstep::Counterfactual(box, o.replayRange, o.scenario.law);
    if (!result.error.empty()) {
        std::fprintf(stderr, "halvik-sim: %s: cannot compare: %s\n", o.replayPath.c_str(),
                     blackbox::Printable(result.error).c_str());
        return 2;
    }
    std::fputs(lockstep::CounterfactualText(box, result).c_str(), stdout);
    return 0;
}

int Replay(const SimOptions& o) {
    blackbox::Box box;
    if (!ReadReplayedBox(o, &box)) return 2;
    const lockstep::ReplayResult result = lockstep::Replay(box, o.replayRange, o.lawLibrary);
    const std::string line = lockstep::ReplayLine(result);
    // The box's last writes of the motor's lines, whoever made them.
    const std::string motor = blackbox::MotorLeftText(box);
    switch (result.outcome) {
        case lockstep::ReplayResult::Outcome::kIdentical:
            std::printf("%s\n%s\n", line.c_str(), motor.c_str());
            return 0;
        case lockstep::ReplayResult::Outcome::kDiverged:
            std::printf("%s\n%s\n", line.c_str(), motor.c_str());
            return 1;
        case lockstep::ReplayResult::Outcome::kCannot:
            break;
    }
    std::fprintf(stderr, "halvik-sim: %s: %s\n", o.replayPath.c_str(), line.c_str());
    return 2;
}

int Run(int argc, char** argv) {
    const SimOptionsResult parsed = ParseSimOptions(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "halvik-sim: %s\n", parsed.error.c_str());
        return 2;
    }
    SimOptions o = parsed.options;
    if (o.help) {
        std::fputs(kSimHelp, stdout);
        return 0;
    }
    if (!o.timingPath.empty()) {
        std::string error;
        std::size_t replayFrom = lockstep::kNoReplayStart;
        const lockstep::TickOrder order =
            o.scenario.releasesInOrder ? lockstep::TickOrder::kInOrder : lockstep::TickOrder::kDrawn;
        if (!lockstep::TimingFromFile(o.timingPath, &o.scenario.releaseLateNs, &error, order, &replayFrom)) {
            std::fprintf(stderr, "halvik-sim: --timing-from %s: %s\n", Printable(o.timingPath).c_str(),
                         Printable(error).c_str());
            return 2;
        }
        if (o.timingReplay) {
            if (replayFrom == lockstep::kNoReplayStart) {
                std::fprintf(stderr, "halvik-sim: --timing-replay: the motor never came on in %s: no run to replay\n",
                             Printable(o.timingPath).c_str());
                return 2;
            }
            o.scenario.releasesFrom = replayFrom;
        }
    }
    switch (o.mode) {
        case SimMode::kReplay: return Replay(o);
        case SimMode::kCounterfactual: return Counterfactual(o);
        case SimMode::kTable: return Table(o);
        case SimMode::kList: return List(o, argv[0]);
        case SimMode::kSweep: return Sweep(o);
        case SimMode::kRun:
        case SimMode::kRow: break;
    }
    // A MAT trace is made from the CSV the run's process writes in memory.
    lockstep::Scenario scenario = o.scenario;
    TraceInMemory matTrace;
    const bool mat = IsMatName(o.scenario.tracePath);
    if (mat) {
        if (const std::string why = matTrace.Open(); !why.empty()) {
            std::fprintf(stderr, "halvik-sim: cannot write %s: %s\n", o.scenario.tracePath.c_str(), why.c_str());
            return 1;
        }
        scenario.tracePath = matTrace.Path();
    }
    lockstep::RunResult run = lockstep::RunLockStep(scenario);
    if (run.boxRefused) {
        std::fprintf(stderr, "halvik-sim: %s\n", run.message.c_str());
        return 2;
    }
    const lockstep::Summary summary = lockstep::Summarise(run);
    // A run that never ran or whose process died leaves no MAT file.
    if (mat && !run.traceFailed && summary.ending != lockstep::Ending::kFailed) {
        const std::string failed =
            WriteTraceMat(o.scenario.tracePath, matTrace, o.scenario, lockstep::SummaryLine(summary));
        if (!failed.empty()) {
            std::fprintf(stderr, "halvik-sim: %s\n", failed.c_str());
            run.traceFailed = true;
        }
    }
    if (o.row.empty()) {
        std::printf("%s\n", lockstep::SummaryLine(summary).c_str());
    } else {
        // The row of a sweep's run: its status tells only whether it took place.
        const lockstep::SweepSetting setting = o.rowSetting;
        const lockstep::SweepSetting cross = o.rowCrossSetting;
        const std::string row =
            o.rowCrossed ? FormatCrossedRow(setting, lockstep::SettingOf(o.scenario, setting), cross,
                                            lockstep::SettingOf(o.scenario, cross), summary, run.traceFailed)
                         : FormatRow(setting, lockstep::SettingOf(o.scenario, setting), summary, run.traceFailed);
        std::printf("%s\n", row.c_str());
        return summary.ending == lockstep::Ending::kFailed || run.traceFailed ? 1 : 0;
    }
    if (!o.svgPath.empty() &&
        !WriteSvgFile(o.svgPath, [&](std::ostream& out) { WriteRunPlot(out, o.scenario, run); }))
        return 1;
    if (run.traceFailed) return 1;  // said by the run's own process
    return summary.Balanced() ? 0 : 1;
}

// What the tool prints is its result: a summary, a table, the row another
// program merges into a sweep. Output that never reached its file or pipe (a
// full disk) is said, and the status is not that of success.
int EndWithOutputWritten(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "halvik-sim: cannot write standard output%s%s\n", errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) { return EndWithOutputWritten(Run(argc, argv)); }
