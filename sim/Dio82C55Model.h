// One 82C55 programmable peripheral interface in mode 0: ports A, B and C and
// the control register at four consecutive ports. Outside circuits see the
// pins; the program sees the registers.
#pragma once

#include <atomic>
#include <cstdint>

#include "sim/StrayAccesses.h"

namespace sim {

class Dio82C55Model {
public:
    // Register map, offsets from port A.
    static constexpr std::uint16_t kPortA = 0;
    static constexpr std::uint16_t kPortB = 1;
    static constexpr std::uint16_t kPortC = 2;
    static constexpr std::uint16_t kControl = 3;  // write only
    static constexpr std::uint16_t kRegisters = 4;

    // Control word with bit 7 set: mode set. Bits 6-5 (group A) and 2 (group
    // B) select the mode; only mode 0 (all three 0) is wired on these boards.
    // A 1 in a direction bit makes that port (or half of port C) an input.
    static constexpr std::uint8_t kModeSetFlag = 0x80;
    static constexpr std::uint8_t kModeSelectBits = 0x64;
    static constexpr std::uint8_t kPortAInput = 0x10;
    static constexpr std::uint8_t kPortCUpperInput = 0x08;
    static constexpr std::uint8_t kPortBInput = 0x02;
    static constexpr std::uint8_t kPortCLowerInput = 0x01;
    // Control word with bit 7 clear: bit set/reset of port C, bits 3-1 the
    // bit number, bit 0 the new level.
    static constexpr std::uint8_t kBitSetResetNumber = 0x0E;
    static constexpr std::uint8_t kBitSetResetLevel = 0x01;
    // After reset every port is an input in mode 0.
    static constexpr std::uint8_t kResetControlWord = 0x9B;

    // Called with the driven output pins of `port` before and after a change,
    // and the context given with it.
    using OutputListener = void (*)(void* context, int port, std::uint8_t before, std::uint8_t after,
                                    std::uint64_t now);
    // Gives the levels on the input pins of `port` at `now`; `undriven` is what
    // SetInputPins put there.
    using InputWiring = std::uint8_t (*)(void* context, int port, std::uint8_t undriven, std::uint64_t now);

    explicit Dio82C55Model(std::uint16_t address) : address_(address) {}
    Dio82C55Model(const Dio82C55Model&) = delete;
    Dio82C55Model& operator=(const Dio82C55Model&) = delete;

    std::uint8_t Read(std::uint16_t offset, std::uint64_t now);
    void Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now);

    void OnOutputChange(OutputListener listener, void* context) {
        listener_ = listener;
        listenerContext_ = context;
    }
    void WireInputs(InputWiring wiring, void* context) {
        wiring_ = wiring;
        wiringContext_ = context;
    }

    // Levels that unwired outside circuits put on the pins of `port` (0 to 2).
    void SetInputPins(int port, std::uint8_t levels) { undriven_[port] = levels; }
    // The bits of `port` that are outputs now.
    std::uint8_t OutputMask(int port) const;
    // What the chip drives onto the pins of `port`: the output latch on output
    // bits, 0 (high impedance, pulled low by the load) on input bits.
    std::uint8_t OutputPins(int port) const { return latch_[port] & OutputMask(port); }
    std::uint8_t ControlWord() const { return control_; }
    std::uint64_t StrayAccesses() const { return stray_.Count(); }
    StrayAccess LastStray() const { return stray_.Last(); }

private:
    // OutputMask under control word `control`.
    static std::uint8_t MaskOf(std::uint8_t control, int port);
    void SetLatches(const std::uint8_t (&latch)[3], std::uint8_t control, std::uint64_t now);

    const std::uint16_t address_;
    // Read by other threads while the bus's owner writes them, and written
    // without the bus lock by a crash handler's last access (Rig).
    std::atomic<std::uint8_t> control_{kResetControlWord};
    std::atomic<std::uint8_t> latch_[3] = {0, 0, 0};
    std::uint8_t undriven_[3] = {0, 0, 0};
    OutputListener listener_ = nullptr;
    void* listenerContext_ = nullptr;
    InputWiring wiring_ = nullptr;
    void* wiringContext_ = nullptr;
    sim::StrayAccesses stray_;
};

inline std::uint8_t Dio82C55Model::OutputMask(int port) const { return MaskOf(control_, port); }

inline std::uint8_t Dio82C55Model::MaskOf(std::uint8_t control, int port) {
    switch (port) {
        case kPortA: return (control & kPortAInput) ? 0x00 : 0xFF;
        case kPortB: return (control & kPortBInput) ? 0x00 : 0xFF;
        case kPortC:
            return static_cast<std::uint8_t>(((control & kPortCUpperInput) ? 0x00 : 0xF0) |
                                             ((control & kPortCLowerInput) ? 0x00 : 0x0F));
        default: return 0;
    }
}

}  // namespace sim
