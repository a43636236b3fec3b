/*
 * Implements a port bus for tests. in8 answers a read from the port's read hook if one is set,
 * else from the front of its scripted queue, else from its default (0 if none), and logs the byte
 * it returns. out8 logs the write and then calls the port's write hook. One mutex guards the log,
 * scripts, defaults and hooks, but hooks run with it released, so a hook may use the bus again.
 * InstalledScriptedBus installs its own bus and restores the previous one when it is destroyed.
 */
#include "tests/support/ScriptedBus.h"

#include <cstdio>

#include "framework/platform/Platform.h"

namespace halvik::test {

std::string ToString(const PortAccess& a) {
    char text[32];
    // Example: a read of port 0x241 that returned 0x80 prints "R(0x241, 0x80)". Even a four-digit
    // port fits in 32 bytes.
    std::snprintf(text, sizeof text, "%s(0x%03X, 0x%02X)", a.kind == PortAccess::READ ? "R" : "W", a.port, a.value);
    return text;
}

std::string ToString(const std::vector<PortAccess>& accesses) {
    std::string text;
    for (const auto& a : accesses) text += ToString(a) + "\n";
    return text;
}

std::uint8_t ScriptedBus::in8(std::uint16_t port) {
    std::function<std::uint8_t()> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied so that it stays usable after the lock is released, even if OnRead
        // replaces it meanwhile.
        if (auto it = readHooks_.find(port); it != readHooks_.end()) hook = it->second;
    }
    // The hook runs outside the lock so that it may use the bus itself.
    std::uint8_t value;
    if (hook) {
        value = hook();
    } else {
        std::lock_guard lock(mutex_);
        // operator[] makes an empty queue for a port that was never scripted, so such a read falls
        // through to the default.
        auto& script = scripts_[port];
        if (!script.empty()) {
            value = script.front();
            script.pop_front();
        } else {
            auto it = defaults_.find(port);
            value = it != defaults_.end() ? it->second : 0;
        }
    }
    // The read is logged only once its value is known, so any bus accesses the hook makes appear
    // in the log before this read.
    std::lock_guard lock(mutex_);
    log_.push_back(R(port, value));
    return value;
}

void ScriptedBus::out8(std::uint16_t port, std::uint8_t value) {
    std::function<void(std::uint8_t)> hook;
    {
        std::lock_guard lock(mutex_);
        // The write is logged before the hook runs, so it comes ahead of anything the hook does on
        // the bus.
        log_.push_back(W(port, value));
        if (auto it = writeHooks_.find(port); it != writeHooks_.end()) hook = it->second;
    }
    if (hook) hook(value);
}

void ScriptedBus::Script(std::uint16_t port, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    auto& script = scripts_[port];
    // New bytes are appended to any still queued. Script(p, {1}) and then Script(p, {2}) make
    // reads return 1, then 2.
    script.insert(script.end(), bytes.begin(), bytes.end());
}

void ScriptedBus::SetDefault(std::uint16_t port, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    defaults_[port] = value;
}

void ScriptedBus::OnRead(std::uint16_t port, std::function<std::uint8_t()> fn) {
    std::lock_guard lock(mutex_);
    readHooks_[port] = std::move(fn);
}

void ScriptedBus::OnWrite(std::uint16_t port, std::function<void(std::uint8_t)> fn) {
    std::lock_guard lock(mutex_);
    writeHooks_[port] = std::move(fn);
}

void ScriptedBus::RaiseIrq(int irq) { platform::RaiseInterrupt(irq); }

std::vector<PortAccess> ScriptedBus::Accesses() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<PortAccess> ScriptedBus::AccessesTo(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    std::vector<PortAccess> result;
    for (const auto& a : log_)
        if (a.port == port) result.push_back(a);
    return result;
}

std::vector<PortAccess> ScriptedBus::Writes() const {
    std::lock_guard lock(mutex_);
    std::vector<PortAccess> result;
    for (const auto& a : log_)
        if (a.kind == PortAccess::WRITE) result.push_back(a);
    return result;
}

int ScriptedBus::LastWrite(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    // The log is scanned from its end so that the newest write wins. Returning int keeps the bytes
    // 0 to 255 apart from -1.
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
        if (it->kind == PortAccess::WRITE && it->port == port) return it->value;
    return -1;
}

void ScriptedBus::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void ScriptedBus::Reset() {
    std::lock_guard lock(mutex_);
    log_.clear();
    scripts_.clear();
    defaults_.clear();
    readHooks_.clear();
    writeHooks_.clear();
}

// previous_ is read before the install, so nested installs are undone in reverse order.
InstalledScriptedBus::InstalledScriptedBus() : previous_(platform::InstalledPortBus()) {
    platform::InstallPortBus(&bus_);
}

InstalledScriptedBus::~InstalledScriptedBus() { platform::InstallPortBus(previous_); }

}  // namespace halvik::test

namespace platform {

// The tests' bus provider: ThreadCtl(NTO_TCTL_IO) keeps whatever bus the test
// installed, and installs an idle scripted bus otherwise.
int BringUpPortBus() {
    static halvik::test::ScriptedBus idle;
    // A bus a test installed earlier is kept. This returns 0 in every case.
    if (InstalledPortBus() == nullptr) InstallPortBus(&idle);
    return 0;
}

}  // namespace platform
