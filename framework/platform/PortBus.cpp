#include "framework/platform/PortBus.h"

#include <atomic>

#include "framework/platform/AccessTap.h"
#include "framework/platform/Internal.h"
#include "framework/platform/Platform.h"

namespace platform {

namespace {
std::atomic<PortBus*> installed{nullptr};
std::atomic<const AccessTap*> tap{nullptr};
}  // namespace

void InstallPortBus(PortBus* bus) { installed.store(bus, std::memory_order_release); }

void InstallAccessTap(const AccessTap* t) { tap.store(t, std::memory_order_release); }

const AccessTap* detail::InstalledTap() { return tap.load(std::memory_order_acquire); }

PortBus* InstalledPortBus() { return installed.load(std::memory_order_acquire); }

// With no bus installed a read floats high, as an empty ISA slot reads 0xFF,
// and a write goes nowhere.
std::uint8_t in8(std::uint16_t port) {
    PortBus* bus = InstalledPortBus();
    const std::uint8_t value = bus != nullptr ? bus->in8(port) : 0xFF;
    if (const AccessTap* t = detail::InstalledTap(); t != nullptr) t->in8(port, value);
    return value;
}

void out8(std::uint16_t port, std::uint8_t value) {
    if (const AccessTap* t = detail::InstalledTap(); t != nullptr) t->out8(port, value);
    PortBus* bus = InstalledPortBus();
    if (bus != nullptr) bus->out8(port, value);
}

bool TryOut8(std::uint16_t port, std::uint8_t value) {
    PortBus* bus = InstalledPortBus();
    const bool made = bus != nullptr && bus->TryOut8(port, value);
    if (const AccessTap* t = detail::InstalledTap(); made && t != nullptr && t->crashOut8 != nullptr)
        t->crashOut8(port, value);
    return made;
}

bool TryIn8(std::uint16_t port) {
    PortBus* bus = InstalledPortBus();
    const bool made = bus != nullptr && bus->TryIn8(port);
    if (const AccessTap* t = detail::InstalledTap(); made && t != nullptr && t->crashIn8 != nullptr) t->crashIn8(port);
    return made;
}

void BusCrashBegins() {
    if (PortBus* bus = InstalledPortBus(); bus != nullptr) bus->CrashBegins();
}

void BusCrashed() {
    if (PortBus* bus = InstalledPortBus(); bus != nullptr) bus->Crashed();
}

}  // namespace platform
