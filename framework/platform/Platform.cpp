#include "framework/platform/Platform.h"

#include <time.h>

namespace platform {

std::uint64_t ClockCycles() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t CyclesPerSec() { return 1000000000ull; }

}  // namespace platform
