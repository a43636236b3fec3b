#include "sim/Plant.h"

namespace sim {

namespace {
double Sgn(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }
}  // namespace

Plant::Plant(const PlantParams& params)
    : params_(params),
      inertiaOnHand_(params.handInertia + params.objectMass * params.handRadius * params.handRadius / 3.0),
      inertiaAlone_(params.handInertia + 0.0),
      objectTorquePerSin_(params.objectMass * params.gravity * params.handRadius / 3.0),
      phiPerSin_(2.0 * params.gravity / (3.0 * params.CentreDistance())),
      phiPerThetaDdot_(params.handRadius / (3.0 * params.CentreDistance())) {}

void Plant::Step(double dt, double current) {
    const PlantParams& p = params_;
    PlantState& s = state_;
    const bool onHand = !s.fallen;

    // The object adds m·ρh²/3 to the hand's inertia and pulls it with
    // (m·g·ρh/3)·sin φ while it rolls on it. φ does not change before its
    // own update below: one sin serves both.
    const double sinPhi = onHand ? std::sin(s.phi) : 0.0;
    const double inertia = onHand ? inertiaOnHand_ : inertiaAlone_;
    const double objectTorque = onHand ? objectTorquePerSin_ * sinPhi : 0.0;
    const double applied = p.torqueConstant * current - p.viscousFriction * s.thetaDot + objectTorque;

    double thetaDdot;
    double newThetaDot;
    if (s.thetaDot == 0.0) {
        // Static friction holds the hand while it can.
        thetaDdot = std::fabs(applied) <= p.coulombFriction ? 0.0
                                                             : (applied - p.coulombFriction * Sgn(applied)) / inertia;
        newThetaDot = thetaDdot * dt;
    } else {
        thetaDdot = (applied - p.coulombFriction * Sgn(s.thetaDot)) / inertia;
        newThetaDot = s.thetaDot + thetaDdot * dt;
        if (newThetaDot * s.thetaDot < 0.0) {
            // Friction stops the hand within this step; it does not reverse it.
            newThetaDot = 0.0;
            thetaDdot = -s.thetaDot / dt;
        }
    }
    s.thetaDot = newThetaDot;
    s.theta += s.thetaDot * dt;

    if (s.held || s.fallen) {
        if (s.held) s.phiDot = 0.0;
        return;
    }
    const double phiDdot = phiPerSin_ * sinPhi + phiPerThetaDdot_ * thetaDdot;
    s.phiDot += phiDdot * dt;
    s.phi += s.phiDot * dt;
    if (std::fabs(s.phi) > p.fallAngle) s.fallen = true;
}

double Plant::PsiOf(const PlantState& s) const {
    return s.psi0 + (params_.CentreDistance() * s.phi - params_.handRadius * s.theta) / params_.objectRadius;
}

double Plant::Energy() const {
    const PlantParams& p = params_;
    const PlantState& s = state_;
    const double R = p.CentreDistance();
    const double roll = R * s.phiDot - p.handRadius * s.thetaDot;
    return 0.5 * p.handInertia * s.thetaDot * s.thetaDot + 0.5 * p.objectMass * R * R * s.phiDot * s.phiDot +
           0.25 * p.objectMass * roll * roll + p.objectMass * p.gravity * R * std::cos(s.phi);
}

}  // namespace sim
