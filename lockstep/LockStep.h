// The whole controller against the simulated rig in lock-step: the sample
// loop's own cycle, the I/O facade and its drivers, and the rig's board
// models, plant, camera and vision computer, all stepped on a manual rig
// clock, one tick of 1.25 ms per cycle. No real-time thread, no other thread
// at all and no port take part: the vision frames pass through a link in
// memory, and the loop receives them with the link's own Recv. The same
// scenario (seed included) gives the same run, bit for bit.
//
// A run follows the lab's routine: the camera is on from the first cycle,
// the object is held at its initial angle for kWarmUpTicks while the loop's
// estimates settle, and then the motor is enabled, as the operator's "m"
// does, which lets the object go. Times in a run count from that moment.
//
// Each run takes place in a child process of its own: the controller ends
// itself with exit() on its fatal stops, as it does on the rig, and the run
// then ends there without ending the caller.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "control/SampleRate.h"

namespace lockstep {

inline constexpr std::uint64_t kPeriodNs = static_cast<std::uint64_t>(1e9 / kSampleRate);  // 1 250 000
// Ticks with the motor off before it is enabled: half a second, an
// operator's reaction time; the loop's rate filters (0.962 per cycle) have
// forgotten the first frame's missing marker long before.
inline constexpr int kWarmUpTicks = 400;
// An entry of Scenario::releaseLateNs for a tick that brought no cycle.
inline constexpr std::int64_t kSkippedTick = -1;

struct Scenario {
    double seconds = 10.0;        // run after the motor is enabled
    double phi0 = 0.01;           // the object's initial angle, rad
    double noiseMm = 0.1;         // the camera's noise on x and y, mm
    std::uint32_t seed = 1;       // camera noise, analog noise, timing faults
    std::uint64_t latencyUs = 150;  // the vision computer's answer after the sync pulse
    int cameraDelayFrames = 0;    // frames show the object this many frames ago
    // Timing faults of a loaded machine, drawn from the seed: each tick is
    // missed with this probability (the loop runs no cycle for it, as when
    // the tick found the loop still busy), and each tick comes late by up to
    // jitterUs (uniform).
    double skipRate = 0.0;
    std::uint64_t jitterUs = 0;
    // A machine's release timing instead of jitterUs, one entry per tick
    // (MeasuredTiming.h): how late, ns, the tick came, or kSkippedTick for a
    // tick the loop missed. Each tick takes an entry drawn by the seed
    // (uniformly, with replacement), or with releasesInOrder the entries in
    // their order from one the seed picks (wrapping round), which keeps a
    // stall's run of late ticks together. Empty: ideal ticks but for jitterUs.
    std::vector<std::int64_t> releaseLateNs;
    bool releasesInOrder = false;
    // In order, the entry that the first tick after the motor is switched on
    // takes, the same for every seed: a replay of the timing a recorded run
    // lived from its "m" on (MeasuredTiming.h, kNoReplayStart). SIZE_MAX:
    // one the seed picks.
    std::size_t releasesFrom = static_cast<std::size_t>(-1);
    std::string tracePath;        // the rig's trace as CSV, "" for none
    // A poll of a port (the frame wait, the converters' status) moves the
    // rig's clock straight to the port's next change instead of one read at
    // a time: the loop sees the same values at the same times, and the run
    // is the same bit for bit, several times faster. false: every read takes
    // its own time, for comparison.
    bool shortPolls = true;
    std::string boxPath;          // a flight recorder's box of the whole run, "" for none
    // The balance law by its text (control/BalanceLaw.h), made in the run's
    // own process.
    std::string law = "standard";
};

// The true plant at a tick, before the cycle of that tick runs.
struct Sample {
    double t;         // s since the motor was enabled
    double theta;     // rad, the hand
    double thetaDot;  // rad/s
    double phi;       // rad, the object
    double current;   // A in the motor
};

enum class Ending {
    kRanToEnd,       // the loop was still running when the run's time was up
    kStoppedItself,  // the controller ended itself (one of its fatal stops)
    kFailed,         // the run could not start, or its process died
};

struct RunResult {
    Ending ending = Ending::kFailed;
    // The controller's own report of its stop ("MOTOR CURRENT TOO HIGH"),
    // or why the run failed; empty when it ran to the end.
    std::string message;
    std::string output;  // everything the controller printed
    std::vector<Sample> samples;
    std::uint64_t cycles = 0;   // cycles the loop ran after the warm-up
    std::uint64_t skipped = 0;  // ticks it missed after the warm-up
    // Accesses that no board, or no register of a board, would take: the
    // drivers' errors. Counted up to the end of the run or the controller's
    // stop.
    std::uint64_t strayAccesses = 0;
    // When the plant had the object off the hand (|φ| past its fall angle),
    // s since the motor was enabled, at the first tick that found it so;
    // NaN while the object stayed up. A loop that runs no cycle cannot see
    // the fall, and runs on to the end with the object down.
    double fellAt = NAN;
    // A write of the trace failed; the run's process said so on standard
    // error, and the trace lacks rows from there on.
    bool traceFailed = false;
    // The box could not be made or was refused (a device node, a file that
    // is no box, a box another controller holds): `message` says why.
    bool boxRefused = false;
    std::string law;  // the scenario's law
};

RunResult RunLockStep(const Scenario& scenario);

}  // namespace lockstep
