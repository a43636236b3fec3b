/*
 * Simulates the port bus for fuzzing: reads answer from a per-port hook or default byte, writes
 * record each port's last byte, and the analog output board's registers are decoded into a latched
 * 12-bit code per channel.
 */
#include "tests/fuzz/FuzzBus.h"

namespace halvik::fuzz {

std::uint8_t FuzzBus::in8(std::uint16_t port) {
    const int p = port % kPorts;
    return hooks_[p] ? hooks_[p]() : defaults_[p];
}

void FuzzBus::out8(std::uint16_t port, std::uint8_t value) {
    lastWrite_[port % kPorts] = value;
    if (port == kAnalogOutLowReg) {
        codeLow_ = value;
    } else if (port == kAnalogOutChannelReg) {
        // Kept modulo the channel count so a later high-byte write always indexes analogCode_ in
        // range.
        channel_ = value % kAnalogOutChannels;
    } else if (port == kAnalogOutHighReg) {
        // Only the high nibble counts: low 0x34 then high 0x1A latches 0xA34.
        analogCode_[channel_] = codeLow_ | (value & 0x0F) << 8;
    }
}

void FuzzBus::Forget() {
    for (int& w : lastWrite_) w = -1;
    for (int& c : analogCode_) c = -1;
}

void SetEncoderCount(FuzzBus& bus, std::int32_t count) {
    const auto raw = static_cast<std::uint32_t>(count);
    // Least significant byte first, so a count of -1 sets all four ports to 0xFF.
    for (int b = 0; b < 4; ++b)
        bus.SetDefault(static_cast<std::uint16_t>(kEncoder0Port + b), static_cast<std::uint8_t>(raw >> (8 * b)));
}

}  // namespace halvik::fuzz

namespace platform {

// The harnesses' bus provider: I/O privilege keeps the bus the harness
// installed.
int BringUpPortBus() { return InstalledPortBus() != nullptr ? 0 : -1; }

}  // namespace platform
