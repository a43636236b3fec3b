#include "control/motor.h"

namespace {

// One parameter set of the hand's motor model. The hand decelerates against a
// slightly different friction and torque constant than it accelerates with,
// so the set follows the sign of the acceleration.
struct MotorModel {
    double inertia;          // kg m^2: acceleration factor
    double viscous;          // N m s/rad: velocity factor
    double coulomb;          // N m: factor of sign(v)
    double torqueConstant;   // N m/A: divisor
};

constexpr MotorModel kDecelerating{0.00906, 0.03928, 0.1927, 1.909};  // a < 0
constexpr MotorModel kAccelerating{0.00906, 0.0361, 0.1812, 1.959};   // a >= 0, and NaN

}  // namespace

double sign(double x) {
    if (x > 0.0) {
        return 1.0;
    }
    if (x < 0.0) {
        return -1.0;
    }
    return 0.0;
}

double calcI(double v, double a) {
    const MotorModel& m = (a < 0.0) ? kDecelerating : kAccelerating;
    return (sign(v) * m.coulomb + (a * m.inertia + v * m.viscous)) / m.torqueConstant;
}
