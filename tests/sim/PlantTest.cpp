// The plant's mechanics: equilibria, energy with the motor off, the object's
// fall, and the hand under a constant current.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/Plant.h"

namespace sim {
namespace {

constexpr double kStep = Plant::kMaxStep;

// Runs the plant for `seconds` at `current`, calling `each` after every step.
template <typename F>
void Integrate(Plant& plant, double seconds, double current, F each) {
    const long steps = std::lround(seconds / kStep);
    for (long i = 0; i < steps; ++i) {
        plant.Step(kStep, current);
        each(static_cast<double>(i + 1) * kStep);
    }
}

void Integrate(Plant& plant, double seconds, double current) {
    Integrate(plant, seconds, current, [](double) {});
}

TEST(PlantTest, EquilibriaStayPutForTenSeconds) {
    struct Case {
        const char* what;
        PlantState state;
        double current;
    };
    PlantState onTop;
    PlantState turned;
    turned.theta = 1.2;
    const Case cases[] = {
        {"balanced on top, hand at 0", onTop, 0.0},
        {"balanced on top, hand turned", turned, 0.0},
        // Kt·i = 1.959 × 0.09 = 0.176 N·m, within the static friction 0.1812 N·m.
        {"current within static friction", onTop, 0.09},
        {"negative current within static friction", turned, -0.09},
    };
    for (const Case& c : cases) {
        Plant plant;
        plant.SetState(c.state);
        Integrate(plant, 10.0, c.current);
        EXPECT_EQ(plant.State().theta, c.state.theta) << c.what;
        EXPECT_EQ(plant.State().thetaDot, 0.0) << c.what;
        EXPECT_EQ(plant.State().phi, 0.0) << c.what;
        EXPECT_FALSE(plant.State().fallen) << c.what;
    }
}

TEST(PlantTest, EnergyWithTheMotorOff) {
    // From φ = 0.5 at rest the object rolls off; m·g·R·(cos 0.5 − cos 1.0)
    // = 0.1426 × 9.597 × 0.231 × 0.3373 ≈ 0.106 J turns into motion before it
    // leaves the hand at π/3.
    PlantParams frictionless;
    frictionless.viscousFriction = 0.0;
    frictionless.coulombFriction = 0.0;
    PlantParams viscousOnly;
    viscousOnly.coulombFriction = 0.0;
    struct Case {
        const char* what;
        PlantParams params;
        bool handStill;    // static friction holds the hand: nothing slips
        bool dissipates;
    };
    const Case cases[] = {
        {"frictionless: conserved", frictionless, false, false},
        // The object's pull on the hand, (m·g·ρh/3)·sin φ ≤ 0.068 N·m, stays
        // below c = 0.1812 N·m: the hand never moves and rolling loses nothing.
        {"hand held by static friction: conserved", PlantParams{}, true, false},
        {"viscous friction on a moving hand: lost", viscousOnly, false, true},
    };
    for (const Case& c : cases) {
        Plant plant(c.params);
        PlantState start;
        start.phi = 0.5;
        plant.SetState(start);
        const double e0 = plant.Energy();
        double highest = e0;
        double lastOnHand = e0;
        // Energy is the object's on the hand: follow it up to the fall.
        Integrate(plant, 2.0, 0.0, [&](double) {
            if (plant.State().fallen) return;
            lastOnHand = plant.Energy();
            highest = std::fmax(highest, lastOnHand);
        });
        EXPECT_TRUE(plant.State().fallen) << c.what;
        EXPECT_LT(highest - e0, 1e-4) << c.what;  // never gains beyond integration error
        if (c.dissipates) {
            EXPECT_LT(lastOnHand, e0 - 1e-3) << c.what;
        } else {
            EXPECT_NEAR(lastOnHand, e0, 1e-4) << c.what;
        }
        if (c.handStill) {
            EXPECT_EQ(plant.State().theta, 0.0) << c.what;
        }
    }
}

TEST(PlantTest, ObjectReleasedAtOneHundredthRadianFallsAsCosh) {
    // Motor off, hand held by static friction: φ'' = 27.69768·sin φ, so for
    // small φ, φ = 0.01·cosh(√27.69768·t) = 0.01·cosh(5.26286·t); it passes
    // 0.1 rad at acosh(10) / 5.26286 = 0.5687 s (the sine makes it a little later).
    Plant plant;
    PlantState start;
    start.phi = 0.01;
    plant.SetState(start);
    double passedTenth = -1.0;
    double fellAt = -1.0;
    int compared = 0;
    Integrate(plant, 1.5, 0.0, [&](double t) {
        const double phi = plant.State().phi;
        if (std::fabs(t - 0.25) < kStep / 2 || std::fabs(t - 0.5) < kStep / 2) {
            EXPECT_NEAR(phi, 0.01 * std::cosh(std::sqrt(27.69768) * t), 0.002 * phi) << t;
            ++compared;
        }
        if (passedTenth < 0.0 && phi > 0.1) passedTenth = t;
        if (fellAt < 0.0 && plant.State().fallen) fellAt = t;
    });
    EXPECT_EQ(compared, 2);
    EXPECT_NEAR(passedTenth, 0.5687, 0.004);
    EXPECT_EQ(plant.State().theta, 0.0);
    ASSERT_GT(fellAt, passedTenth);
    EXPECT_GT(std::fabs(plant.State().phi), M_PI / 3.0);
    EXPECT_TRUE(plant.State().fallen);
}

TEST(PlantTest, HeldObjectStaysAtItsAngleUntilReleased) {
    Plant plant;
    PlantState start;
    start.phi = 0.05;
    start.held = true;
    plant.SetState(start);
    Integrate(plant, 1.0, 0.0);
    EXPECT_EQ(plant.State().phi, 0.05);
    plant.Release();
    Integrate(plant, 0.1, 0.0);
    // 0.05·cosh(5.263 × 0.1) = 0.0571
    EXPECT_NEAR(plant.State().phi, 0.0571, 0.0005);
}

TEST(PlantTest, ConstantCurrentDrivesTheBareHandToWhereTorqueMeetsFriction) {
    // Object gone: J·θ'' = Kt·i − b·θ' − c·sgn θ'. At rest b·θ' = Kt·i − c:
    // (1.959 × 0.5 − 0.1812) / 0.0361 = 22.1136 rad/s, reached with the time
    // constant J / b = 0.25 s (3 s is twelve of them).
    for (double current : {0.5, -0.5}) {
        Plant plant;
        PlantState bare;
        bare.fallen = true;
        plant.SetState(bare);
        Integrate(plant, 3.0, current);
        EXPECT_NEAR(plant.State().thetaDot, std::copysign(22.1136, current), 1e-3) << current;
    }
}

TEST(PlantTest, FrictionStopsTheHandWithoutTurningItBack) {
    Plant plant;
    PlantState spinning;
    spinning.fallen = true;
    spinning.thetaDot = 2.0;
    plant.SetState(spinning);
    Integrate(plant, 1.0, 0.0);
    EXPECT_EQ(plant.State().thetaDot, 0.0);
    EXPECT_GT(plant.State().theta, 0.0);
}

}  // namespace
}  // namespace sim
