// The handler of the digital I/O board's external interrupt input: reports
// the time since the previous interrupt and clears the board's latch so that
// it can interrupt again. The board belongs to the I/O layer above this one:
// start-up registers the operation that clears its latch.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/InterruptTask.h"

// Set by Init on the main thread before the board's interrupt is enabled;
// afterwards touched by the interrupt thread only.
extern std::uint64_t cps;      // ClockCycles counts per second
extern std::uint64_t mark;     // ClockCycles at the previous interrupt (at Init before the first)
extern std::uint64_t ncycles;  // cycles between the last two marks
extern double sec;             // seconds between the last two marks

class ExternalInterrupt : public InterruptTask {
public:
    ExternalInterrupt() = default;

    // Registers the operation that clears the board's interrupt latch; set
    // before the board's interrupt is enabled. nullptr: nothing is cleared.
    void SetLatchClear(void (*clear)());

    // The base Init, then the cycle rate and the first mark: the first
    // interrupt reports the time since here.
    void Init(const char* name, int priority, int irq);

    // Prints "External Interrupt (%.3lf sec since last one)" and clears the
    // board's latch, once per interrupt, in that order.
    void IntTask() override;

private:
    // Written on the main thread, read by the interrupt thread.
    std::atomic<void (*)()> clearLatch{nullptr};
};
