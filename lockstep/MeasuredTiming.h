// A machine's release timing for the lock-step runs: how late the loop's
// ticks came on a real run, as its box recorded them (or as halvik-check
// measured them), and what that timing does to the control.
//
// The lateness is taken against the tick timer's absolute schedule, the way
// the box and halvik-check measure it, not as the spread of the measured
// period: a tick that comes late does not move the ticks after it, and a
// run whose releases were drawn from the periods would drift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blackbox/BoxReader.h"
#include "lockstep/LockStep.h"
#include "lockstep/RunSummary.h"

namespace lockstep {

// Fewer releases than a second's are no distribution to draw from.
inline constexpr std::size_t kMinTimingReleases = 800;
// A release later than this is no timing a loop ran at (a damaged box, a
// stop in a debugger): the whole measurement is refused.
inline constexpr std::int64_t kMaxLatenessNs = 1000000000;
// As many ticks skipped in a row, the loop busy for a second.
inline constexpr std::uint64_t kMaxSkippedTicks = 800;

// The time the plant of a run lived through. On the rig it is the wall's.
// On the simulated rig it is by default the wall's with the machine's stalls
// taken out: a gap of more than two periods between two readings of its
// clock counts as two periods (the whole process stood still, the plant
// too), so that a release later than that moved the plant on by about two
// periods only. With HALVIK_RIG_CLOCK=cycle it moves one period per cycle:
// the plant lived no lateness at all.
enum class RigTime { kWall, kStallFree, kCycles };
inline constexpr std::int64_t kStallFreeGapNs = 2 * static_cast<std::int64_t>(kPeriodNs);
// From the settings the box's header names ("simulated rig; HALVIK_...").
RigTime RigTimeOf(const blackbox::Header& header);

// "" when `lateNs` (Scenario::releaseLateNs: one entry per tick) is a
// release timing the runs can draw from; else the one line saying why not
// (too few releases, a lateness out of range, a timing that is ideal).
std::string CheckTiming(const std::vector<std::int64_t>& lateNs);

// How the runs take a measured timing's ticks (Scenario::releasesInOrder).
enum class TickOrder { kDrawn, kInOrder };

// What a box's timing gives the runs beside its ticks: the entry a replay of
// the recorded run's timing starts at (Scenario::releasesFrom), that of the
// first cycle after the motor came on, or kNoReplayStart in a box whose motor
// never came on. A timing file's replay starts at its first tick.
inline constexpr std::size_t kNoReplayStart = static_cast<std::size_t>(-1);

// The ticks of `box`, oldest first, and kSkippedTick for each tick skipped
// between two cycles. Drawn one by one, each whole cycle's release lateness
// as the run's plant lived it (RigTimeOf: on the simulated rig's default
// clock at most kStallFreeGapNs). In order, the cycles one after another as
// the plant lived them: on a real rig the same; on the simulated rig's
// default clock each cycle comes after the one before by as much of the
// rig's time as passed between them (the box's cycle stamps), so that a
// stall's skipped ticks and the catching up after it are what the plant
// lived of them (StallFreeTicks). False, with one line in `*error`, for a box
// that holds no release timing (a run in lock-step or on the simulated rig's
// cycle clock, whose ticks are ideal), a box of a loop at another period, or
// a timing CheckTiming refuses (or ticks or stamps out of order, or more
// than kMaxSkippedTicks skipped in a row: a damaged box). `*replayFrom`, if
// given, is set as kNoReplayStart says.
bool TimingFromBox(const blackbox::Box& box, std::vector<std::int64_t>* lateNs, std::string* error,
                   TickOrder order = TickOrder::kDrawn, std::size_t* replayFrom = nullptr);

// The same from the box at `path`, read as the replay reads one (a FIFO, a
// device or a directory is refused without waiting on it).
bool TimingFromBoxFile(const std::string& path, std::vector<std::int64_t>* lateNs, std::string* error,
                       TickOrder order = TickOrder::kDrawn, std::size_t* replayFrom = nullptr);

// halvik-check's release latencies, us, as lateness in ns. With `ticks`,
// the tick each release answered (ReleaseTiming::ticks): the ticks skipped
// between two releases are kSkippedTick, at most kMaxSkippedTicks in a row.
std::vector<std::int64_t> TimingFromLatencies(const std::vector<double>& latencyUs,
                                              const std::vector<std::int64_t>& ticks = {});

// What a timing does to the default run: the same scenario under ideal
// ticks and under releases drawn from `lateNs`, for each of `seeds` seeds
// from 1 on.
struct TimingEffect {
    std::vector<Summary> ideal;
    std::vector<Summary> measured;
};
TimingEffect PredictTimingEffect(const Scenario& base, const std::vector<std::int64_t>& lateNs, int seeds);

// The mean of the runs' errors after settling, rad (NaN if none settled), and
// how many of them settled.
struct ErrorFigures {
    double maxError = NAN;
    double rmsError = NAN;
    int settled = 0;
};
ErrorFigures MeanErrors(const std::vector<Summary>& runs);

}  // namespace lockstep
