// The controller's quality, measured in lock-step: how fast the hand settles
// on its target, how far it strays after that, the current it takes, and the
// outcome, for initial angles at both edges of the catch region, a
// noise-free, the default and a late camera, and a loop that misses ticks.
// Every run is exact and repeats bit for bit, so the bands below are narrow:
// a change of the controller or of the rig's model shows here first.
//
// Where the figures come from. The balance law places the four poles of
// σ = φ − 0.2165·(θ − target) at −6 rad/s: from rest, σ decays as
// e^(−6t)·(1 + 6t + 18t² + 36t³) of its start σ0 = φ0 − 0.2165·1.5713. Once
// φ is near 0 the hand's error is −σ / 0.2165, so the hand is within 1 % of
// its 1.571 rad move (15.7 mrad) once |σ| < 3.4 mrad: at 1.67 s for
// φ0 = 0.01 (σ0 = −0.330), 1.50 s for 0.18 (σ0 = −0.160) and 1.73 s for
// −0.09 (σ0 = −0.430). IdealSettle works this out; the hand follows σ
// through the trajectory's current loop and the motor's friction, so each
// run settles later than that, by 0.1 to 0.6 s.
//
// The catch region's edges are set by the speed cut-out (7 rad/s on the
// filtered hand rate): the true peak hand rate is 2.7 rad/s near φ0 = 0.05,
// and from 0.10 rad up and from −0.01 rad down it grows by about 0.57 rad/s
// per 10 mrad; the loop stops itself "MOTOR RUNS TOO FAST" beyond 0.18 rad
// (true peak 7.8 rad/s, which the filter's estimate keeps below 7) and beyond
// −0.09 rad (7.9 rad/s).
//
// After settling the hand rests on the target within the encoder's quantum
// (0.063 mrad) and the friction's dead band with a noise-free camera; the
// camera's default noise (0.1 mm on each marker of a 231 mm lever) moves it
// by a few mrad through σ's 1/0.2165 gain on θ.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "lockstep/LockStep.h"
#include "lockstep/RunSummary.h"

