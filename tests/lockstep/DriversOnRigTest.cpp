// The real drivers and the I/O facade on the rig's board models: every
// operation the program makes does what it should on the boards, and not one
// access goes where no board, or no register of a board, would take it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "io/IoHardware.h"
#include "sim/Rig.h"
#include "sim/RigClock.h"
#include "sim/RigSettings.h"

namespace lockstep {
namespace {

// Radians per encoder count; the steps trace it as turning the hand up by 1000 * kRadPerCount from
// where Init left it reads -1000 counts, so the count runs against theta.
constexpr double kRadPerCount = 0.012566 / 200.0;

class DriversOnRig : public ::testing::Test {
protected:
    // With vision, hold and noise off and phi0 at zero, the reads checked below can be held to
    // tight tolerances.
    static sim::RigSettings Quiet() {
        sim::RigSettings s;
        s.vision = false;
        s.hold = false;
        s.noiseMm = 0.0;
        s.phi0 = 0.0;
        return s;
    }
    // The drivers' port accesses go to the rig's bus while a test runs; TearDown removes it so
    // nothing later reaches a rig that has been destroyed.
    void SetUp() override { platform::InstallPortBus(&rig.Bus()); }
    void TearDown() override { platform::InstallPortBus(nullptr); }

    // Puts the hand at `theta`, turning at `rate`, the object held on top.
    void Hand(double theta, double rate) {
        sim::PlantState s;
        s.theta = theta;
        s.thetaDot = rate;
        s.held = true;
        rig.SetPlantState(s);
    }

    // Members are built in declaration order, so the clock exists before the rig that takes it.
    sim::ManualRigClock clock{0};
    sim::Rig rig{clock, Quiet(), nullptr};
    IoHardware hw;
};

TEST_F(DriversOnRig, EveryOperationReachesItsBoardAndNothingStrays) {
    // Init resets the counters: the hand's count is 0 wherever it stands.
    Hand(1.0, 0.0);
    // A failed Init ends the test here, since every step relies on the reset counters.
    ASSERT_EQ(hw.Init(), 1);
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<::testing::AssertionResult()> check;
    };
    // The steps run in order and share the rig's state: each act starts from where the one before
    // left the plant, the counters and the motor.
    const Step steps[] = {
        {"Init resets the counters",
         [&] { hw.ProcessInput(); },
         [&] { return ::testing::AssertionResult(hw.GetEncoderCount(IoHardware::MOTOR_ENCODER) == 0); }},
        {"the scan reads the hand's counter: -1000 counts turned",
         [&] {
             // From 1.0 to 1.0 + 1000 counts' worth of angle gives -1000; the next step's 1.0 - 20
             // counts gives +20.
             Hand(1.0 + 1000 * kRadPerCount, 0.0);
             hw.ProcessInput();
         },
         [&] { return ::testing::AssertionResult(hw.GetEncoderCount(IoHardware::MOTOR_ENCODER) == -1000) << hw.GetEncoderCount(IoHardware::MOTOR_ENCODER); }},
        {"a fresh read of the counter",
         [&] { Hand(1.0 - 20 * kRadPerCount, 0.0); },
         [&] { return ::testing::AssertionResult(hw.ReadEncoder(IoHardware::MOTOR_ENCODER) == 20); }},
        {"a conversion of analog input 1, the hand's rate at 1 V per rad/s",
         [&] { Hand(1.0, 2.5); },
         [&] {
             // At 1 V per rad/s, a rate of 2.5 rad/s should read 2.5 V, within 0.01.
             const double volts = hw.ReadAnalogCh(IoHardware::AnalogInputCh(1));
             return ::testing::AssertionResult(std::fabs(volts - 2.5) < 0.01) << volts << " V";
         }},
        {"MOTOR_ENABLE high",
         [&] { hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1); },
         [&] { return ::testing::AssertionResult(rig.MotorEnabled()); }},
        {"-3.125 V on MOTOR_CMD drives 0.5 A",
         [&] { hw.WriteAnalogCh(IoHardware::MOTOR_CMD, -3.125); },
         [&] { return ::testing::AssertionResult(std::fabs(rig.MotorCurrent() - 0.5) < 0.005) << rig.MotorCurrent(); }},
        {"the output image written by the output pass",
         [&] {
             // The step before shows -3.125 V giving 0.5 A, so -0.16 A per volt; 1.25 V then gives
             // -0.2 A once the output pass writes the image.
             hw.SetAnalogOut(IoHardware::MOTOR_CMD, 1.25);
             hw.ProcessOutput();
         },
         [&] { return ::testing::AssertionResult(std::fabs(rig.MotorCurrent() + 0.2) < 0.005) << rig.MotorCurrent(); }},
        {"a full scan: every counter, every analog input, every digital input",
         [&] { hw.ProcessInput(); },
         [&] { return ::testing::AssertionResult(std::fabs(hw.GetAnalogIn(IoHardware::AnalogInputCh(0)) + 0.2) < 0.01); }},
        {"SYNC_PULSE up and down, FRAME_TOGGLE read",
         [&] {
             // With vision off, the check expects FRAME_TOGGLE still at 0 after the pulse.
             hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 1);
             hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 0);
         },
         [&] { return ::testing::AssertionResult(hw.ReadDigitalBit(IoHardware::FRAME_TOGGLE) == 0); }},
        {"the external interrupt enabled and cleared",
         [&] {
             // The check always passes; what this step tests is the stray-access count after it.
             hw.EnableExternalInterrupt();
             hw.ClearExternalInterrupt();
         },
         [&] { return ::testing::AssertionSuccess(); }},
        {"MOTOR_ENABLE low",
         [&] { hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, 0); },
         [&] { return ::testing::AssertionResult(!rig.MotorEnabled() && rig.MotorCurrent() == 0.0); }},
    };
    // Init's own accesses are checked before any step runs.
    EXPECT_EQ(rig.StrayAccesses(), 0u) << "Init";
    for (const Step& step : steps) {
        // Names the step in any failure reported inside this iteration.
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_TRUE(step.check());
        EXPECT_EQ(rig.StrayAccesses(), 0u);
    }
}

}  // namespace
}  // namespace lockstep
