// The controller as a lab user runs it: the built binary on the simulated rig,
// commands typed into its console, the stream read on port 3100, and the rig's
// trace of the true plant to say what the object and the hand really did.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/e2e/Checks.h"
#include "tests/e2e/HalvikProcess.h"
#include "tests/e2e/StreamClient.h"

namespace halvik::e2e {
namespace {

constexpr double kTolerance = 0.01;       // rad, for both φ and θ
// With the camera's default noise (0.1 mm on each marker) the hand wanders
// slowly about the target: 3 to 21 mrad at the most in nine runs of 9 s
// measured on the rig, against 1.0 to 1.4 mrad (friction and the encoder's
// quantum alone) with a noise-free camera. The 10 mrad criterion is checked
// noise-free, and the default camera against this wider band for the hand.
constexpr double kNoisyThetaTolerance = 0.03;
const std::pair<std::string, std::string> kNoiseFreeCamera{"HALVIK_RIG_NOISE_MM", "0"};

struct Settling {
    double releasedAt = NAN;  // s, first row with the motor enabled
    double settledAt = NAN;   // s, from here on |φ| and |θ − target| stay within tolerance
    double lastEnabled = NAN;
};

// Looks at the enabled part of the trace only: after a quit the loop stops
// commanding and the object may fall.
Settling Analyse(const std::vector<TraceRow>& trace, double thetaTolerance = kTolerance) {
    Settling s;
    double lastBad = NAN;
    for (const auto& row : trace) {
        if (row.enable < 0.5) continue;
        if (std::isnan(s.releasedAt)) s.releasedAt = row.t;
        s.lastEnabled = row.t;
        if (std::fabs(row.phi) >= kTolerance || std::fabs(row.theta - kTargetTheta) >= thetaTolerance) lastBad = row.t;
    }
    if (!std::isnan(s.releasedAt)) s.settledAt = std::isnan(lastBad) ? s.releasedAt : lastBad;
    return s;
}

class Scenario : public TracedScenario {
protected:
    Scenario() : TracedScenario("trace") {}

    // Starts the controller, waits until the vision computer has switched the
    // camera on, enables the motor and lets it balance for `seconds` of the
    // loop's cycles, counted on the stream (on `client` when it holds it).
    void Balance(HalvikProcess& halvik, double seconds, StreamClient* client = nullptr) {
        ASSERT_NO_FATAL_FAILURE(EnableMotor(halvik));
        if (client != nullptr)
            ASSERT_NO_FATAL_FAILURE(DriveFor(seconds, *client));
        else
            ASSERT_NO_FATAL_FAILURE(DriveFor(seconds));
    }

