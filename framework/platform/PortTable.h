// The direct way from a port to the register of the model that answers it,
// for a bus that one thread drives alone (a lock-step run on the simulated
// rig): in8 and out8 index the table where they are called and call the
// port's own function, without the bus's virtual call and the lookups below
// it. Each function makes the whole access as the bus's in8/out8 would, on
// `bus`; `reg` is what the port decodes to, as the bus defines it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

struct PortWay {
    std::uint8_t (*in8)(void* bus, std::uint16_t reg);
    void (*out8)(void* bus, std::uint16_t reg, std::uint8_t value);
    std::uint16_t reg;
};

// kPorts ports from `first` on; the others go through the bus.
struct PortTable {
    static constexpr std::size_t kPorts = 1024;
    void* bus;
    std::uint16_t first;
    const PortWay* ways;  // kPorts of them

    const PortWay* Way(std::uint16_t port) const {
        const unsigned index = static_cast<unsigned>(port) - first;
        return index < kPorts ? &ways[index] : nullptr;
    }
};

namespace detail {
// The installed bus's table while no access tap is installed; nullptr in
// every other case, and always in a process that runs more than one thread
// (InstallPortBus).
inline std::atomic<const PortTable*> directPorts{nullptr};
// in8 and out8 in full: the bus's table or the bus itself, and the tap.
std::uint8_t BusIn8(std::uint16_t port);
void BusOut8(std::uint16_t port, std::uint8_t value);
}  // namespace detail

}  // namespace platform
