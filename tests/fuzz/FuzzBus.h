// The port bus of the fuzzing harnesses.
//
// The scripted bus of the unit tests logs every access, which over millions of
// fuzz inputs is memory without end; this one keeps only what the harnesses
// check: the byte last written to each port and the code last written to each
// analog output. Reads return a per-port byte (0 unless set: every board idle,
// the analog input board never busy) or the answer of a read hook.
//
// Used from one thread at a time: the harness thread that drives the console
// or the loop. Nothing here allocates after construction.
#pragma once

#include <cstdint>
#include <functional>

#include "framework/platform/PortBus.h"

namespace halvik::fuzz {

// The analog output board at 0x300, as the board itself decodes its writes:
// low code byte to base + 0, channel to base + 2, high nibble to base + 1,
// which latches the 12-bit code for that channel.
constexpr std::uint16_t kAnalogOutBase = 0x300;
constexpr std::uint16_t kAnalogOutLowReg = kAnalogOutBase + 0;
constexpr std::uint16_t kAnalogOutHighReg = kAnalogOutBase + 1;
constexpr std::uint16_t kAnalogOutChannelReg = kAnalogOutBase + 2;
// Offset binary: code 2048 is 0 V.
constexpr int kZeroVoltsCode = 2048;

// Port A of the analog output board's 82C55: MOTOR_ENABLE is bit 0.
constexpr std::uint16_t kMotorBitsPort = 0x304;
constexpr std::uint8_t kMotorEnableMask = 0x01;
// Port B of the same 82C55: FRAME_TOGGLE is bit 0.
constexpr std::uint16_t kFrameTogglePort = 0x305;
// Encoder channel 0: count bytes 0-3 (least significant first) at 0x400-0x403.
constexpr std::uint16_t kEncoder0Port = 0x400;

class FuzzBus : public platform::PortBus {
public:
    static constexpr int kPorts = 0x1000;  // the ISA I/O space the boards use
    static constexpr int kAnalogOutChannels = 8;

    FuzzBus() { Forget(); }

    std::uint8_t in8(std::uint16_t port) override;
    void out8(std::uint16_t port, std::uint8_t value) override;

    void SetDefault(std::uint16_t port, std::uint8_t value) { defaults_[port % kPorts] = value; }
    // Reads of `port` are answered by `hook` (empty: the default byte again).
    void OnRead(std::uint16_t port, std::function<std::uint8_t()> hook) { hooks_[port % kPorts] = std::move(hook); }

    // The byte last written to `port`, or -1 since the last Forget.
    int LastWrite(std::uint16_t port) const { return lastWrite_[port % kPorts]; }
    // The code last latched for analog output `ch`, or -1 since the last Forget.
    int AnalogCode(int ch) const { return analogCode_[ch]; }
    // Forgets what was written (not the defaults or hooks).
    void Forget();

private:
    std::uint8_t defaults_[kPorts] = {};
    int lastWrite_[kPorts];
    std::function<std::uint8_t()> hooks_[kPorts];
    int analogCode_[kAnalogOutChannels];
    int codeLow_ = 0;
    int channel_ = 0;
};

// The encoder's channel 0 reads `count` from now on.
void SetEncoderCount(FuzzBus& bus, std::int32_t count);

}  // namespace halvik::fuzz
