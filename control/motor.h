// The motor-and-load model of the hand: the current the amplifier must drive
// for a given hand velocity and acceleration.
#pragma once

// Current in A for hand velocity `v` (rad/s) and acceleration `a` (rad/s^2):
// (inertia * a + viscous friction * v + Coulomb friction * sign(v)) / torque
// constant, with the parameter set chosen by the sign of `a`. Real-time path.
double calcI(double v, double a);

// 1.0 for x > 0, -1.0 for x < 0, 0.0 otherwise (0 and NaN).
double sign(double x);
