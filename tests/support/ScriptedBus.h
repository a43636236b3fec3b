// A scripted port bus for tests: records every access in order and answers
// reads from scripted bytes. Accesses take no time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/platform/PortBus.h"

namespace halvik::test {

struct PortAccess {
    enum Kind { READ, WRITE };
    Kind kind;
    std::uint16_t port;
    std::uint8_t value;  // the byte written, or the byte the read returned

    bool operator==(const PortAccess&) const = default;
};

// Shorthands for expected sequences: R(0x241, 0x80), W(0x240, 0x10).
inline PortAccess R(std::uint16_t port, std::uint8_t value) { return {PortAccess::READ, port, value}; }
inline PortAccess W(std::uint16_t port, std::uint8_t value) { return {PortAccess::WRITE, port, value}; }

std::string ToString(const PortAccess& a);
std::string ToString(const std::vector<PortAccess>& accesses);

class ScriptedBus : public platform::PortBus {
public:
    std::uint8_t in8(std::uint16_t port) override;
    void out8(std::uint16_t port, std::uint8_t value) override;

    // Reads of `port` return these bytes in order, then the port's default.
    void Script(std::uint16_t port, std::vector<std::uint8_t> bytes);
    // The byte a read returns once the script is used up (0 unless set).
    void SetDefault(std::uint16_t port, std::uint8_t value);
    // Reads of `port` are answered by `fn` (before any script).
    void OnRead(std::uint16_t port, std::function<std::uint8_t()> fn);
    // Called after every write to `port` (e.g. to loop an output back).
    void OnWrite(std::uint16_t port, std::function<void(std::uint8_t)> fn);
    // Raises an interrupt line, as the board would.
    void RaiseIrq(int irq);

    std::vector<PortAccess> Accesses() const;
    std::vector<PortAccess> AccessesTo(std::uint16_t port) const;
    std::vector<PortAccess> Writes() const;
    // The last byte written to `port`, or -1 if never written.
    int LastWrite(std::uint16_t port) const;
    void ClearLog();
    // Forget scripts, defaults, hooks and the log.
    void Reset();

private:
    mutable std::mutex mutex_;
    std::vector<PortAccess> log_;
    std::map<std::uint16_t, std::deque<std::uint8_t>> scripts_;
    std::map<std::uint16_t, std::uint8_t> defaults_;
    std::map<std::uint16_t, std::function<std::uint8_t()>> readHooks_;
    std::map<std::uint16_t, std::function<void(std::uint8_t)>> writeHooks_;
};

// RAII: installs a fresh ScriptedBus for the scope of a test and removes it.
class InstalledScriptedBus {
public:
    InstalledScriptedBus();
    ~InstalledScriptedBus();
    InstalledScriptedBus(const InstalledScriptedBus&) = delete;
    InstalledScriptedBus& operator=(const InstalledScriptedBus&) = delete;
    ScriptedBus& operator*() { return bus_; }
    ScriptedBus* operator->() { return &bus_; }

private:
    ScriptedBus bus_;
    platform::PortBus* previous_;
};

}  // namespace halvik::test
