// The loop's rate: start-up asks the tick for it, the loop's trajectory
// integrates over its step, the flight recorder sizes its ring by it, and the
// lock-step run's clock advances one period of it per cycle.
#pragma once

inline constexpr double kSampleRate = 800.0;  // Hz
