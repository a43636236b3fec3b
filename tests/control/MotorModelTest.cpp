// The motor model and the controller's constants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/SampleLoopTask.h"
#include "control/motor.h"

namespace {

struct CalcICase {
    double v, a, expected;
};

// (sign(v) * coulomb + a * inertia + v * viscous) / torque constant:
//   calcI(1, 0)     = (0.1812 + 0.0361) / 1.959                       = 0.1109239
//   calcI(-1, -1)   = (-0.1927 - 0.00906 - 0.03928) / 1.909           = -0.1262651
//   calcI(0.5, -2)  = (0.1927 - 0.01812 + 0.01964) / 1.909            = 0.1017391
//     (the set for a negative acceleration with a positive velocity)
TEST(MotorModel, CurrentFollowsTheParameterSetOfTheAccelerationsSign) {
    const CalcICase cases[] = {
        {0.0, 0.0, 0.0},
        {1.0, 0.0, 0.1109239},
        {-1.0, -1.0, -0.1262651},
        {0.5, -2.0, 0.1017391},
    };
    for (const auto& c : cases) EXPECT_NEAR(calcI(c.v, c.a), c.expected, 5e-8) << "v=" << c.v << " a=" << c.a;
}

TEST(MotorModel, SignIsZeroForZeroAndNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x, expected;
    } cases[] = {{2.5, 1.0}, {1e-300, 1.0}, {-0.5, -1.0}, {0.0, 0.0}, {-0.0, 0.0}, {nan, 0.0}};
    for (const auto& c : cases) EXPECT_EQ(sign(c.x), c.expected) << "x=" << c.x;
}

// GRAV = 9.8 * sin(1.36702752); COEFF_sig1 = GRAV * 0.142 * 0.231 / 0.15;
// the balance law's gain kSig = COEFF_sig1 * COEFF_sig2 = 27.697681254 and its
// denominator constant kSig * COEFF_sig3 = 5.9951691026.
TEST(ControllerConstants, AreComputedAsTheModelGivesThem) {
    EXPECT_NEAR(GRAV, 9.5972465545, 1e-10);
    EXPECT_NEAR(COEFF_sig1, 2.0987258765, 1e-10);
    EXPECT_NEAR(COEFF_sig1 * COEFF_sig2, 27.697681254, 1e-9);
    EXPECT_NEAR(COEFF_sig1 * COEFF_sig2 * COEFF_sig3, 5.9951691026, 1e-10);
    // The distance between the disks' centres is the double sum, not 0.231.
    EXPECT_EQ(RHO_H + RHO_O, 0.23099999999999998);
}

}  // namespace
