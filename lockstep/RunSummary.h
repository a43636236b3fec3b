// The figures of a lock-step run, and its summary line.
//
// The hand is sent from where it starts (θ = 0) to the target angle
// kTargetTheta: that is the move. It has settled to a bound at the first
// sample from which |θ − target| stays within it to the end of the run. Its
// error after settling is taken in the steady state: over the second half of
// the run, or from the settling to 1 % of the move on if that comes later
// (counted from the settling itself, the largest error would only repeat the
// bound of an approach from one side).
#pragma once

#include <cmath>
#include <string>

#include "lockstep/LockStep.h"

namespace lockstep {

inline constexpr double kTargetTheta = -1.571296;  // rad, the balance law's target hand angle

struct Summary {
    Ending ending = Ending::kFailed;
    std::string message;
    double endTime = 0.0;         // s of the last sample
    double settle1Percent = NAN;  // s; NaN when it never settled (or the run stopped)
    double settle10Mrad = NAN;    // s
    double maxError = NAN;        // rad, |θ − target| in the steady state
    double rmsError = NAN;        // rad
    double peakCurrent = 0.0;     // A, largest |i| in the motor
    double peakHandRate = 0.0;    // rad/s, largest |θ'|
    double fellAt = NAN;          // s, when the plant had the object off the hand; NaN while it stayed up
    std::string law;              // the balance law's text
    // The loop ran to the end and the object was still up then, by the
    // plant's own state: a loop that missed every tick runs to the end too,
    // with the object down. Whether the hand settled is told by the settling
    // times.
    bool Balanced() const { return ending == Ending::kRanToEnd && std::isnan(fellAt); }
};

Summary Summarise(const RunResult& run);

// "balanced", "fell" (the loop ran on without seeing it), "stopped itself",
// "failed".
const char* OutcomeName(const Summary& summary);

// One line: the outcome, the settling times, the hand's error after
// settling, the peaks; for a stop, the controller's own message; the law,
// when it is not the standard one.
std::string SummaryLine(const Summary& summary);

}  // namespace lockstep
