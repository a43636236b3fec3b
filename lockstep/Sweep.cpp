/*
 * Turns a sweep text such as phi0=A:B:STEP into a spec and an ascending list of values, applies
 * each value to a copy of a scenario, runs the resulting scenarios in parallel, reports them back
 * in order, and condenses the results into lines. ParseSweep and CheckCrossing check a spec or a
 * pair of specs, and SweepValues lists the values. WithSetting and SettingOf write and read the
 * one swept field. FindReach and DesignOf expect points in the ascending order SweepValues gives,
 * and DesignOf also expects the points of one first-setting value to lie next to each other.
 */
#include "lockstep/Sweep.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "control/BalanceLaw.h"

namespace lockstep {

const char* SweepSettingName(SweepSetting setting) {
    switch (setting) {
        case SweepSetting::kPhi0: return "phi0";
        case SweepSetting::kNoiseMm: return "noise-mm";
        case SweepSetting::kLatencyUs: return "latency-us";
        case SweepSetting::kSeed: return "seed";
        case SweepSetting::kPoles: return "poles";
    }
    return "";
}

namespace {

// Caps the steps of one sweep: SweepValues returns nothing above it, and ParseSweep's message
// names the same 10000.
constexpr double kMaxSweepSteps = 10000.0;

// True only when the whole text is one finite number: strtod must stop at the terminating null, so
// "1.5x" is refused, isfinite refuses infinities and NaN, and empty text never reaches strtod.
bool Number(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(*value);
}

}  // namespace

// The name is the text before the first '='; a text with no '=' takes the whole text as its name
// and is refused after the name loop. The range then needs two colons and three numbers, e.g.
// "latency-us=0:500:100".
std::string ParseSweep(const std::string& text, SweepSpec* spec) {
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    bool known = false;
    for (SweepSetting s : {SweepSetting::kPhi0, SweepSetting::kNoiseMm, SweepSetting::kLatencyUs, SweepSetting::kSeed,
                           SweepSetting::kPoles}) {
        if (name == SweepSettingName(s)) {
            spec->setting = s;
            known = true;
        }
    }
    if (!known || equals == std::string::npos)
        return "expected phi0=A:B:STEP, noise-mm=A:B:STEP, latency-us=A:B:STEP, seed=A:B:STEP or poles=A:B:STEP";
    const std::string range = text.substr(equals + 1);
    const std::size_t colon1 = range.find(':');
    // When the first colon is missing, colon2 stays npos, so the next check refuses the text
    // before any substr uses colon1.
    const std::size_t colon2 = colon1 == std::string::npos ? colon1 : range.find(':', colon1 + 1);
    if (colon2 == std::string::npos || !Number(range.substr(0, colon1), &spec->from) ||
        !Number(range.substr(colon1 + 1, colon2 - colon1 - 1), &spec->to) ||
        !Number(range.substr(colon2 + 1), &spec->step))
        return "expected " + name + "=A:B:STEP with three numbers";
    if (spec->step <= 0.0 || spec->from > spec->to) return "expected A <= B and a STEP above 0";
    // Checked before SweepValues is called, so no list is built for an oversized range.
    if ((spec->to - spec->from) / spec->step > kMaxSweepSteps) return "more than 10000 steps";
    // A step below the resolution of a double near the values leaves a value
    // where it was: the same run again, as often as the range allows.
    const std::vector<double> values = SweepValues(*spec);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The last value is compared with itself plus the step, so a step too small to change even
        // the last value is caught too.
        const double next = i + 1 < values.size() ? values[i + 1] : values[i] + spec->step;
        if (!(next > values[i])) {
            char step[32];
            char value[32];
            *std::to_chars(step, step + sizeof step - 1, spec->step).ptr = '\0';
            *std::to_chars(value, value + sizeof value - 1, values[i]).ptr = '\0';
            return std::string("the STEP ") + step + " does not advance the value " + value;
        }
    }
    return "";
}

std::string CheckCrossing(const SweepSpec& first, const SweepSpec& second) {
    if (first.setting == second.setting)
        return std::string("a second sweep of ") + SweepSettingName(first.setting) + ": two settings cross";
    // The figures of each pole location are taken along the second setting.
    if (second.setting == SweepSetting::kPoles) return "a sweep of poles crosses as the first --sweep only";
    // Crossing runs every value of the first setting against every value of the second, so the
    // count is the product of the two list sizes.
    const std::size_t runs = SweepValues(first).size() * SweepValues(second).size();
    if (runs > kMaxCrossedRuns)
        return std::to_string(runs) + " runs crossed, more than " + std::to_string(kMaxCrossedRuns);
    return "";
}

