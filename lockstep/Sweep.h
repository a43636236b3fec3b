// A sweep: the same scenario run for each value of one setting, and what the
// outcomes say about the controller's reach.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/RunSummary.h"

namespace lockstep {

// kPoles: the law poles=P (the standard law's structure with the
// coefficients of (s + P)^4), for each value P.
enum class SweepSetting { kPhi0, kNoiseMm, kLatencyUs, kSeed, kPoles };

struct SweepSpec {
    SweepSetting setting = SweepSetting::kPhi0;
    double from = 0.0;
    double to = 0.0;
    double step = 0.0;  // > 0
};

// The setting's name as the sweep option writes it ("phi0", "noise-mm",
// "latency-us", "seed"); the parse accepts these. "" when `text` is no sweep.
const char* SweepSettingName(SweepSetting setting);
// "NAME=A:B:STEP" with A <= B, STEP > 0, at most 10000 steps, and every
// value above the one before; "" when accepted, else why not.
std::string ParseSweep(const std::string& text, SweepSpec* spec);

// from, from + step, ... up to `to` (within a millionth of a step); none for
// a spec ParseSweep refuses for its number of steps.
std::vector<double> SweepValues(const SweepSpec& spec);
Scenario WithSetting(Scenario scenario, SweepSetting setting, double value);
// The value of `setting` in `scenario`.
double SettingOf(const Scenario& scenario, SweepSetting setting);

// The most runs two crossed sweeps may make together: each may have 10001
// values, and their product would fill the memory with scenarios and rows
// long before it ran.
inline constexpr std::size_t kMaxCrossedRuns = 100000;

// "" when the sweeps `first` and `second` may cross: two settings, and at
// most kMaxCrossedRuns runs; else why not.
std::string CheckCrossing(const SweepSpec& first, const SweepSpec& second);

struct SweepPoint {
    double value;  // of the sweep's setting; in a crossed sweep, of the first
    Summary summary;
    bool traceFailed = false;  // the run's trace could not be written (said by the run)
    double crossValue = NAN;   // in a crossed sweep, the value of the second setting
};

// Runs each of `scenarios`, up to `jobs` at once (each run is a process of
// its own), and hands each point to `report` in the order of `scenarios`, as
// soon as it and every one before it are done: the same reports in the same
// order whatever `jobs` is.
void RunSweep(const std::vector<Scenario>& scenarios, const std::vector<double>& values, int jobs,
              const std::function<void(const SweepPoint&)>& report);

// The CPUs this process may run on: the default number of jobs.
int AvailableCpus();

// One line over the whole sweep: the runs, how many balanced, and the
// median, 90th percentile and largest settling time to 1 % and hand error
// after settling over the runs that balanced and settled.
std::string AggregateLine(const std::vector<SweepPoint>& points);

// The reach along the swept values, from the value nearest 0 outwards: the
// last value on each side before the first that does not balance. For an
// angle both sides count (below: the most negative, above: the most
// positive); NaN on a side with no value that balances.
struct Reach {
    double below = NAN;
    double above = NAN;
};
Reach FindReach(const std::vector<SweepPoint>& points);

// The figures of one value of a crossed sweep's first setting over its runs,
// one per value of the second. The catch region is the reach along the
// second setting (FindReach): for phi0 the initial angles on each side of
// the one nearest 0 that it balances from without a gap; for noise-mm or
// latency-us how far up it still balances; none for seeds, which have no
// order. Settling and error as in AggregateLine.
struct DesignFigures {
    double value = NAN;
    std::size_t runs = 0;
    std::size_t balanced = 0;
    Reach catchRegion;
    double settleMedian = NAN;  // s
    double settleP90 = NAN;
    double errorMedian = NAN;   // rad
    double errorP90 = NAN;
};

// The figures of each value of the first setting, in the order of `points`
// (sorted by value, then by crossValue).
std::vector<DesignFigures> DesignOf(SweepSetting second, const std::vector<SweepPoint>& points);
// "poles 6: 20 runs, 20 balanced; catch region ...; settled to 1%: median
// ..., p90 ... s; hand error after settling: median ..., p90 ... mrad".
std::string DesignLine(SweepSetting first, SweepSetting second, const DesignFigures& figures);

}  // namespace lockstep
