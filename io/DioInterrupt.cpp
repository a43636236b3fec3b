#include "io/DioInterrupt.h"

#include "framework/platform/Platform.h"

namespace {

// Register map, relative to the board base.
constexpr int kEnableReg = 11;  // write: enables the interrupt
constexpr int kClearReg = 15;   // write: drops the pending request

}  // namespace

int DioInterrupt::Init(int base) {
    this->base = base;
    initialized = true;
    return 1;
}

int DioInterrupt::Enable() {
    if (!initialized) return -1;
    platform::out8(static_cast<std::uint16_t>(base + kEnableReg), 0);
    return 1;
}

int DioInterrupt::Clear() {
    if (!initialized) return -1;
    platform::out8(static_cast<std::uint16_t>(base + kClearReg), 0);
    return 1;
}
