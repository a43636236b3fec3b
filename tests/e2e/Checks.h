// What the end-to-end scenarios check again and again: where the hand is
// sent, the motor lines the program leaves, and the loop's overrun count.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "tests/e2e/HalvikProcess.h"

namespace halvik::e2e {

constexpr double kTargetTheta = -1.5713;  // where the hand is sent once enabled

// The motor is safe when the program has left the amplifier disabled, its
// command at 0 V and no current flowing (the rig's last row, taken at exit).
inline void ExpectMotorSafe(const std::vector<TraceRow>& trace) {
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().enable, 0.0);
    EXPECT_EQ(trace.back().volts, 0.0);
    EXPECT_EQ(trace.back().current, 0.0);
}

// The loop's overrun count, from the console's "o" command; -1 when it does
// not answer.
int Overruns(HalvikProcess& halvik);

}  // namespace halvik::e2e
