// halvik-sim: the controller against the simulated rig in lock-step, faster
// than real time; one run and its summary, or a sweep and its table.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/platform/Platform.h"
#include "lockstep/LockStep.h"
#include "lockstep/RunSummary.h"
#include "lockstep/Sweep.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/SimPlot.h"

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

std::string Cell(double v, double scale, const char* format) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v * scale);
    return text;
}

int Sweep(const SimOptions& o) {
    const std::string name = lockstep::SweepSettingName(o.sweepSpec.setting);
    std::printf("%12s  %-14s %9s %9s %9s %9s %9s %9s  %s\n", name.c_str(), "outcome", "1%/s", "10mrad/s",
                "max/mrad", "rms/mrad", "peak/A", "rate/r/s", "message");
    std::vector<lockstep::SweepPoint> points;
    bool failed = false;
    for (double value : lockstep::SweepValues(o.sweepSpec)) {
        const lockstep::Scenario scenario = lockstep::WithSetting(o.scenario, o.sweepSpec.setting, value);
        const lockstep::RunResult run = lockstep::RunLockStep(scenario);
        const lockstep::Summary s = lockstep::Summarise(run);
        failed = failed || s.ending == lockstep::Ending::kFailed || run.traceFailed;
        const char* outcome = lockstep::OutcomeName(s);
        std::printf("%12g  %-14s %9s %9s %9s %9s %9.3f %9.3f  %s\n", value, outcome,
                    Cell(s.settle1Percent, 1, "%.3f").c_str(), Cell(s.settle10Mrad, 1, "%.3f").c_str(),
                    Cell(s.maxError, 1000, "%.2f").c_str(), Cell(s.rmsError, 1000, "%.2f").c_str(), s.peakCurrent,
                    s.peakHandRate, s.message.c_str());
        std::fflush(stdout);
        points.push_back({value, s});
    }
    const lockstep::Reach reach = lockstep::FindReach(points);
    if (o.sweepSpec.setting == lockstep::SweepSetting::kPhi0) {
        std::printf("catch region: phi0 from %s to %s rad\n", Cell(reach.below, 1, "%g").c_str(),
                    Cell(reach.above, 1, "%g").c_str());
    } else {
        std::printf("balances up to %s = %s\n", name.c_str(), Cell(reach.above, 1, "%g").c_str());
    }
    if (!o.svgPath.empty() &&
        !WriteSvgFile(o.svgPath, [&](std::ostream& out) { WriteSweepPlot(out, o.sweepSpec, points); }))
        return 1;
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const SimOptionsResult parsed = ParseSimOptions(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "halvik-sim: %s\n", parsed.error.c_str());
        return 2;
    }
    const SimOptions& o = parsed.options;
    if (o.help) {
        std::fputs(kSimHelp, stdout);
        return 0;
    }
    if (o.sweep) return Sweep(o);
    const lockstep::RunResult run = lockstep::RunLockStep(o.scenario);
    const lockstep::Summary summary = lockstep::Summarise(run);
    std::printf("%s\n", lockstep::SummaryLine(summary).c_str());
    if (!o.svgPath.empty() &&
        !WriteSvgFile(o.svgPath, [&](std::ostream& out) { WriteRunPlot(out, o.scenario, run); }))
        return 1;
    if (run.traceFailed) return 1;  // said by the run's own process
    return summary.Balanced() ? 0 : 1;
}
