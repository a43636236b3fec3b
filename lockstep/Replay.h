// A flight recorder's box replayed: the controller's own cycle run in
// lock-step on the inputs the box recorded, cycle by cycle, and what it
// writes and computes compared with what was recorded.
//
// The replay's port bus answers each read with the recorded value and
// checks each write against the recorded one; the cycle counter gives the
// recorded readings; the vision link receives the recorded frame bytes; the
// operator's settings are those the cycle took. The loop starts from the
// state recorded after the cycle before the first one replayed, so a replay
// can begin anywhere in the box. The first difference of any kind (a port
// access, a clock reading, a field of the loop's state, the way the run
// ended) ends the replay.
//
// The replay runs in a child process: a cycle that ends the run (a fatal
// stop of the loop) ends the process there, as it did when it was recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "blackbox/BoxReader.h"

namespace lockstep {

struct ReplayRange {
    // Seconds since the loop's first tick: the cycles replayed are those
    // whose tick falls within [from, to].
    double from = -std::numeric_limits<double>::infinity();
    double to = std::numeric_limits<double>::infinity();
};

struct ReplayResult {
    enum class Outcome { kIdentical, kDiverged, kCannot };
    Outcome outcome = Outcome::kCannot;
    std::uint64_t cycles = 0;     // cycles replayed and found identical
    std::uint64_t firstTick = 0;  // of the first cycle replayed
    std::uint64_t lastTick = 0;   // of the last cycle replayed
    // The first divergence: the cycle's tick, what differed, and both values.
    std::uint64_t tick = 0;
    std::string field;
    std::string recorded;
    std::string replayed;
    std::string error;  // kCannot: why not
};

// Seconds from the loop's first tick to cycle `c`'s.
double TickSeconds(const blackbox::Box& box, const blackbox::Cycle& c);

// The cycles a replay of `range` takes: indices [*first, *end) into the
// box's cycles, *first at least 1 (the cycle before the first gives the
// state the replay starts from); `afterLostOthers`: none before the last
// cycle that the other threads' lost records may have fallen in. "" when
// there is one at least and the box reads as checked, else why not.
std::string CyclesInRange(const blackbox::Box& box, const ReplayRange& range, bool afterLostOthers,
                          std::size_t* first, std::size_t* end);

// The box's law is made again from its header; a law from a shared library
// only when `allowedLibrary` names the same file (kCannot otherwise).
ReplayResult Replay(const blackbox::Box& box, const ReplayRange& range, const std::string& allowedLibrary = "");

// "identical: N cycles (ticks a to b)" or "first divergence at tick t: field
// recorded r, replayed p", or the reason the replay could not run.
std::string ReplayLine(const ReplayResult& result);

}  // namespace lockstep