std::vector<double> SweepValues(const SweepSpec& spec) {
    // Counted, not stepped until past B: a step that does not advance the
    // value must not make the list endless.
    const double steps = std::floor((spec.to - spec.from) / spec.step + 1e-6);
    std::vector<double> values;
    // The negated test also catches NaN, such as 0/0 from a zero step, as well as an A above B;
    // each of these yields an empty list.
    if (!(steps >= 0.0) || steps > kMaxSweepSteps) return values;
    // Each value is A plus i steps rather than a running sum, so rounding errors do not accumulate
    // along the list.
    for (int i = 0; i <= static_cast<int>(steps); ++i) values.push_back(spec.from + i * spec.step);
    return values;
}

// Takes the scenario by value and returns the changed copy, leaving the caller's base scenario as
// it was. Latency and seed are rounded to the nearest integer, e.g. 2.6 becomes 3.
Scenario WithSetting(Scenario scenario, SweepSetting setting, double value) {
    switch (setting) {
        case SweepSetting::kPhi0: scenario.phi0 = value; break;
        case SweepSetting::kNoiseMm: scenario.noiseMm = value; break;
        case SweepSetting::kLatencyUs: scenario.latencyUs = static_cast<std::uint64_t>(std::llround(value)); break;
        case SweepSetting::kSeed: scenario.seed = static_cast<std::uint32_t>(std::llround(value)); break;
        // A pole sweep replaces the whole law text with a poles= setting, so any other law the
        // scenario had is dropped.
        case SweepSetting::kPoles: scenario.law = "poles=" + ExactNumber(value); break;
    }
    return scenario;
}

double SettingOf(const Scenario& scenario, SweepSetting setting) {
    switch (setting) {
        case SweepSetting::kPhi0: return scenario.phi0;
        case SweepSetting::kNoiseMm: return scenario.noiseMm;
        case SweepSetting::kLatencyUs: return static_cast<double>(scenario.latencyUs);
        case SweepSetting::kSeed: return scenario.seed;
        case SweepSetting::kPoles:
            // Reads back the number after the six-character "poles=" prefix; any other law has no
            // pole value and gives NaN.
            return scenario.law.rfind("poles=", 0) == 0 ? std::strtod(scenario.law.c_str() + 6, nullptr) : NAN;
    }
    return NAN;
}

Reach FindReach(const std::vector<SweepPoint>& points) {
    Reach reach;
    if (points.empty()) return reach;
    // The value nearest 0 is where both sides start.
    std::size_t centre = 0;
    // The strict < keeps the first of two values that are equally near 0.
    for (std::size_t i = 1; i < points.size(); ++i)
        if (std::fabs(points[i].value) < std::fabs(points[centre].value)) centre = i;
    for (std::size_t i = centre; i < points.size() && points[i].summary.Balanced(); ++i) reach.above = points[i].value;
    // i starts at centre + 1 and is decremented before use, so the walk covers centre down to
    // index 0 without an unsigned wrap.
    for (std::size_t i = centre + 1; i-- > 0 && points[i].summary.Balanced();) reach.below = points[i].value;
    return reach;
}

// Workers take scenario indices from a shared counter, so a slow run does not hold up the others;
// values[i] must belong to scenarios[i].
void RunSweep(const std::vector<Scenario>& scenarios, const std::vector<double>& values, int jobs,
              const std::function<void(const SweepPoint&)>& report) {
    const std::size_t n = scenarios.size();
    std::vector<std::optional<SweepPoint>> done(n);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // fetch_add hands each index to exactly one worker, and a worker ends once the counter
        // passes n.
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            const RunResult run = RunLockStep(scenarios[i]);
            SweepPoint point{values[i], Summarise(run), run.traceFailed};
            std::lock_guard lock(mutex);
            done[i] = std::move(point);
            // Only the reporting thread waits on this variable, so waking one waiter is enough.
            finished.notify_one();
        }
    };
    // A jobs value below 1 means one thread, and no more threads start than there are scenarios;
    // with no scenarios none start and nothing is reported.
    const std::size_t threads = std::min<std::size_t>(jobs < 1 ? 1 : static_cast<std::size_t>(jobs), n);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
    // Results are reported strictly in scenario order: point i waits until run i is done, even if
    // later runs finished first.
    for (std::size_t i = 0; i < n; ++i) {
        SweepPoint point;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return done[i].has_value(); });
            point = *done[i];
        }
        // report runs outside the lock, so workers keep storing results while it works.
        report(point);
    }
    for (std::thread& w : workers) w.join();
}

