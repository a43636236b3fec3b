#include "io/Msi_P402.h"

#include "framework/platform/Platform.h"

namespace {

// Register map, relative to the board base. Channel ch occupies four read
// ports from base + kChannelStride * ch, least significant byte first.
constexpr int kChannelStride = 4;
constexpr int kByte0Reg = 0;  // counter bits 7-0
constexpr int kByte1Reg = 1;  // counter bits 15-8
constexpr int kByte2Reg = 2;  // counter bits 23-16
constexpr int kByte3Reg = 3;  // counter bits 31-24
// Reset: kResetPattern to each of the ports base + 0 ... base + kResetPorts - 1
// (one port per step, not one per channel).
constexpr int kResetPorts = 8;
constexpr std::uint8_t kResetPattern = 0xFF;

// A counter whose upper bytes differ between two passes this many times in a
// row is given up for this read.
constexpr int kAttempts = 5;

}  // namespace

Msi_P402::Msi_P402() : counts{}, initialized(false) {}

Msi_P402::~Msi_P402() = default;

int Msi_P402::Init(int base) {
    this->base = base;
    initialized = true;
    Reset();
    return 1;
}

void Msi_P402::Reset() {
    if (!initialized) return;
    for (int i = 0; i < kResetPorts; ++i) platform::out8(static_cast<std::uint16_t>(base + i), kResetPattern);
}

// The counter may carry between byte reads. The upper three bytes are read
// again after the lowest one; if they all agree, no carry reached them while
// the lowest byte was taken, and the four bytes belong to one count. A change
// of the lowest byte alone is a later count, not a torn one, so it is not
// compared.
bool Msi_P402::ReadChannel(int ch) {
    const int a = base + kChannelStride * ch;
    auto in = [a](int reg) { return static_cast<std::uint32_t>(platform::in8(static_cast<std::uint16_t>(a + reg))); };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::uint32_t b3 = in(kByte3Reg);
        const std::uint32_t b2 = in(kByte2Reg);
        const std::uint32_t b1 = in(kByte1Reg);
        const std::uint32_t b0 = in(kByte0Reg);
        // All three second reads are made, even after a first mismatch.
        const std::uint32_t c3 = in(kByte3Reg);
        const std::uint32_t c2 = in(kByte2Reg);
        const std::uint32_t c1 = in(kByte1Reg);
        if (b3 == c3 && b2 == c2 && b1 == c1) {
            // Bit 31 is the sign: the 32 bits are the two's-complement count.
            counts[ch] = static_cast<std::int32_t>(b3 << 24 | b2 << 16 | b1 << 8 | b0);
            return true;
        }
    }
    return false;
}

int Msi_P402::ReadAll() {
    if (!initialized) return -1;
    for (int ch = 0; ch < kChannels; ++ch)
        if (!ReadChannel(ch)) return -1;
    return 1;
}

int Msi_P402::ReadCh(int ch) {
    if (!initialized) return -1;
    return ReadChannel(ch) ? 1 : -1;
}
