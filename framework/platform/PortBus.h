// The port bus under in8/out8.
//
// One narrow interface with three implementations: the simulated rig (default
// build), real x86 port I/O for the lab, and the scripted fakes of the tests.
// Nothing above this layer knows which one is installed.
#pragma once

#include <cstdint>

#include "framework/platform/PortTable.h"

namespace platform {

class PortBus {
public:
    virtual ~PortBus() = default;
    virtual std::uint8_t in8(std::uint16_t port) = 0;
    virtual void out8(std::uint16_t port, std::uint8_t value) = 0;

    // For a handler of a crash signal, which may have interrupted a thread in
    // the middle of an access: the same access, made only if it waits for no
    // lock that thread may hold; false when it was not made. Real ports take
    // no lock at all.
    virtual bool TryOut8(std::uint16_t port, std::uint8_t value) {
        out8(port, value);
        return true;
    }
    virtual bool TryIn8(std::uint16_t port) {
        in8(port);
        return true;
    }
    // Called by a crash handler once it has claimed the crash, before its
    // first access: what other threads write from now on (a writer the
    // handler stops waiting for, which may write the handler's own cleared
    // enable bit) comes after the crash's beginning.
    virtual void CrashBegins() {}
    // Called by a crash handler after its last access, before the process
    // ends without its exit handlers: a bus that records the run (the
    // simulated rig's trace) records the end now.
    virtual void Crashed() {}

    // The table of the direct way, when in8/out8 may take it: only in a
    // process that runs one thread alone (DeclareSoleThread), where no other
    // thread can be inside an access and nothing waits on the bus's lock. The
    // crash handler's accesses and Crashed go through the bus as always.
    virtual const PortTable* SoleThreadTable() { return nullptr; }
};

// Installs the bus that in8/out8 go through from now on (nullptr: none), and
// its direct way if it offers one to a sole-thread process. Install before
// the threads that use the bus start; the pointer is read without a lock on
// every access.
void InstallPortBus(PortBus* bus);
PortBus* InstalledPortBus();

// Brings up the bus provider linked into this program and installs its bus;
// returns 0, or -1 when the provider cannot run (no I/O privilege, invalid rig
// settings). Declared here, defined by exactly one provider: sim/ (the
// simulated rig), the real-port backend, or the tests' support library.
int BringUpPortBus();

}  // namespace platform
