#include "sim/RigClock.h"

#include "framework/platform/Platform.h"

namespace sim {

std::uint64_t SystemRigClock::Now() { return platform::ClockCycles(); }

void SystemRigClock::SpendUntil(std::uint64_t t) {
    while (platform::ClockCycles() < t) {
    }
}

void ManualRigClock::SpendUntil(std::uint64_t t) {
    std::uint64_t now = now_.load(std::memory_order_acquire);
    while (now < t && !now_.compare_exchange_weak(now, t, std::memory_order_acq_rel)) {
    }
}

}  // namespace sim
