// The rig's mechanics: the hand (a disk on the motor shaft) and the object (a
// solid disk rolling without slipping on top of it) in the tilted plane.
//
// Conventions: θ is the hand's angle, counter-clockwise positive; φ is the
// angle of the line from the hand's centre to the object's centre, measured
// from straight up, counter-clockwise positive (φ = 0 is balanced on top).
// The object's spin ψ follows from rolling: ρo·ψ' = R·φ' − ρh·θ', R = ρh + ρo.
//
//   φ'' = (2g / 3R)·sin φ + (ρh / 3R)·θ''            (= 27.69768·sin φ + 0.216450·θ'')
//   (J + m·ρh²/3)·θ'' = Kt·i − b·θ' − c·sgn(θ') + (m·g·ρh/3)·sin φ
//
// At θ' = 0 the hand sticks while the net applied torque is within the
// Coulomb torque c. The object counts as fallen once |φ| exceeds π/3; from
// then on it is off the hand: φ stays where it left, the hand turns alone.
#pragma once

#include <cmath>
#include <numbers>

namespace sim {

struct PlantParams {
    double handRadius = 0.15;      // ρh, m
    double objectRadius = 0.081;   // ρo, m
    double objectMass = 0.142;     // m, kg
    double gravity = 9.8 * std::sin(1.36702752);  // the plane's tilt, ≈ 9.5972 m/s²
    double handInertia = 0.00906;  // J, kg·m² (motor, shaft and hand)
    double torqueConstant = 1.959; // Kt, N·m/A
    double viscousFriction = 0.0361;  // b, N·m·s/rad
    double coulombFriction = 0.1812;  // c, N·m
    double fallAngle = std::numbers::pi / 3.0;    // |φ| beyond this: the object is off the hand

    double CentreDistance() const { return handRadius + objectRadius; }
};

struct PlantState {
    double theta = 0.0;     // rad
    double thetaDot = 0.0;  // rad/s
    double phi = 0.0;       // rad
    double phiDot = 0.0;    // rad/s
    double psi0 = 0.0;      // the object's spin when θ and φ were 0, rad
    bool held = false;      // the object is held at φ by hand (φ' = 0)
    bool fallen = false;    // the object has left the hand
};

class Plant {
public:
    // The longest sub-step that keeps the rig's settled behaviour with the
    // controller: 20 per 1.25 ms cycle.
    static constexpr double kMaxStep = 62.5e-6;  // s

    explicit Plant(const PlantParams& params = {});

    // Integrates one sub-step of `dt` seconds (at most kMaxStep) with the motor
    // current `current` in A (semi-implicit Euler).
    void Step(double dt, double current);

    const PlantState& State() const { return state_; }
    void SetState(const PlantState& state) { state_ = state; }
    const PlantParams& Params() const { return params_; }

    // Lets go of a held object; it keeps its angle and starts at rest.
    void Release() { state_.held = false; }

    // The object's spin now, rad: ψ0 + (R·φ − ρh·θ) / ρo.
    double Psi() const { return PsiOf(state_); }
    double PsiOf(const PlantState& s) const;

    // Kinetic plus potential energy of hand and object, J, with the object on
    // the hand (the zero of the potential at the hand's centre height):
    //   ½·J·θ'² + ½·m·R²·φ'² + ¼·m·(R·φ' − ρh·θ')² + m·g·R·cos φ.
    double Energy() const;

private:
    PlantParams params_;
    PlantState state_;
    // Step's products of the parameters, each formed as Step would form it
    // on every sub-step (same operands, same order: the same bits).
    double inertiaOnHand_;    // J + m·ρh²/3
    double inertiaAlone_;     // J
    double objectTorquePerSin_;  // m·g·ρh/3
    double phiPerSin_;        // 2g / 3R
    double phiPerThetaDdot_;  // ρh / 3R
};

namespace detail {
inline double Sgn(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }
}  // namespace detail

// Inline: the rig makes 20 sub-steps a cycle.
inline void Plant::Step(double dt, double current) {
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
                                                             : (applied - p.coulombFriction * detail::Sgn(applied)) / inertia;
        newThetaDot = thetaDdot * dt;
    } else {
        thetaDdot = (applied - p.coulombFriction * detail::Sgn(s.thetaDot)) / inertia;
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

}  // namespace sim