int AvailableCpus() {
    cpu_set_t set;
    // A failed affinity query or an empty mask counts as one CPU.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

namespace {

// The nearest-rank percentile `p` of sorted `v`.
double Percentile(const std::vector<double>& v, double p) {
    // Nearest rank: the p-th percentile of n sorted values is the ceil(p·n/100)-th. For 5 values,
    // p90 is ceil(4.5) = 5, the largest; p50 of 4 values is the 2nd. v must not be empty.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[rank == 0 ? 0 : rank - 1];
}

// Takes v by value because it sorts it; scale turns radians into milliradians for the error
// figures.
std::string Spread(std::vector<double> v, double scale, const char* unit) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[128];
    std::snprintf(text, sizeof text, "median %.3f, p90 %.3f, max %.3f %s", Percentile(v, 50) * scale,
                  Percentile(v, 90) * scale, v.back() * scale, unit);
    return text;
}

}  // namespace

std::vector<DesignFigures> DesignOf(SweepSetting second, const std::vector<SweepPoint>& points) {
    std::vector<DesignFigures> design;
    // Groups consecutive points with an equal first-setting value, so all points of one value must
    // be adjacent.
    for (std::size_t begin = 0, end; begin < points.size(); begin = end) {
        // The runs of one value, with the second setting's value as theirs.
        std::vector<SweepPoint> runs;
        for (end = begin; end < points.size() && points[end].value == points[begin].value; ++end) {
            runs.push_back(points[end]);
            // Swapping in crossValue lets FindReach walk along the second setting within the
            // group.
            runs.back().value = points[end].crossValue;
        }
        DesignFigures f;
        f.value = points[begin].value;
        f.runs = runs.size();
        std::vector<double> settle;
        std::vector<double> error;
        for (const SweepPoint& p : runs) {
            if (!p.summary.Balanced()) continue;
            ++f.balanced;
            if (!std::isnan(p.summary.settle1Percent)) settle.push_back(p.summary.settle1Percent);
            if (!std::isnan(p.summary.maxError)) error.push_back(p.summary.maxError);
        }
        // Seeds have no order, so no reach is taken along them and the Reach defaults stand.
        if (second != SweepSetting::kSeed) f.catchRegion = FindReach(runs);
        std::sort(settle.begin(), settle.end());
        std::sort(error.begin(), error.end());
        if (!settle.empty()) {
            f.settleMedian = Percentile(settle, 50);
            f.settleP90 = Percentile(settle, 90);
        }
        if (!error.empty()) {
            f.errorMedian = Percentile(error, 50);
            f.errorP90 = Percentile(error, 90);
        }
        design.push_back(f);
    }
    return design;
}

std::string DesignLine(SweepSetting first, SweepSetting second, const DesignFigures& f) {
    const char* name = SweepSettingName(second);
    const Reach& r = f.catchRegion;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s %g: %zu runs, %zu balanced; catch region ", SweepSettingName(first),
                          f.value, f.runs, f.balanced);
    // The catch region shows both ends only for phi0; every other setting shows just the upper
    // end, walked up from the value nearest 0.
    if (second == SweepSetting::kSeed)
        n += std::snprintf(line + n, sizeof line - n, "- (seeds have no order)");
    else if (std::isnan(r.below) && std::isnan(r.above))
        n += std::snprintf(line + n, sizeof line - n, "none (the run nearest %s = 0 did not balance)", name);
    else if (second == SweepSetting::kPhi0)
        n += std::snprintf(line + n, sizeof line - n, "phi0 from %g to %g rad", r.below, r.above);
    else
        n += std::snprintf(line + n, sizeof line - n, "%s up to %g", name, r.above);
    if (std::isnan(f.settleMedian))
        n += std::snprintf(line + n, sizeof line - n, "; settled to 1%%: -");
    else
        n += std::snprintf(line + n, sizeof line - n, "; settled to 1%%: median %.3f, p90 %.3f s", f.settleMedian,
                           f.settleP90);
    // This last append is not added to n because nothing is written after it.
    if (std::isnan(f.errorMedian))
        std::snprintf(line + n, sizeof line - n, "; hand error after settling: -");
    else
        std::snprintf(line + n, sizeof line - n, "; hand error after settling: median %.3f, p90 %.3f mrad",
                      f.errorMedian * 1000.0, f.errorP90 * 1000.0);
    return line;
}

// Unlike DesignOf, this takes every point as one set, without grouping them by value.
std::string AggregateLine(const std::vector<SweepPoint>& points) {
    std::size_t balanced = 0;
    std::vector<double> settle;
    std::vector<double> error;
    for (const SweepPoint& p : points) {
        if (!p.summary.Balanced()) continue;
        ++balanced;
        if (!std::isnan(p.summary.settle1Percent)) settle.push_back(p.summary.settle1Percent);
        if (!std::isnan(p.summary.maxError)) error.push_back(p.summary.maxError);
    }
    char head[96];
    std::snprintf(head, sizeof head, "aggregate: %zu runs, %zu balanced", points.size(), balanced);
    return std::string(head) + "; settled to 1%: " + Spread(settle, 1.0, "s") +
           "; hand error after settling: " + Spread(error, 1000.0, "mrad");
}

}  // namespace lockstep
