#include "lockstep/Sweep.h"

#include <cmath>
#include <cstdlib>

namespace lockstep {

const char* SweepSettingName(SweepSetting setting) {
    switch (setting) {
        case SweepSetting::kPhi0: return "phi0";
        case SweepSetting::kNoiseMm: return "noise-mm";
        case SweepSetting::kLatencyUs: return "latency-us";
    }
    return "";
}

namespace {

bool Number(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(*value);
}

}  // namespace

std::string ParseSweep(const std::string& text, SweepSpec* spec) {
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    bool known = false;
    for (SweepSetting s : {SweepSetting::kPhi0, SweepSetting::kNoiseMm, SweepSetting::kLatencyUs}) {
        if (name == SweepSettingName(s)) {
            spec->setting = s;
            known = true;
        }
    }
    if (!known || equals == std::string::npos)
        return "expected phi0=A:B:STEP, noise-mm=A:B:STEP or latency-us=A:B:STEP";
    const std::string range = text.substr(equals + 1);
    const std::size_t colon1 = range.find(':');
    const std::size_t colon2 = colon1 == std::string::npos ? colon1 : range.find(':', colon1 + 1);
    if (colon2 == std::string::npos || !Number(range.substr(0, colon1), &spec->from) ||
        !Number(range.substr(colon1 + 1, colon2 - colon1 - 1), &spec->to) ||
        !Number(range.substr(colon2 + 1), &spec->step))
        return "expected " + name + "=A:B:STEP with three numbers";
    if (spec->step <= 0.0 || spec->from > spec->to) return "expected A <= B and a STEP above 0";
    if ((spec->to - spec->from) / spec->step > 10000.0) return "more than 10000 steps";
    return "";
}

std::vector<double> SweepValues(const SweepSpec& spec) {
    std::vector<double> values;
    for (int i = 0;; ++i) {
        const double v = spec.from + i * spec.step;
        if (v > spec.to + 1e-6 * spec.step) break;
        values.push_back(v);
    }
    return values;
}

Scenario WithSetting(Scenario scenario, SweepSetting setting, double value) {
    switch (setting) {
        case SweepSetting::kPhi0: scenario.phi0 = value; break;
        case SweepSetting::kNoiseMm: scenario.noiseMm = value; break;
        case SweepSetting::kLatencyUs: scenario.latencyUs = static_cast<std::uint64_t>(std::llround(value)); break;
    }
    return scenario;
}

Reach FindReach(const std::vector<SweepPoint>& points) {
    Reach reach;
    if (points.empty()) return reach;
    // The value nearest 0 is where both sides start.
    std::size_t centre = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (std::fabs(points[i].value) < std::fabs(points[centre].value)) centre = i;
    for (std::size_t i = centre; i < points.size() && points[i].summary.Balanced(); ++i) reach.above = points[i].value;
    for (std::size_t i = centre + 1; i-- > 0 && points[i].summary.Balanced();) reach.below = points[i].value;
    return reach;
}

}  // namespace lockstep
