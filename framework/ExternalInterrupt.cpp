/*
 * Times the external interrupts with the cycle counter. Init takes the counter rate and a first
 * mark. Each IntTask measures from that mark, moves it forward, prints the seconds and then clears
 * the latch.
 */
#include "framework/ExternalInterrupt.h"

#include <cstdio>

#include "framework/platform/Platform.h"

std::uint64_t cps = 0;
std::uint64_t mark = 0;
std::uint64_t ncycles = 0;
double sec = 0.0;

void ExternalInterrupt::SetLatchClear(void (*clear)()) { clearLatch.store(clear); }

void ExternalInterrupt::Init(const char* name, int priority, int irq) {
    InterruptTask::Init(name, priority, irq);
    cps = platform::CyclesPerSec();
    mark = platform::ClockCycles();
}

void ExternalInterrupt::IntTask() {
    const std::uint64_t now = platform::ClockCycles();
    // Unsigned 64-bit difference: the true interval even when the counter
    // wrapped since the previous mark.
    ncycles = now - mark;
    mark += ncycles;
    // For example, 1500000000 cycles at cps 1000000000 prints 1.500 sec.
    sec = static_cast<double>(ncycles) / static_cast<double>(cps);
    std::printf("External Interrupt (%.3lf sec since last one)\n", sec);
    if (void (*clear)() = clearLatch.load(); clear != nullptr) clear();
}
