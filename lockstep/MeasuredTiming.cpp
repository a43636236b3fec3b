#include "lockstep/MeasuredTiming.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lockstep/Sweep.h"

namespace lockstep {

std::string CheckTiming(const std::vector<std::int64_t>& lateNs) {
    std::size_t releases = 0;
    for (std::size_t i = 0; i < lateNs.size(); ++i) {
        if (lateNs[i] == kSkippedTick) continue;
        if (lateNs[i] < 0 || lateNs[i] > kMaxLatenessNs)
            return "tick " + std::to_string(i + 1) + " is " + std::to_string(lateNs[i]) +
                   " ns late, not from 0 to 1 s: no timing a loop ran at";
        ++releases;
    }
    if (releases < kMinTimingReleases)
        return "holds " + std::to_string(releases) + " release" + (releases == 1 ? "" : "s") +
               ", fewer than the " + std::to_string(kMinTimingReleases) +
               " (one second of the loop) a timing is drawn from";
    if (std::all_of(lateNs.begin(), lateNs.end(), [](std::int64_t late) { return late == 0; }))
        return "its releases are all on time: the timing is ideal, which the runs have without it";
    return "";
}

RigTime RigTimeOf(const blackbox::Header& header) {
    const std::string settings = blackbox::Printable(header.settings);
    if (settings.rfind("simulated rig", 0) != 0) return RigTime::kWall;
    // The settings in force, "; "-separated, as the recorder wrote them.
    const std::string key = "; HALVIK_RIG_CLOCK=";
    const std::size_t at = settings.find(key);
    if (at == std::string::npos) return RigTime::kStallFree;
    const std::string value = settings.substr(at + key.size(), settings.find(';', at + key.size()) - at - key.size());
    if (value == "wall") return RigTime::kWall;
    if (value == "cycle") return RigTime::kCycles;
    return RigTime::kStallFree;
}

namespace {

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The simulated rig's default clock, in order. The plant lived the rig's
// time, which the loop stamps each cycle with (the cycle stamp, read as the
// cycle starts): a stall of the machine is taken out of it, and paid back at
// the cycles that catch up after it, which then come a period apart in the
// rig's time while the wall saw them back to back. The timer's schedule, in
// the rig's time, moves back by each change of what the rig owes the wall
// (a cycle's release minus its stamp). So each cycle is put on the
// lock-step's tick of that schedule, or on the one after the previous
// cycle's if that is later (while a stall's catching up is behind it), and
// comes after that tick by as much as the rig's time says: the cycles follow
// one another by the stamps' differences exactly, and the ticks between them
// are skipped.
class StallFreeTicks {
public:
    explicit StallFreeTicks(std::int64_t intervalNs) : interval_(intervalNs) {}

