#include "framework/platform/PortBus.h"

#include <atomic>

#include "framework/platform/AccessTap.h"
#include "framework/platform/Internal.h"
#include "framework/platform/PiMutex.h"
#include "framework/platform/Platform.h"

namespace platform {

namespace {
std::atomic<PortBus*> installed{nullptr};
std::atomic<const AccessTap*> tap{nullptr};
// The installed bus's table: set only in a process that runs one thread
// alone. Any other process reads nullptr here (and in directPorts) on every
// access and takes the bus's own way, its locks and gates untouched.
std::atomic<const PortTable*> direct{nullptr};

// The table is taken where in8/out8 are called only while no tap watches:
// with a tap, BusIn8/BusOut8 take it and call the tap around it.
void SetDirectPorts() {
    const PortTable* table =
        tap.load(std::memory_order_acquire) == nullptr ? direct.load(std::memory_order_acquire) : nullptr;
    detail::directPorts.store(table, std::memory_order_release);
}
}  // namespace

void InstallPortBus(PortBus* bus) {
    const PortTable* table = bus != nullptr && SoleThread() ? bus->SoleThreadTable() : nullptr;
    direct.store(nullptr, std::memory_order_release);
    SetDirectPorts();
    installed.store(bus, std::memory_order_release);
    direct.store(table, std::memory_order_release);
    SetDirectPorts();
}

void InstallAccessTap(const AccessTap* t) {
    tap.store(t, std::memory_order_release);
    SetDirectPorts();
}

const AccessTap* detail::InstalledTap() { return tap.load(std::memory_order_acquire); }

PortBus* InstalledPortBus() { return installed.load(std::memory_order_acquire); }

// With no bus installed a read floats high, as an empty ISA slot reads 0xFF,
// and a write goes nowhere.
std::uint8_t detail::BusIn8(std::uint16_t port) {
    std::uint8_t value;
    const PortTable* table = direct.load(std::memory_order_relaxed);
    if (const PortWay* way = table != nullptr ? table->Way(port) : nullptr; way != nullptr) {
        value = way->in8(table->bus, way->reg);
    } else {
        PortBus* bus = InstalledPortBus();
        value = bus != nullptr ? bus->in8(port) : 0xFF;
    }
    if (const AccessTap* t = detail::InstalledTap(); t != nullptr) t->in8(port, value);
    return value;
}

void detail::BusOut8(std::uint16_t port, std::uint8_t value) {
    if (const AccessTap* t = detail::InstalledTap(); t != nullptr) t->out8(port, value);
    const PortTable* table = direct.load(std::memory_order_relaxed);
    if (const PortWay* way = table != nullptr ? table->Way(port) : nullptr; way != nullptr) {
        way->out8(table->bus, way->reg, value);
        return;
    }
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
