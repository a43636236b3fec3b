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

enum class SweepSetting { kPhi0, kNoiseMm, kLatencyUs, kSeed };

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

struct SweepPoint {
    double value;
    Summary summary;
    bool traceFailed = false;  // the run's trace could not be written (said by the run)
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

}  // namespace lockstep