    // Where `c` goes, a cycle whose release lateness (0 to kMaxLatenessNs)
    // came to `entry` for the plant: the ticks skipped before it and its
    // entry; the first cycle keeps `entry`. False for stamps that no loop
    // made.
    bool Next(const blackbox::Cycle& c, std::int64_t entry, std::uint64_t* skipped, std::int64_t* late) {
        const std::int64_t period = static_cast<std::int64_t>(kPeriodNs);
        const auto stamp = static_cast<std::uint64_t>(c.state.cycleStamp);
        const auto release = static_cast<std::uint64_t>(c.releaseNs);
        if (!started_) {
            started_ = true;
            rigNs_ = entry;
        } else {
            // Differences taken in unsigned arithmetic: a damaged box's
            // values are refused, never overflowed on. Both releases are
            // within a second of their ticks, at most kMaxSkippedTicks + 1
            // apart.
            const auto stamped = static_cast<std::int64_t>(stamp - stamp_);
            if (stamp <= stamp_ || stamped > 2 * kMaxLatenessNs) return false;
            const auto released = static_cast<std::int64_t>(release - release_);
            rigNs_ += stamped;
            scheduleNs_ += static_cast<std::int64_t>(c.tick - tick_) * interval_ - (released - stamped);
            const std::int64_t slot = std::max(slot_ + 1, FloorDiv(scheduleNs_, period));
            if (slot - slot_ - 1 > static_cast<std::int64_t>(kMaxSkippedTicks)) return false;
            *skipped = static_cast<std::uint64_t>(slot - slot_ - 1);
            slot_ = slot;
        }
        stamp_ = stamp;
        release_ = release;
        tick_ = c.tick;
        // Below 0 only by the nanoseconds between a release and its stamp.
        *late = std::max<std::int64_t>(0, rigNs_ - slot_ * period);
        return true;
    }

private:
    const std::int64_t interval_;
    bool started_ = false;
    // The cycle before.
    std::uint64_t stamp_ = 0;
    std::uint64_t release_ = 0;
    std::uint64_t tick_ = 0;
    std::int64_t rigNs_ = 0;       // the cycle's release, rig time since the first tick
    std::int64_t scheduleNs_ = 0;  // its timer tick on the same time
    std::int64_t slot_ = 0;        // its lock-step tick
};

}  // namespace

bool TimingFromBox(const blackbox::Box& box, std::vector<std::int64_t>* lateNs, std::string* error, TickOrder order,
                   std::size_t* replayFrom) {
    const blackbox::Header& h = box.header;
    if (h.scheduleIntervalNs <= 0) {
        *error = "a box of a run without a tick timer (lock-step): its timing is ideal, nothing to draw from";
        return false;
    }
    // The lateness only means the same thing at the loop's own period.
    const double ratio = static_cast<double>(h.scheduleIntervalNs) / static_cast<double>(kPeriodNs);
    if (!(ratio > 0.99 && ratio < 1.01)) {
        *error = "a box of a loop ticking every " + std::to_string(h.scheduleIntervalNs) + " ns, not every " +
                 std::to_string(kPeriodNs) + " ns";
        return false;
    }
    const RigTime rigTime = RigTimeOf(h);
    if (rigTime == RigTime::kCycles) {
        *error = "a box of a run on the simulated rig with HALVIK_RIG_CLOCK=cycle: the plant lived one period per "
                 "cycle, its timing is ideal, nothing to draw from";
        return false;
    }
    // What the plant lived through of each lateness (RigTimeOf).
    const std::int64_t cap = rigTime == RigTime::kStallFree ? kStallFreeGapNs : std::numeric_limits<std::int64_t>::max();
    const bool stallFreeInOrder = order == TickOrder::kInOrder && rigTime == RigTime::kStallFree;
    StallFreeTicks rigTicks(h.scheduleIntervalNs);
    std::vector<std::int64_t> late;
    late.reserve(box.cycles.size());
    std::size_t motorOn = kNoReplayStart;
    std::uint64_t previous = 0;
    for (const blackbox::Cycle& c : box.cycles) {
        // The ticks between two cycles were skipped, the loop still busy.
        std::uint64_t skipped = 0;
        if (previous != 0) {
            if (c.tick <= previous || c.tick - previous > kMaxSkippedTicks) {
                *error = "the box's tick " + std::to_string(c.tick) + " follows tick " + std::to_string(previous) +
                         ": no timing a loop ran at";
                return false;
            }
            skipped = c.tick - previous - 1;
        }
        previous = c.tick;
        const std::int64_t lateness = blackbox::LatenessNs(h, c);
        std::int64_t entry = lateness >= 0 ? std::min(lateness, cap) : lateness;
        // A lateness out of range is left for CheckTiming to name.
        if (stallFreeInOrder && lateness >= 0 && lateness <= kMaxLatenessNs &&
            !rigTicks.Next(c, entry, &skipped, &entry)) {
            *error = "the box's cycle stamps at tick " + std::to_string(c.tick) +
                     " go back or leap: no timing a loop ran at";
            return false;
        }
        late.insert(late.end(), skipped, kSkippedTick);
        if (motorOn == kNoReplayStart && c.motorOn != 0) motorOn = late.size();
        late.push_back(entry);
    }
    if (std::string changed = box.Changed(); !changed.empty()) {
        *error = changed;
        return false;
    }
    if (std::string why = CheckTiming(late); !why.empty()) {
        *error = "the box " + why;
        return false;
    }
    *lateNs = std::move(late);
    if (replayFrom != nullptr) *replayFrom = motorOn;
    return true;
}

bool TimingFromBoxFile(const std::string& path, std::vector<std::int64_t>* lateNs, std::string* error, TickOrder order,
                       std::size_t* replayFrom) {
    blackbox::Box box;
    if (!blackbox::ReadBox(path, &box, error)) return false;
    return TimingFromBox(box, lateNs, error, order, replayFrom);
}

std::vector<std::int64_t> TimingFromLatencies(const std::vector<double>& latencyUs,
                                              const std::vector<std::int64_t>& ticks) {
    std::vector<std::int64_t> late;
    late.reserve(latencyUs.size());
    for (std::size_t i = 0; i < latencyUs.size(); ++i) {
        const double us = latencyUs[i];
        if (i > 0 && i < ticks.size() && ticks[i] - ticks[i - 1] > 1) {
            const std::int64_t skipped = std::min<std::int64_t>(ticks[i] - ticks[i - 1] - 1, kMaxSkippedTicks);
            late.insert(late.end(), static_cast<std::size_t>(skipped), kSkippedTick);
        }
        // A clock read a hair before the expiry it answers reads as early.
        const double ns = std::isfinite(us) ? std::clamp(us * 1000.0, 0.0, static_cast<double>(kMaxLatenessNs)) : 0.0;
        late.push_back(static_cast<std::int64_t>(std::llround(ns)));
    }
    return late;
}

TimingEffect PredictTimingEffect(const Scenario& base, const std::vector<std::int64_t>& lateNs, int seeds) {
    std::vector<Scenario> scenarios;
    std::vector<double> values;
    for (int timed = 0; timed < 2; ++timed) {
        for (int seed = 1; seed <= seeds; ++seed) {
            Scenario s = base;
            s.seed = static_cast<std::uint32_t>(seed);
            s.jitterUs = 0;
            if (timed) s.releaseLateNs = lateNs;
            scenarios.push_back(std::move(s));
            values.push_back(timed * seeds + seed);
        }
    }
    TimingEffect effect;
    RunSweep(scenarios, values, AvailableCpus(), [&](const SweepPoint& p) {
        (p.value > seeds ? effect.measured : effect.ideal).push_back(p.summary);
    });
    return effect;
}

ErrorFigures MeanErrors(const std::vector<Summary>& runs) {
    ErrorFigures f;
    double maxSum = 0, rmsSum = 0;
    for (const Summary& s : runs) {
        if (!s.Balanced() || std::isnan(s.rmsError)) continue;
        maxSum += s.maxError;
        rmsSum += s.rmsError;
        ++f.settled;
    }
    if (f.settled > 0) {
        f.maxError = maxSum / f.settled;
        f.rmsError = rmsSum / f.settled;
    }
    return f;
}

}  // namespace lockstep