    // The same, for `seconds` of the wall: where the stream is not the
    // controller's, or where the machine's own time is the point.
    void BalanceForWallSeconds(HalvikProcess& halvik, double seconds) {
        ASSERT_NO_FATAL_FAILURE(EnableMotor(halvik));
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    void EnableMotor(HalvikProcess& halvik) {
        ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
        // An operator's reaction time: the loop has seen both markers by then.
        // Enabled in the very cycle the camera came on, the estimate would use
        // a marker still at 0 mm and stop the motor (a scenario of its own).
        std::this_thread::sleep_for(500ms);
        halvik.Send("m");
        ASSERT_TRUE(halvik.WaitFor("motor is ON.")) << halvik.Output();
    }

    void ExpectBalanced(double runSeconds, double thetaTolerance = kTolerance) {
        auto trace = ReadTrace(tracePath);
        Settling s = Analyse(trace, thetaTolerance);
        ASSERT_FALSE(std::isnan(s.releasedAt)) << "the motor was never enabled";
        EXPECT_GE(s.lastEnabled - s.releasedAt, runSeconds - 0.5);
        // Built with sanitizers, the program runs several times slower and its
        // loop overruns; it still balances, but takes longer to settle.
        const double settleLimit = kSanitizedBuild ? 8.0 : 5.0;
        EXPECT_LT(s.settledAt - s.releasedAt, settleLimit) << "not settled within " << settleLimit << " s of the release";
        EXPECT_LT(s.settledAt, s.lastEnabled - 1.0) << "did not stay balanced";
    }
};

TEST_F(Scenario, BalancesFromRest) {
    HalvikProcess halvik(Env({kNoiseFreeCamera}));
    StreamClient stream;
    Balance(halvik, 10.0, &stream);
    auto records = stream.Records();
    halvik.Send("q");
    int status = halvik.WaitExit();
    EXPECT_EQ(ExitCode(status), 0) << halvik.Output();
    EXPECT_EQ(halvik.Output().find("Error:"), std::string::npos) << halvik.Output();

    ExpectBalanced(10.0);
    auto trace = ReadTrace(tracePath);
    ExpectMotorSafe(trace);

    // The stream's pos and phi agree with the true plant: compare the last
    // second of both (800 records; the hand's encoder quantum is 63 µrad, the
    // camera's noise 0.1 mm on a 231 mm radius).
    ASSERT_GE(records.size(), 800u);
    double pos = 0, phi = 0, theta = 0, truePhi = 0;
    for (std::size_t i = records.size() - 800; i < records.size(); ++i) {
        pos += records[i][2] / 800;
        phi += records[i][3] / 800;
    }
    std::vector<TraceRow> enabled;
    for (const auto& row : trace)
        if (row.enable > 0.5) enabled.push_back(row);
    ASSERT_GE(enabled.size(), 800u);
    for (std::size_t i = enabled.size() - 800; i < enabled.size(); ++i) {
        theta += enabled[i].theta / 800;
        truePhi += enabled[i].phi / 800;
    }
    EXPECT_NEAR(pos, theta, 0.003);
    EXPECT_NEAR(phi, truePhi, 0.003);
}

// The standard demonstration as it comes, camera noise and all.
TEST_F(Scenario, BalancesWithTheDefaultNoisyCamera) {
    HalvikProcess halvik(Env());
    Balance(halvik, 10.0);
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    EXPECT_EQ(halvik.Output().find("Error:"), std::string::npos) << halvik.Output();
    ExpectBalanced(10.0, kNoisyThetaTolerance);
    ExpectMotorSafe(ReadTrace(tracePath));
}

class BalancesFromAngle : public Scenario, public ::testing::WithParamInterface<const char*> {};

TEST_P(BalancesFromAngle, SettlesOnTarget) {
    HalvikProcess halvik(Env({{"HALVIK_RIG_PHI0", GetParam()}, kNoiseFreeCamera}));
    Balance(halvik, 8.0);
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    ExpectBalanced(8.0);
}

INSTANTIATE_TEST_SUITE_P(PlusMinus, BalancesFromAngle, ::testing::Values("0.05", "-0.05"),
                         [](const auto& info) { return info.param[0] == '-' ? "Minus005" : "Plus005"; });

TEST_F(Scenario, MotorEnabledBeforeTheFirstFrameStopsWithCurrentTooHigh) {
    // The object starts exactly on top, so that it is still there when the
    // late vision computer's first frame arrives with the other marker at 0 mm.
    HalvikProcess halvik(Env({{"HALVIK_RIG_VISION_AFTER_MS", "1500"}, {"HALVIK_RIG_PHI0", "0"}}));
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    halvik.Send("m");
    ASSERT_TRUE(halvik.WaitFor("motor is ON.")) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("iCmd:", 20s)) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("Error: MOTOR CURRENT TOO HIGH")) << halvik.Output();
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    ExpectMotorSafe(ReadTrace(tracePath));
}

TEST_F(Scenario, ObjectFallsWithTheMotorOff) {
    HalvikProcess halvik(Env({{"HALVIK_RIG_HOLD", "0"}}));
    ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("roi-vnum[0]:-1", 20s)) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("Error: Object lost -")) << halvik.Output();
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    auto trace = ReadTrace(tracePath);
    ASSERT_FALSE(trace.empty());
    EXPECT_GT(std::fabs(trace.back().phi), 1.0) << "the object had not fallen";
    ExpectMotorSafe(trace);
}

TEST_F(Scenario, CameraSwitchedOnWithoutVisionComputerStopsWithFrameNotReceived) {
    HalvikProcess halvik(Env({{"HALVIK_RIG_VISION", "0"}}));
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    halvik.Send("c");
    ASSERT_TRUE(halvik.WaitFor("Error: Frame not received -")) << halvik.Output();
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    ExpectMotorSafe(ReadTrace(tracePath));
}

TEST_F(Scenario, StreamPortInUseReportsAndStillBalances) {
    PortSquatter squatter(3100);
    ASSERT_TRUE(squatter.Holding());
    HalvikProcess halvik(Env({kNoiseFreeCamera}));
    ASSERT_TRUE(halvik.WaitFor("MatlabNet:tcpIpInit: error binding socket: Address already in use")) << halvik.Output();
    // The squatter holds the stream's port: the trace counts the run.
    ASSERT_NO_FATAL_FAILURE(EnableMotor(halvik));
    ASSERT_NO_FATAL_FAILURE(DriveForRigSeconds(7.0));
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    ExpectBalanced(7.0);
}

TEST_F(Scenario, VisionPortInUseReportsAndWaits) {
    PortSquatter squatter(3490);
    ASSERT_TRUE(squatter.Holding());
    HalvikProcess halvik(Env());
    ASSERT_TRUE(halvik.WaitFor("VisionNet:tcpIpInit: error binding socket: Address already in use")) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    std::this_thread::sleep_for(2s);
    halvik.Send("o");
    ASSERT_TRUE(halvik.WaitFor("SampleLoop Overrun = ")) << halvik.Output();
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    EXPECT_EQ(halvik.Output().find("camera is ON."), std::string::npos) << halvik.Output();
}

