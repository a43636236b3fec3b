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
#include "blackbox/MotorLines.h"
#include "lockstep/Replay.h"
#include "lockstep/RunSummary.h"
#include "lockstep/Sweep.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/SimPlot.h"
#include "tools/sim/SweepTable.h"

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

int Sweep(const SimOptions& o) {
    std::vector<lockstep::Scenario> scenarios;
    const std::vector<double> values = lockstep::SweepValues(o.sweepSpec);
    for (double value : values) scenarios.push_back(lockstep::WithSetting(o.scenario, o.sweepSpec.setting, value));
    PrintTableHeader(stdout, o.sweepSpec.setting);
    std::fflush(stdout);
    std::vector<lockstep::SweepPoint> points;
    bool failed = false;
    lockstep::RunSweep(scenarios, values, o.jobs > 0 ? o.jobs : lockstep::AvailableCpus(),
                       [&](const lockstep::SweepPoint& p) {
                           failed = failed || p.summary.ending == lockstep::Ending::kFailed || p.traceFailed;
                           PrintTableRow(stdout, p);
                           std::fflush(stdout);
                           points.push_back(p);
                       });
    PrintTableEnd(stdout, o.sweepSpec.setting, points);
    if (!o.svgPath.empty() &&
        !WriteSvgFile(o.svgPath, [&](std::ostream& out) { WriteSweepPlot(out, o.sweepSpec, points); }))
        return 1;
    return failed ? 1 : 0;
}

// The sweep's runs, one command line each, that print their summary as a row.
int List(const SimOptions& o, const char* program) {
    const lockstep::SweepSetting setting = o.sweepSpec.setting;
    const std::string name = lockstep::SweepSettingName(setting);
    for (double value : lockstep::SweepValues(o.sweepSpec)) {
        const lockstep::Scenario s = lockstep::WithSetting(o.scenario, setting, value);
        std::printf("%s --seconds %.17g --phi0 %.17g --noise-mm %.17g --seed %u --latency-us %llu --camera-delay %d "
                    "--skip-ticks %.17g --jitter-us %llu --row %s\n",
                    program, s.seconds, s.phi0, s.noiseMm, s.seed, static_cast<unsigned long long>(s.latencyUs),
                    s.cameraDelayFrames, s.skipRate, static_cast<unsigned long long>(s.jitterUs), name.c_str());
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
    std::stable_sort(points.begin(), points.end(),
                     [](const lockstep::SweepPoint& a, const lockstep::SweepPoint& b) { return a.value < b.value; });
    bool failed = false;
    PrintTableHeader(stdout, setting);
    for (const lockstep::SweepPoint& p : points) {
        failed = failed || p.summary.ending == lockstep::Ending::kFailed || p.traceFailed;
        PrintTableRow(stdout, p);
    }
    PrintTableEnd(stdout, setting, points);
    lockstep::SweepSpec spec;
    spec.setting = setting;
    if (!o.svgPath.empty() && !WriteSvgFile(o.svgPath, [&](std::ostream& out) { WriteSweepPlot(out, spec, points); }))
        return 1;
    return failed ? 1 : 0;
}

int Replay(const SimOptions& o) {
    // A run killed outright left its last seconds in memory (BoxRing.h).
    std::string note;
    if (blackbox::CompleteBox(o.replayPath, &note) == blackbox::RingOutcome::kFailed)
        std::fprintf(stderr, "halvik-sim: %s: %s\n", o.replayPath.c_str(), note.c_str());
    blackbox::Box box;
    std::string error;
    if (!blackbox::ReadBox(o.replayPath, &box, &error)) {
        std::fprintf(stderr, "halvik-sim: %s: %s\n", o.replayPath.c_str(), error.c_str());
        return 2;
    }
    const lockstep::ReplayResult result = lockstep::Replay(box, o.replayRange);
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
        if (!lockstep::TimingFromBoxFile(o.timingPath, &o.scenario.releaseLateNs, &error)) {
            std::fprintf(stderr, "halvik-sim: --timing-from %s: %s\n", Printable(o.timingPath).c_str(),
                         Printable(error).c_str());
            return 2;
        }
    }
    switch (o.mode) {
        case SimMode::kReplay: return Replay(o);
        case SimMode::kTable: return Table(o);
        case SimMode::kList: return List(o, argv[0]);
        case SimMode::kSweep: return Sweep(o);
        case SimMode::kRun:
        case SimMode::kRow: break;
    }
    const lockstep::RunResult run = lockstep::RunLockStep(o.scenario);
    if (run.boxRefused) {
        std::fprintf(stderr, "halvik-sim: %s\n", run.message.c_str());
        return 2;
    }
    const lockstep::Summary summary = lockstep::Summarise(run);
    if (o.row.empty()) {
        std::printf("%s\n", lockstep::SummaryLine(summary).c_str());
    } else {
        // The row of a sweep's run: its status tells only whether it took place.
        lockstep::SweepSpec spec;
        lockstep::ParseSweep(o.row + "=0:0:1", &spec);
        std::printf("%s\n", FormatRow(spec.setting, lockstep::SettingOf(o.scenario, spec.setting), summary,
                                      run.traceFailed).c_str());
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
