// The scenario of a run on the simulated rig, from HALVIK_RIG_* environment
// variables. The controller itself reads no configuration; only the rig does.
//
//   HALVIK_RIG_VISION           1 (default): run the simulated vision computer;
//                               0: leave port 3490 to an outside client
//   HALVIK_RIG_VISION_AFTER_MS  first connection attempt after this many ms (0)
//   HALVIK_RIG_PHI0             the object's initial angle, rad (0.01)
//   HALVIK_RIG_HOLD             1 (default): the object is held until
//                               MOTOR_ENABLE first goes high; 0: free at once
//   HALVIK_RIG_NOISE_MM         camera noise, standard deviation in mm (0.1)
//   HALVIK_RIG_LATENCY_US       the vision computer's answer latency, µs (150)
//   HALVIK_RIG_TRACE            file for the true plant state as CSV (none)
//   HALVIK_RIG_EXTINT_MS        pulse the external interrupt every so many ms (off)
//   HALVIK_RIG_CLOCK            stall-free (default): the machine's stalls are
//                               taken out of the rig's time; wall: the wall clock;
//                               cycle: one sample period per sync pulse
//   HALVIK_RIG_FAULT            a fault to inject, by name (none)
//   HALVIK_RIG_FAULT_AFTER_MS   when: the first sync pulse this many ms of the
//                               rig's time after start-up (0); only with a fault
//
// An unset or empty variable takes its default; anything else that is not a
// value of the kind expected is refused, nothing is guessed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

// The faults the rig can inject, each through the fault API of the model it
// concerns. Once injected a fault stays (the dropped connection happens once).
enum class RigFault {
    kNone,
    kAdcBusy,          // adc-busy: the analog input board's busy bits never clear
    kEncoderUnstable,  // encoder-unstable: the hand counter's upper bytes change on every read
    kVisionSilent,     // vision-silent: no frame, FRAME_TOGGLE left still
    kVisionLate,       // vision-late: the frame is sent, FRAME_TOGGLE changes kLateAnswerNs later
    kVisionNoFrame,    // vision-no-frame: FRAME_TOGGLE changes, no frame is sent
    kVisionDrop,       // vision-drop: the connection is closed where a frame was due
    kVisionShort,      // vision-short: frames of kShortFrameBytes
    kVisionOversized,  // vision-oversized: frames of kOversizedFrameBytes
    kVisionNonFinite,  // vision-nonfinite: x and y are not a number
};

// The fault's name in HALVIK_RIG_FAULT; "none" for kNone.
const char* RigFaultName(RigFault fault);

// The late vision computer's answer: 2 ms after the sync pulse, well past the
// controller's frame wait of 625 port reads (about 0.6 ms) and past a whole
// sample period.
constexpr std::uint64_t kLateAnswerNs = 2000000;
// Half a frame: the marker identifier and half of x, nothing of y.
constexpr int kShortFrameBytes = 12;
// The 24 bytes of the frame and 40 more, all within one receive of the
// controller (it takes at most 128 bytes and decodes the first 24).
constexpr int kOversizedFrameBytes = 64;

// The rig's time base (see RigClock.h).
enum class RigClockMode { kStallFree, kWall, kCycle };

struct RigSettings {
    bool vision = true;
    std::uint64_t visionAfterMs = 0;
    double phi0 = 0.01;
    bool hold = true;
    double noiseMm = 0.1;
    std::uint64_t latencyUs = 150;
    std::string tracePath;        // empty: no trace
    std::uint64_t extIntMs = 0;   // 0: no periodic pulse
    std::uint16_t visionPort = 3490;
    RigClockMode clock = RigClockMode::kStallFree;  // HALVIK_RIG_CLOCK
    RigFault fault = RigFault::kNone;
    std::uint64_t faultAfterMs = 0;  // rig time after start-up
    std::uint32_t seed = 1;       // noise generators; runs repeat exactly
};

// Limits of the values accepted.
constexpr double kMaxPhi0 = 1.0;                    // rad; the object falls past π/3
constexpr double kMaxNoiseMm = 100.0;
constexpr std::uint64_t kMaxLatencyUs = 100000;     // 0.1 s
constexpr std::uint64_t kMaxMilliseconds = 86400000;  // a day

struct RigSettingsResult {
    RigSettings settings;
    // Empty when every value was accepted; otherwise one line naming the
    // variable, what it holds and what is expected.
    std::string error;
};

// Reads the settings through `lookup` (getenv, or a table in tests).
RigSettingsResult ParseRigSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace sim
