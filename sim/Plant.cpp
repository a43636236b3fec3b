/*
 * Precomputes Step's parameter products and derives two quantities from a state: the object's spin
 * from the rolling constraint, and the total energy.
 */
#include "sim/Plant.h"

namespace sim {

Plant::Plant(const PlantParams& params)
    : params_(params),
      inertiaOnHand_(params.handInertia + params.objectMass * params.handRadius * params.handRadius / 3.0),
      inertiaAlone_(params.handInertia + 0.0),
      objectTorquePerSin_(params.objectMass * params.gravity * params.handRadius / 3.0),
      phiPerSin_(2.0 * params.gravity / (3.0 * params.CentreDistance())),
      phiPerThetaDdot_(params.handRadius / (3.0 * params.CentreDistance())) {}

double Plant::PsiOf(const PlantState& s) const {
    // Example with the defaults (R = 0.231): φ = 0.1 rad and θ = 0 give ψ = ψ0 + 0.0231 / 0.081 ≈
    // ψ0 + 0.285 rad.
    return s.psi0 + (params_.CentreDistance() * s.phi - params_.handRadius * s.theta) / params_.objectRadius;
}

double Plant::Energy() const {
    const PlantParams& p = params_;
    const PlantState& s = state_;
    const double R = p.CentreDistance();
    // roll equals ρo·ψ'; ¼·m·roll² is the solid disk's spin energy ½·(½·m·ρo²)·ψ'².
    const double roll = R * s.phiDot - p.handRadius * s.thetaDot;
    return 0.5 * p.handInertia * s.thetaDot * s.thetaDot + 0.5 * p.objectMass * R * R * s.phiDot * s.phiDot +
           0.25 * p.objectMass * roll * roll + p.objectMass * p.gravity * R * std::cos(s.phi);
}

}  // namespace sim
