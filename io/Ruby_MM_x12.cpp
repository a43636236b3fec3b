#include "io/Ruby_MM_x12.h"

#include <cmath>

#include "framework/platform/Platform.h"

namespace {

// Register map, relative to the board base.
constexpr int kCodeLowReg = 0;   // write: code bits 7-0
constexpr int kStrobeReg = 0;    // read: value meaningless; latches every written channel
constexpr int kCodeHighReg = 1;  // write: code bits 11-8 in bits 3-0, bits 7-4 zero
constexpr int kChannelReg = 2;   // write: channel 0-7 the code is for

// Offset binary: code 2048 is 0 V, 2048 codes per 10 V, 0 ... 4095.
constexpr double kZeroCode = 2048.0;
constexpr double kCodesPerSpan = 2048.0;
constexpr int kMaxCode = 4095;

}  // namespace

Ruby_MM_x12::Ruby_MM_x12() : initialized(false) {}

Ruby_MM_x12::~Ruby_MM_x12() = default;

int Ruby_MM_x12::Init(int base) {
    this->base = base;
    for (double& v : values) v = 0.0;
    initialized = true;
    Reset();
    return 1;
}

void Ruby_MM_x12::Reset() {}

void Ruby_MM_x12::Limit(int ch) {
    if (values[ch] > kMaxVolts)
        values[ch] = kMaxVolts;
    else if (values[ch] < -kMaxVolts)
        values[ch] = -kMaxVolts;
}

// The code of a clamped value: volts / 10 x 2048 + 2048, to the nearest code
// with an exact half going up (the sum is at least 0.5, so truncation after
// adding 0.5 rounds). +10 V gives 4096, one past the top, and is held at 4095.
// A value that is not a number passes the clamp; it is sent as 0 V rather than
// as an undefined conversion.
void Ruby_MM_x12::WriteChannel(int ch) {
    Limit(ch);
    int code = std::isnan(values[ch]) ? static_cast<int>(kZeroCode)
                                      : static_cast<int>(values[ch] / kMaxVolts * kCodesPerSpan + kZeroCode + 0.5);
    if (code > kMaxCode) code = kMaxCode;
    // Low byte, channel, then high nibble: the order the board latches them in.
    platform::out8(static_cast<std::uint16_t>(base + kCodeLowReg), static_cast<std::uint8_t>(code & 0xFF));
    platform::out8(static_cast<std::uint16_t>(base + kChannelReg), static_cast<std::uint8_t>(ch));
    platform::out8(static_cast<std::uint16_t>(base + kCodeHighReg), static_cast<std::uint8_t>((code >> 8) & 0x0F));
}

// Once a crash handler has written its 0 V (WriteZeroFromSignal), the
// writes go nowhere: the process is ending.
int Ruby_MM_x12::WriteAll() {
    if (!initialized) return -1;
    if (gate.Enter()) {
        for (int ch = 0; ch < kChannels; ++ch) WriteChannel(ch);
        platform::in8(static_cast<std::uint16_t>(base + kStrobeReg));
    }
    gate.Leave();
    return 1;
}

// After the gate: a writer on another processor may be between its low byte
// and its high nibble, and its later accesses would land after these and
// mix its code with this one.
void Ruby_MM_x12::WriteZeroFromSignal(int ch) {
    if (!initialized || ch < 0 || ch > kChannels - 1) return;
    gate.ShutFromSignal();
    values[ch] = 0.0;
    const int code = static_cast<int>(kZeroCode);
    platform::TryOut8(static_cast<std::uint16_t>(base + kCodeLowReg), static_cast<std::uint8_t>(code & 0xFF));
    platform::TryOut8(static_cast<std::uint16_t>(base + kChannelReg), static_cast<std::uint8_t>(ch));
    platform::TryOut8(static_cast<std::uint16_t>(base + kCodeHighReg), static_cast<std::uint8_t>((code >> 8) & 0x0F));
    platform::TryIn8(static_cast<std::uint16_t>(base + kStrobeReg));
}

void Ruby_MM_x12::WriteZeroAgainFromSignal(int ch) {
    if (gate.LateWriterLeft()) WriteZeroFromSignal(ch);
}

int Ruby_MM_x12::WriteCh(int ch) {
    if (!initialized) return -1;
    if (ch < 0 || ch > kChannels - 1) return -1;
    if (gate.Enter()) {
        WriteChannel(ch);
        platform::in8(static_cast<std::uint16_t>(base + kStrobeReg));
    }
    gate.Leave();
    return 1;
}
