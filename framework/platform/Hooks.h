// Hooks into the emulated hardware: the simulated rig installs its clock
// here, tests and benchmarks set the tick or freeze the cycle counter and
// read back what the layer did. The program itself never calls them.
#pragma once

#include <cstdint>

#include "framework/platform/Platform.h"

namespace platform {

// The simulated rig keeps its own time, the machine's with its stalls taken
// out, and installs it here: the controller then measures its periods and
// rates in the time the plant lives through, as on the rig, where processor
// and plant share one time. Install before any thread of the program starts;
// nullptr restores the processor's counter. `counter` must be safe to call
// from any thread and must not call ClockCycles.
void InstallCycleCounter(std::uint64_t (*counter)());

// Test hooks.
namespace test {

// Lets a harness that catches the program's exit run the next input as a
// fresh process would: no end claimed yet.
void ForgetEnd();
// The tick in force is the request rounded to a multiple of this many ns
// (default 1: exactly the request). 0 restores the default.
void SetTickGranularity(unsigned long ns);
// Forces the tick in force regardless of the request (0 ends the override).
void ForceTick(unsigned long ns);
// ClockCycles returns `value` until thawed (intervals across a counter wrap).
void FreezeClockCycles(std::uint64_t value);
void ThawClockCycles();
using platform::TimerSchedule;
// True while `irq` is masked (after a delivery, until InterruptUnmask).
bool IrqMasked(int irq);
}  // namespace test

}  // namespace platform