namespace lockstep {
namespace {

// The time at which σ, decaying with four poles at −6 rad/s from its start
// at φ0, has come within 1 % of the hand's move times 0.2165 (bisection).
double IdealSettle(double phi0) {
    constexpr double kC3 = 0.21645021645021667;
    const double sigma0 = std::fabs(phi0 - kC3 * (0.0 - kTargetTheta));
    const double fraction = 0.01 * std::fabs(kTargetTheta) * kC3 / sigma0;
    auto decay = [](double t) { return std::exp(-6.0 * t) * (1.0 + 6.0 * t + 18.0 * t * t + 36.0 * t * t * t); };
    double lo = 0.0;
    double hi = 10.0;
    for (int i = 0; i < 60; ++i) (decay((lo + hi) / 2) > fraction ? lo : hi) = (lo + hi) / 2;
    return lo;
}

struct Case {
    const char* name;
    double phi0;
    double noiseMm;
    int cameraDelay;
    double skipRate;
    std::uint64_t latencyUs;
    const char* stop;          // the controller's message, "" when it balances
    double settle1Percent;     // s, as measured (±0.03)
    double settle10Mrad;       // s, as measured (±0.05)
    double steadyMaxMrad;      // bound on the hand's error in the steady state
    double peakCurrent;        // A, as measured (±0.03)
};

// Measured on 6 s runs with seed 1 (halvik-sim --seconds 6 ...).
const Case kCases[] = {
    // The positive edge: settles sooner (the object leans the way the hand
    // is sent), 1.589 s; takes 1.209 A at the peak, 0.39 A short of the
    // current cut-out.
    {"RightEdgeOfTheCatchRegion", 0.18, 0.0, 0, 0.0, 150, "", 1.589, 1.684, 0.5, 1.209},
    {"PastTheRightEdge", 0.19, 0.0, 0, 0.0, 150, "MOTOR RUNS TOO FAST", NAN, NAN, NAN, 1.312},
    // The negative edge: the hand first has to catch the object against
    // its move, 2.335 s, 1.403 A.
    {"LeftEdgeOfTheCatchRegion", -0.09, 0.0, 0, 0.0, 150, "", 2.335, 2.465, 3.0, 1.403},
    {"PastTheLeftEdge", -0.10, 0.0, 0, 0.0, 150, "MOTOR RUNS TOO FAST", NAN, NAN, NAN, 1.473},
    // Noise-free: 1.42 mrad at the most from 3 s on (the approach's tail,
    // 4.7 mrad at 3.0 s and 0.6 mrad at 4.0 s in the trace).
    {"NoiseFreeCamera", 0.01, 0.0, 0, 0.0, 150, "", 2.145, 2.285, 2.0, 0.537},
    // The default camera: the noise adds about 1 mrad to the steady error
    // (2.48 mrad measured).
    {"DefaultCamera", 0.01, 0.1, 0, 0.0, 150, "", 2.155, 2.306, 3.5, 0.545},
    // Frames 4 cycles (5 ms) old: still balances, 2.95 mrad; 10 frames
    // (12.5 ms) of delay lose it within 0.7 s.
    {"CameraFourFramesLate", 0.01, 0.1, 4, 0.0, 150, "", 2.151, 2.321, 4.0, 0.546},
    {"CameraTenFramesLate", 0.01, 0.1, 10, 0.0, 150, "MOTOR RUNS TOO FAST", NAN, NAN, NAN, 1.135},
    // An answer later than the frame wait (625 reads, 0.63 ms with the reads
    // before it): the first camera cycle stops the loop.
    {"VisionAnswerPastTheFrameWait", 0.01, 0.1, 0, 0.0, 650, "Frame not received -", NAN, NAN, NAN, 0.0},
    // One tick in 50 missed: the missed periods (2.5 ms) kick the rate
    // estimates, and the hand strays up to 8.32 mrad, settling to 10 mrad
    // 0.33 s later than with every tick.
    {"EveryFiftiethTickMissed", 0.01, 0.1, 0, 0.02, 150, "", 2.239, 2.633, 9.0, 0.759},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ControlQuality : public ::testing::TestWithParam<Case> {};

TEST_P(ControlQuality, SettlingErrorCurrentAndOutcome) {
    const Case& c = GetParam();
    Scenario scenario;
    scenario.seconds = 6.0;
    scenario.phi0 = c.phi0;
    scenario.noiseMm = c.noiseMm;
    scenario.cameraDelayFrames = c.cameraDelay;
    scenario.skipRate = c.skipRate;
    scenario.latencyUs = c.latencyUs;
    const RunResult run = RunLockStep(scenario);
    const Summary s = Summarise(run);
    const std::string line = SummaryLine(s);
    EXPECT_EQ(run.strayAccesses, 0u);

    if (*c.stop != '\0') {
        ASSERT_EQ(s.ending, Ending::kStoppedItself) << line << "\n" << run.output;
        EXPECT_EQ(s.message, c.stop) << line;
        EXPECT_NEAR(s.peakCurrent, c.peakCurrent, 0.03) << line;
        return;
    }
    ASSERT_EQ(s.ending, Ending::kRanToEnd) << line << "\n" << run.output;
    EXPECT_EQ(run.samples.size(), 4800u);
    EXPECT_GT(s.settle1Percent, IdealSettle(c.phi0)) << "faster than the balance law's poles allow: " << line;
    EXPECT_LT(s.settle1Percent, IdealSettle(c.phi0) + 0.7) << line;
    EXPECT_NEAR(s.settle1Percent, c.settle1Percent, 0.03) << line;
    EXPECT_NEAR(s.settle10Mrad, c.settle10Mrad, 0.05) << line;
    EXPECT_LE(s.maxError * 1000.0, c.steadyMaxMrad) << line;
    EXPECT_LE(s.rmsError, s.maxError) << line;
    EXPECT_NEAR(s.peakCurrent, c.peakCurrent, 0.03) << line;
    EXPECT_LT(s.peakCurrent, 1.6) << line;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ControlQuality, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lockstep
