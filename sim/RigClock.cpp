/*
 * Implements the rig's clocks. The system clock busy-waits on the raw cycle counter. The
 * stall-free clock books any wall gap beyond maxGap as debt and repays it at back-to-back sync
 * edges. The cycle clock places each sync edge one period after the last and jumps time forward.
 * Spending on the cycle and manual clocks only ever raises the time.
 */
#include "sim/RigClock.h"

#include <algorithm>

#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"

namespace sim {

std::uint64_t SystemRigClock::Now() { return platform::RawClockCycles(); }

void SystemRigClock::SpendUntil(std::uint64_t t) {
    while (platform::RawClockCycles() < t) {
    }
}

StallFreeRigClock::StallFreeRigClock(RigClock& wall, std::uint64_t periodNs, std::uint64_t maxGapNs)
    : wall_(wall), period_(periodNs), maxGap_(maxGapNs), lastWall_(wall.Now()) {}

std::uint64_t StallFreeRigClock::NowLocked() {
    const std::uint64_t wall = wall_.Now();
    // Example: lastWall_ 0, maxGap 5 ms, wall reads 30 ms: debt grows by 25 ms and the rig reads 5
    // ms.
    if (wall > lastWall_ + maxGap_) debt_ += wall - lastWall_ - maxGap_;
    lastWall_ = std::max(lastWall_, wall);
    return lastWall_ - debt_;
}

std::uint64_t StallFreeRigClock::Now() {
    std::lock_guard lock(mutex_);
    return NowLocked();
}

void StallFreeRigClock::SpendUntil(std::uint64_t t) {
    const std::uint64_t now = Now();
    if (t > now) wall_.SpendUntil(wall_.Now() + (t - now));
}

std::uint64_t StallFreeRigClock::SyncEdge(std::uint64_t) {
    std::lock_guard lock(mutex_);
    std::uint64_t t = NowLocked();
    // Repayment is capped so the edge lands no later than one period after the previous edge.
    if (synced_ && t < lastEdge_ + period_ / 2) {
        const std::uint64_t repay = std::min(debt_, lastEdge_ + period_ - t);
        debt_ -= repay;
        t += repay;
    }
    synced_ = true;
    lastEdge_ = t;
    return t;
}

std::uint64_t StallFreeRigClock::Debt() {
    std::lock_guard lock(mutex_);
    return debt_;
}

void CycleRigClock::SpendUntil(std::uint64_t t) {
    std::uint64_t now = now_.load(std::memory_order_acquire);
    // The exchange loop stops once another thread has already reached or passed t, so time never
    // moves backward.
    while (now < t && !now_.compare_exchange_weak(now, t, std::memory_order_acq_rel)) {
    }
}

std::uint64_t CycleRigClock::SyncEdge(std::uint64_t now) {
    // If a cycle's accesses ran past one period, the edge keeps now.
    const std::uint64_t edge = synced_ ? std::max(now, lastEdge_ + period_) : now;
    synced_ = true;
    lastEdge_ = edge;
    SpendUntil(edge);
    return edge;
}

void ManualRigClock::SpendUntilShared(std::uint64_t t) {
    std::uint64_t now = now_.load(std::memory_order_acquire);
    while (now < t && !now_.compare_exchange_weak(now, t, std::memory_order_acq_rel)) {
    }
}

}  // namespace sim
