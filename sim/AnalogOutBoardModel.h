// The analog output board: eight 12-bit converters with a ±10 V span and
// double-buffered codes, and an 82C55 group at base + 4.
//
// A code is loaded in three writes: its low byte, the channel number, then its
// high nibble; the high-nibble write moves the 12-bit code into the selected
// channel's buffer. A read of base + 0 (the update strobe) moves every
// channel's buffer to its output at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "sim/Dio82C55Model.h"
#include "sim/StrayAccesses.h"

namespace sim {

class AnalogOutBoardModel {
public:
    static constexpr int kChannels = 8;

    // Register map, offsets from the base; the board decodes 16 ports.
    static constexpr std::uint16_t kCodeLow = 0;     // write: code bits 7-0
    static constexpr std::uint16_t kUpdateStrobe = 0;  // read: outputs take their buffered codes
    static constexpr std::uint16_t kCodeHigh = 1;    // write: code bits 11-8 in bits 3-0, loads the buffer
    static constexpr std::uint16_t kChannelSelect = 2;  // write: channel 0 to 7
    static constexpr std::uint16_t kDioGroup = 4;    // the 82C55 at base + 4 .. base + 7
    static constexpr std::uint16_t kPorts = 16;
    static constexpr std::uint8_t kCodeHighBits = 0x0F;

    // Code 2048 is 0 V, 2048 codes per 10 V; the converters power up at 0 V.
    static constexpr std::uint16_t kZeroCode = 2048;
    static double Volts(std::uint16_t code) { return (static_cast<double>(code) - 2048.0) / 2048.0 * 10.0; }

    explicit AnalogOutBoardModel(std::uint16_t address) : address_(address), dio_(address + kDioGroup) {}
    AnalogOutBoardModel(const AnalogOutBoardModel&) = delete;
    AnalogOutBoardModel& operator=(const AnalogOutBoardModel&) = delete;

    std::uint8_t Read(std::uint16_t offset, std::uint64_t now);
    void Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now);
    // The 82C55's four ports; Write of any other register, which calls nothing.
    static constexpr bool IsDio(std::uint16_t offset) {
        return offset >= kDioGroup && offset < kDioGroup + Dio82C55Model::kRegisters;
    }
    void WriteConverter(std::uint16_t offset, std::uint8_t value);

    Dio82C55Model& Dio() { return dio_; }
    const Dio82C55Model& Dio() const { return dio_; }
    // The code on output `ch` now, and its voltage.
    std::uint16_t OutputCode(int ch) const { return output_[ch].load(std::memory_order_relaxed); }
    double OutputVolts(int ch) const { return Volts(OutputCode(ch)); }
    // Strays of the converter part and of the 82C55 together.
    std::uint64_t StrayAccesses() const { return stray_.Count() + dio_.StrayAccesses(); }
    StrayAccess LastStray() const { return stray_.Last(); }

private:
    const std::uint16_t address_;
    Dio82C55Model dio_;
    std::uint8_t low_ = 0;
    std::uint8_t selected_ = 0;
    std::uint16_t buffer_[kChannels] = {kZeroCode, kZeroCode, kZeroCode, kZeroCode,
                                        kZeroCode, kZeroCode, kZeroCode, kZeroCode};
    std::atomic<std::uint16_t> output_[kChannels] = {kZeroCode, kZeroCode, kZeroCode, kZeroCode,
                                                     kZeroCode, kZeroCode, kZeroCode, kZeroCode};
    sim::StrayAccesses stray_;
};

// Inline: the rig's direct way compiles the write into its access.
inline void AnalogOutBoardModel::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    if (IsDio(offset)) {
        dio_.Write(static_cast<std::uint16_t>(offset - kDioGroup), value, now);
        return;
    }
    WriteConverter(offset, value);
}

inline void AnalogOutBoardModel::WriteConverter(std::uint16_t offset, std::uint8_t value) {
    switch (offset) {
        case kCodeLow: low_ = value; return;
        case kChannelSelect:
            if (value < kChannels) {
                selected_ = value;
                return;
            }
            break;
        case kCodeHigh:
            // Bits 7-4 are not connected.
            buffer_[selected_] = static_cast<std::uint16_t>(((value & kCodeHighBits) << 8) | low_);
            return;
        default: break;
    }
    stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
}

}  // namespace sim
