#include "lockstep/RunSummary.h"

#include <cmath>
#include <cstdio>

namespace lockstep {

namespace {

// The time from which |θ − target| stays within `bound` to the end: the
// sample after the last one outside it (the first sample when none was).
// NaN when the last sample itself is outside, or there are none.
double SettledAt(const std::vector<Sample>& samples, double bound) {
    if (samples.empty() || std::fabs(samples.back().theta - kTargetTheta) > bound) return NAN;
    for (std::size_t i = samples.size(); i-- > 0;) {
        if (std::fabs(samples[i].theta - kTargetTheta) > bound) return samples[i + 1].t;
    }
    return samples.front().t;
}

}  // namespace

Summary Summarise(const RunResult& run) {
    Summary s;
    s.ending = run.ending;
    s.message = run.message;
    s.fellAt = run.fellAt;
    s.law = run.law;
    const std::vector<Sample>& samples = run.samples;
    for (const Sample& p : samples) {
        s.peakCurrent = std::fmax(s.peakCurrent, std::fabs(p.current));
        s.peakHandRate = std::fmax(s.peakHandRate, std::fabs(p.thetaDot));
    }
    if (samples.empty()) return s;
    s.endTime = samples.back().t;
    if (!s.Balanced()) return s;
    const double move = std::fabs(kTargetTheta - 0.0);
    s.settle1Percent = SettledAt(samples, 0.01 * move);
    s.settle10Mrad = SettledAt(samples, 0.010);
    if (std::isnan(s.settle1Percent)) return s;
    const double steady = std::fmax(s.settle1Percent, s.endTime / 2.0);
    double worst = 0.0;
    double squares = 0.0;
    int n = 0;
    for (const Sample& p : samples) {
        if (p.t < steady) continue;
        const double error = p.theta - kTargetTheta;
        worst = std::fmax(worst, std::fabs(error));
        squares += error * error;
        ++n;
    }
    s.maxError = worst;
    s.rmsError = std::sqrt(squares / n);
    return s;
}

const char* OutcomeName(const Summary& summary) {
    switch (summary.ending) {
        case Ending::kRanToEnd: return summary.Balanced() ? "balanced" : "fell";
        case Ending::kStoppedItself: return "stopped itself";
        case Ending::kFailed: return "failed";
    }
    return "";
}

std::string SummaryLine(const Summary& s) {
    char line[512];
    const char* outcome = OutcomeName(s);
    auto seconds = [](double t, char* text, std::size_t size) {
        if (std::isnan(t))
            std::snprintf(text, size, "never");
        else
            std::snprintf(text, size, "%.3f s", t);
    };
    char settle1[32];
    char settle10[32];
    seconds(s.settle1Percent, settle1, sizeof settle1);
    seconds(s.settle10Mrad, settle10, sizeof settle10);
    // A fall the loop did not stop at is told by when it happened.
    const bool fell = s.ending == Ending::kRanToEnd && !s.Balanced();
    int n = std::snprintf(line, sizeof line, "%s at %.3f s", outcome, fell ? s.fellAt : s.endTime);
    if (!s.message.empty()) n += std::snprintf(line + n, sizeof line - n, ": \"%s\"", s.message.c_str());
    n += std::snprintf(line + n, sizeof line - n, "; settled to 1%% (%.1f mrad) %s, to 10 mrad %s",
                       std::fabs(kTargetTheta) * 10.0, settle1, settle10);
    if (!std::isnan(s.maxError))
        n += std::snprintf(line + n, sizeof line - n, "; hand error after settling max %.2f mrad, rms %.2f mrad",
                           s.maxError * 1000.0, s.rmsError * 1000.0);
    std::snprintf(line + n, sizeof line - n, "; peak current %.3f A, peak hand rate %.3f rad/s", s.peakCurrent,
                  s.peakHandRate);
    // The standard law is the one every figure so far was taken with.
    if (s.law.empty() || s.law == "standard") return line;
    return std::string(line) + "; law " + s.law;
}

}  // namespace lockstep
