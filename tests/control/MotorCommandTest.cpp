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

// The hand turns 10 counts a tick (-0.50264 rad/s), and the loop loses its
// processor for a while inside its encoder read: the count it gets is that of
// a later moment than its stamp. A short loss costs the rate a few per cent;
// a whole tick's would double it and drive the velocity term. The slow read is
// made again and stamped by the clock reading that ended it, so the rate stays
// true, in that cycle and the next. (The cycle's input scan reads the encoder
// first: its read is the cycle's first of channel 0, the loop's the second.)
TEST_F(MotorCommand, AnEncoderReadThatLostTheProcessorIsMadeAgain) {
    const double trueRate = -10.0 * 0.012566 / 200.0 / 0.00125;
    std::uint64_t loseNs = 0;
    int reads = 0;
    bus_->OnRead(kEncoder0Port, [&] {
        if (++reads == 2 && loseNs != 0) {
            now_ += loseNs;
            platform::test::FreezeClockCycles(now_);
        }
        return static_cast<std::uint8_t>(10 * now_ / kTickNs);
    });
    EnableMotor();
    RunCycle();
    ASSERT_EQ(reads, 2);
    struct Case {
        std::uint64_t lostNs;
        int reads;
        double tolerance;  // of the rate, relative
    };
    // The short loss comes last: its count, read 0.32 counts late, is the
    // one error it leaves.
    const Case cases[] = {{0, 2, 1e-12}, {kTickNs, 3, 1e-12}, {0, 2, 1e-12}, {250000, 3, 1e-12}, {40000, 2, 0.04}};
    for (const Case& c : cases) {
        reads = 0;
        loseNs = c.lostNs;
        RunCycle();
        EXPECT_EQ(reads, c.reads) << "lost " << c.lostNs << " ns";
        EXPECT_NEAR(loop_->vel, trueRate, -trueRate * c.tolerance) << "lost " << c.lostNs << " ns";
    }
}

}  // namespace
}  // namespace halvik::test
