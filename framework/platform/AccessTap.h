// A watch on what the program reads from and writes to the hardware: every
// port access and every reading of the cycle counter, as the program sees
// them. The flight recorder installs one; the program's own code never calls
// it. A tap runs on the accessing thread, inside the access, on the
// real-time path: it must not block, allocate or make a system call.
#pragma once

#include <cstdint>

namespace platform {

struct AccessTap {
    void (*in8)(std::uint16_t port, std::uint8_t value);   // after the read, with its value
    void (*out8)(std::uint16_t port, std::uint8_t value);  // before the write
    void (*clock)(std::uint64_t cycles);                   // ClockCycles' result
    // A crash handler's accesses (TryOut8, TryIn8), once made; they run in
    // a signal handler, and so must the tap.
    void (*crashOut8)(std::uint16_t port, std::uint8_t value);
    void (*crashIn8)(std::uint16_t port);
};

// Installs `tap` (nullptr: none). The tap must outlive every access that may
// call it.
void InstallAccessTap(const AccessTap* tap);

}  // namespace platform
