// The motor command of every cycle: trajectory, current command, output.
#include <cmath>

#include "control/motor.h"
#include "tests/control/LoopFixture.h"

namespace halvik::test {
namespace {

// Analog output code of a voltage: volts / 10 * 2048 + 2048, rounded.
int CodeOf(double volts) { return static_cast<int>(volts / 10.0 * 2048.0 + 2048.0 + 0.5); }

using MotorCommand = LoopFixture;

// With aCmd = a held and the hand at 0, enabled cycle n gives
//   vCmd = n a / 800,  pCmd = n^2 a / 1 280 000  (exact integration over 1/800 s)
//   iCmd = calcI(vCmd, a) + 150 pCmd + 0.9 vCmd
// For a = 8: n = 1: vCmd 0.01, pCmd 6.25e-6, iCmd 0.1296790 + 0.0009375 + 0.009
// = 0.1396164 A, -0.8726 V; n = 2: 0.1516132 A; n = 3: 0.1654850 A.
TEST_F(MotorCommand, FirstEnabledCyclesIntegrateTheHeldAcceleration) {
    const double a = 8.0;
    loop_->aCmd = a;
    EnableMotor();
    const double expectedI[] = {0.1396164, 0.1516132, 0.1654850};
    for (int n = 1; n <= 3; ++n) {
        RunCycle();
        EXPECT_NEAR(loop_->vCmd, n * a / 800.0, 1e-15) << "cycle " << n;
        EXPECT_NEAR(loop_->pCmd, n * n * a / 1280000.0, 1e-15) << "cycle " << n;
        EXPECT_NEAR(loop_->iCmd, expectedI[n - 1], 1e-7) << "cycle " << n;
        EXPECT_DOUBLE_EQ(loop_->motorVolts, loop_->iCmd * -6.25) << "cycle " << n;
        EXPECT_EQ(LastAnalogCode(0), CodeOf(loop_->motorVolts)) << "cycle " << n;
        EXPECT_EQ(state_.cnt, n);
    }
}

// A disabled motor gets 0 A and 0 V whatever aCmd is; the trajectory and cnt
// hold, and the next enabled cycle continues from them (cycle 3: vCmd 3a/800).
TEST_F(MotorCommand, DisabledMotorHoldsTheTrajectory) {
    const double a = 8.0;
    loop_->aCmd = a;
    EnableMotor();
    RunCycle();
    RunCycle();
    HW->motorOn = 0;
    RunCycle();
    RunCycle();
    EXPECT_EQ(loop_->iCmd, 0.0);
    EXPECT_EQ(LastAnalogCode(0), 2048);
    EXPECT_EQ(state_.cnt, 2);
    EXPECT_NEAR(loop_->vCmd, 2 * a / 800.0, 1e-15);
    EXPECT_NEAR(loop_->pCmd, 4 * a / 1280000.0, 1e-15);
    HW->motorOn = 1;
    RunCycle();
    EXPECT_NEAR(loop_->vCmd, 3 * a / 800.0, 1e-15);
    EXPECT_NEAR(loop_->pCmd, 9 * a / 1280000.0, 1e-15);
    EXPECT_EQ(state_.cnt, 3);
}

TEST_F(MotorCommand, OutputOffWritesZeroVoltsWhileEverythingElseRuns) {
    loop_->aCmd = 8.0;
    EnableMotor();
    loop_->outputOff = 1;
    RunCycle();
    EXPECT_NEAR(loop_->iCmd, 0.1396164, 1e-7);
    EXPECT_NE(loop_->motorVolts, 0.0);
    EXPECT_EQ(LastAnalogCode(0), 2048);
    EXPECT_EQ(state_.cnt, 1);
}

// prevVCmd 0.001 and prevPCmd 0.010042652671431004 (aCmd 0, hand at rest at 0)
// make calcI(0.001, 0) + ((0.001/800 + prevPCmd) * 150 + 0.001 * 0.9) exactly
// 1.6 in double: the limit itself passes and writes -10 V, code 0.
TEST_F(MotorCommand, CurrentOfExactlyTheLimitPasses) {
    const double sides[] = {1.0, -1.0};
    for (double side : sides) {
        state_.prevVCmd = side * 0.001;
        state_.prevPCmd = side * 0.010042652671431004;
        loop_->aCmd = 0.0;
        EnableMotor();
        RunCycle();
        ASSERT_EQ(loop_->iCmd, side * 1.6);
        EXPECT_EQ(loop_->motorVolts, side * -10.0);
        EXPECT_EQ(LastAnalogCode(0), side > 0 ? 0 : 4095);
    }
}

TEST_F(MotorCommand, HandRateOfExactlySevenPasses) {
    for (double rate : {7.0, -7.0}) {
        loop_->handVel = rate;
        RunCycle();
        EXPECT_EQ(LastAnalogCode(0), 2048) << rate;
    }
}

// The encoder is read afresh: count -100 is pos = 100 * 0.012566 / 200 =
// 0.006283 rad, reached within one encoder period of 1.25 ms: vel = 5.0264 rad/s.
TEST_F(MotorCommand, FreshEncoderReadGivesPositionAndVelocity) {
    RunCycle();
    SetEncoderCount(-100);
    RunCycle();
    EXPECT_EQ(loop_->posCounts, 100.0);
    EXPECT_NEAR(loop_->pos, 0.006283, 1e-15);
    EXPECT_NEAR(loop_->vel, 5.0264, 1e-12);
    EXPECT_EQ(num[2], loop_->pos);
}

// The first cycle measures from a counter value of 0: 4 s after the counter
// started, period is 4 s, not one tick.
TEST_F(MotorCommand, FirstPeriodIsTheTimeSinceTheCounterStarted) {
    now_ = 4000000000ull - kTickNs;
    RunCycle();
    EXPECT_EQ(loop_->period, 4.0);
    RunCycle();
    EXPECT_EQ(loop_->period, 0.00125);
}

}  // namespace
}  // namespace halvik::test