TEST_F(Scenario, TimingTestReportsTheNominalPeriodAndItsStatistics) {
    HalvikProcess halvik(Env());
    // The loop's first cycle measures its period from the cycle counter's
    // start; a test begun before the loop has run would take that as a
    // sample. The camera comes on from within the running loop.
    ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
    halvik.Send("t");
    ASSERT_TRUE(halvik.WaitFor("Test duration [s] =? [ 10.000000] ")) << halvik.Output();
    halvik.Send("2");
    ASSERT_TRUE(halvik.WaitFor("1250.000000 1250.000000\n")) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("min ", 20s)) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("\n")) << halvik.Output();
    std::string out = halvik.Output();
    double mean = 0, std = 0, max = 0, min = 0;
    int maxAt = 0, minAt = 0;
    const char* at = std::strstr(out.c_str(), "mean ");
    ASSERT_NE(at, nullptr) << out;
    ASSERT_EQ(std::sscanf(at, "mean %lf us\nstd %lf us\nmax %lf us at %d\nmin %lf us at %d", &mean, &std, &max, &maxAt,
                          &min, &minAt),
              6)
        << out;
    // The test's own arithmetic, whatever the machine. Its N = 1600 samples
    // are the periods between the cycle counter's stamps at the starts of
    // N + 1 cycles, and the nominal 1250 us counts as one more value. On the
    // rig's cycle clock, sync pulses come exactly 1250 us apart and a stamp
    // lies after the previous pulse by that cycle's bus time b (less than a
    // period), so the N periods add up to N x 1250 us +- one b:
    //     mean x (N + 1) = 1250 + N x 1250 +- b  ->  |mean - 1250| < 1250 / 1601.
    constexpr int kSamples = 1600;
    EXPECT_NEAR(mean, 1250.0, 1250.0 / (kSamples + 1)) << out;
    // Each period is 1250 us +- the difference of two cycles' bus times.
    EXPECT_GT(min, 0.0) << out;
    EXPECT_LT(max, 2500.0) << out;
    EXPECT_LE(min, mean) << out;
    EXPECT_GE(max, mean) << out;
    // The std (of N + 1 values, divided by N) is at least what the largest
    // and the smallest value alone give, and at most half the range scaled
    // to N + 1 values.
    const double spread = std::max(max - mean, mean - min);
    EXPECT_GE(std * std * kSamples * (1 + 1e-9), spread * spread) << out;
    EXPECT_LE(std, (max - min) / 2.0 * std::sqrt((kSamples + 1.0) / kSamples) * (1 + 1e-9)) << out;
    // Where the extremes were: a sample's number, or -1 when no sample went
    // past the nominal period in that direction.
    for (int index : {maxAt, minAt}) EXPECT_TRUE(index == -1 || (index >= 1 && index <= kSamples)) << out;
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
}

// A shared virtual machine stalls for tens of ms now and then. Stopping the
// whole process for 30 ms does the same to the controller and the rig: the
// controller catches up with its ticks and keeps the object balanced. This
// scenario alone runs on the stall-free clock, where the host's timing
// reaches the plant: late and skipped cycles of a loaded machine move the
// hand by 20 to 30 mrad (in lock-step, one tick in 50 missed moves it by up
// to 9 mrad), so the bounds are those of a balanced object, not of a settled
// hand: over the last second, |phi| under 30 mrad and the hand within
// 60 mrad of its target (a noise-free camera, so that what moves it is the
// machine).
TEST_F(Scenario, KeepsBalancingThroughStallsOfTheMachine) {
    HalvikProcess halvik(Env({{"HALVIK_RIG_CLOCK", "stall-free"}, kNoiseFreeCamera}));
    BalanceForWallSeconds(halvik, 0.2);
    for (int stall = 0; stall < 8; ++stall) {
        halvik.Signal(SIGSTOP);
        std::this_thread::sleep_for(30ms);
        halvik.Signal(SIGCONT);
        std::this_thread::sleep_for(400ms);
    }
    std::this_thread::sleep_for(5s);
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    EXPECT_EQ(halvik.Output().find("Error:"), std::string::npos) << halvik.Output();
    const std::vector<TraceRow> trace = ReadTrace(tracePath);
    const Settling s = Analyse(trace);
    ASSERT_FALSE(std::isnan(s.releasedAt)) << "the motor was never enabled";
    ASSERT_GT(s.lastEnabled - s.releasedAt, 5.0);
    double worstPhi = 0.0;
    double worstTheta = 0.0;
    for (const TraceRow& row : trace) {
        if (row.enable < 0.5 || row.t < s.lastEnabled - 1.0) continue;
        worstPhi = std::max(worstPhi, std::fabs(row.phi));
        worstTheta = std::max(worstTheta, std::fabs(row.theta - kTargetTheta));
    }
    EXPECT_LT(worstPhi, 0.03) << "the object was not balanced at the end";
    EXPECT_LT(worstTheta, 0.06) << "the hand was not near its target at the end";
}

