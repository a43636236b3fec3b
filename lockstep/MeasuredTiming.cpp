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

bool TimingFromBox(const blackbox::Box& box, std::vector<std::int64_t>* lateNs, std::string* error) {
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
    std::vector<std::int64_t> late;
    late.reserve(box.cycles.size());
    std::uint64_t previous = 0;
    for (const blackbox::Cycle& c : box.cycles) {
        // The ticks between two cycles were skipped, the loop still busy.
        if (previous != 0) {
            if (c.tick <= previous || c.tick - previous > kMaxSkippedTicks) {
                *error = "the box's tick " + std::to_string(c.tick) + " follows tick " + std::to_string(previous) +
                         ": no timing a loop ran at";
                return false;
            }
            late.insert(late.end(), c.tick - previous - 1, kSkippedTick);
        }
        previous = c.tick;
        const std::int64_t lateness = blackbox::LatenessNs(h, c);
        late.push_back(lateness >= 0 ? std::min(lateness, cap) : lateness);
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
    return true;
}

bool TimingFromBoxFile(const std::string& path, std::vector<std::int64_t>* lateNs, std::string* error) {
    blackbox::Box box;
    if (!blackbox::ReadBox(path, &box, error)) return false;
    return TimingFromBox(box, lateNs, error);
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
