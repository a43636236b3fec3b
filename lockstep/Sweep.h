// A sweep: the same scenario run for each value of one setting, and what the
// outcomes say about the controller's reach.
#pragma once

#include <string>
#include <vector>

#include "lockstep/LockStep.h"
#include "lockstep/RunSummary.h"

namespace lockstep {

enum class SweepSetting { kPhi0, kNoiseMm, kLatencyUs };

struct SweepSpec {
    SweepSetting setting = SweepSetting::kPhi0;
    double from = 0.0;
    double to = 0.0;
    double step = 0.0;  // > 0
};

// The setting's name as the sweep option writes it ("phi0", "noise-mm",
// "latency-us"); the parse accepts these. "" when `text` is no sweep.
const char* SweepSettingName(SweepSetting setting);
// "NAME=A:B:STEP" with A <= B and STEP > 0; "" when accepted, else why not.
std::string ParseSweep(const std::string& text, SweepSpec* spec);

// from, from + step, ... up to `to` (within a millionth of a step).
std::vector<double> SweepValues(const SweepSpec& spec);
Scenario WithSetting(Scenario scenario, SweepSetting setting, double value);

struct SweepPoint {
    double value;
    Summary summary;
};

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