class SignalWhileBalancing : public Scenario, public ::testing::WithParamInterface<int> {};

TEST_P(SignalWhileBalancing, LeavesTheMotorDisabledAtZeroVolts) {
    HalvikProcess halvik(Env());
    Balance(halvik, 3.0);
    halvik.Signal(GetParam());
    int status = halvik.WaitExit();
    EXPECT_TRUE(ExitCode(status) == 128 + GetParam() || TermSignal(status) == GetParam())
        << "status " << status << "\n" << halvik.Output();
    auto trace = ReadTrace(tracePath);
    ExpectMotorSafe(trace);
    EXPECT_GT(Analyse(trace).lastEnabled, 0.0) << "the motor was never enabled";
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndTerm, SignalWhileBalancing, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(Scenario, QuitAtOnceShutsDownCleanly) {
    HalvikProcess halvik(Env());
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    EXPECT_EQ(halvik.Output().find("Error:"), std::string::npos) << halvik.Output();
    ExpectMotorSafe(ReadTrace(tracePath));
}

// The rig's trace on a full disk: the header cannot be written, and start-up
// stops with one line and status 2 before any board is touched. (A disk that
// fills up during the run is said once by the trace's writer, and the
// controller runs on: tests/sim.)
TEST(RigTrace, AFullDiskStopsStartUpWithOneLine) {
    HalvikProcess halvik(std::map<std::string, std::string>{{"HALVIK_RIG_TRACE", "/dev/full"}});
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 2) << halvik.Output();
    EXPECT_EQ(halvik.Output(),
              "halvik: HALVIK_RIG_TRACE=\"/dev/full\" is not valid: expected a file that can be written (No space "
              "left on device)\n");
}

// The example law from its library, as the README builds it, with faster
// poles far from upright: the controller names it at start-up and balances.
TEST_F(Scenario, BalancesWithTheExampleLawFromItsLibrary) {
    const std::string law = std::string("lib=") + TEST_LAW_EXAMPLE + ",poles=5,schedule=20";
    HalvikProcess halvik(Env({kNoiseFreeCamera, {"HALVIK_LAW", law}}));
    ASSERT_TRUE(halvik.WaitFor("balance law " + law + "; it reads none of the operator's values\n", 20s))
        << halvik.Output();
    Balance(halvik, 10.0);
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    EXPECT_EQ(halvik.Output().find("Error:"), std::string::npos) << halvik.Output();
    ExpectBalanced(10.0);
    ExpectMotorSafe(ReadTrace(tracePath));
}

// A law that names no law stops start-up with one line and status 2, before
// any board is touched.
TEST(LawSetting, AnInvalidLawStopsStartUpWithOneLine) {
    const struct {
        std::string value, line;
    } cases[] = {
        {"poles=nan", "halvik: HALVIK_LAW=\"poles=nan\" is not valid: poles=nan: expected a pole location above 0, "
                      "at most 1000, in 1/s\n"},
        {"lib=/no/such.so", "halvik: HALVIK_LAW=\"lib=/no/such.so\" is not valid: lib=/no/such.so: No such file or "
                            "directory\n"},
    };
    for (const auto& c : cases) {
        HalvikProcess halvik(std::map<std::string, std::string>{{"HALVIK_LAW", c.value}});
        EXPECT_EQ(ExitCode(halvik.WaitExit()), 2) << halvik.Output();
        EXPECT_EQ(halvik.Output(), c.line);
    }
}

// Started with its standard output closed, the program writes its console to
// nowhere, not into the first file it opens (the rig's trace): every row of
// the trace is one of the rig's.
TEST_F(Scenario, AClosedStandardOutputLeavesTheTraceToTheRig) {
    HalvikProcess halvik(Env(), true);
    halvik.Send("h");
    halvik.Send("o");
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    std::FILE* file = std::fopen(tracePath.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "time,theta,theta_dot,phi,phi_dot,current,motor_enable,motor_volts\n");
    int rows = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        double v[7];
        int enable = 0;
        ASSERT_EQ(std::sscanf(line, "%lf,%lf,%lf,%lf,%lf,%lf,%d,%lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &enable,
                              &v[6]),
                  8)
            << "row " << rows << ": " << line;
        ++rows;
    }
    std::fclose(file);
    EXPECT_GE(rows, 1);
}

}  // namespace
}  // namespace halvik::e2e
