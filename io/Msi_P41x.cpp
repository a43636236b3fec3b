#include "io/Msi_P41x.h"

#include "framework/platform/Platform.h"

namespace {

// Register map, relative to the board base. Bank b uses the pair of ports at
// base + kBankStride * b.
constexpr int kBankStride = 2;
constexpr int kCommandReg = 0;   // write: conversion command of the bank
constexpr int kResultLowReg = 0; // read: result bits 7-0
constexpr int kResultHighReg = 1;// read: result bits 11-8 in bits 3-0; bits 7-4 are not data
constexpr int kStatusReg = 8;    // read: bit b is 1 while bank b converts

// Conversion command: channel within the bank in bits 2-0, range in bits 4-3,
// bit 6 always set.
constexpr int kCommandFixed = 0x40;
constexpr int kResultHighMask = 0x0F;
constexpr int kChannelsPerBank = 8;

// A bank that reads busy this many times in a row is given up. The polls follow
// each other without a delay: the bound is a count of readings, not a time.
constexpr int kBusyReadLimit = 1001;

// 12-bit result codings: unsigned 0 ... 4095, or two's complement -2048 ... 2047.
constexpr int kCodes = 4096;
constexpr int kHalfCodes = 2048;

}  // namespace

Msi_P41x::Msi_P41x(int numChannels, double* values, unsigned char* ranges, int firstChannel)
    : ranges(ranges),
      values(values),
      initialized(false),
      numChannels(numChannels),
      numBanks(numChannels / kChannelsPerBank),
      firstChannel(firstChannel) {}

Msi_P41x::~Msi_P41x() = default;

int Msi_P41x::Init(int base) {
    this->base = base;
    for (int i = 0; i < numChannels; ++i) ranges[i] = BIPOLAR_10V;
    initialized = true;
    return 1;
}

int Msi_P41x::ConfigChannel(int ch, ChannelRange range) {
    ranges[ch - firstChannel] = range;
    return 1;
}

int Msi_P41x::StartConv(int ch) {
    for (int b = 0; b < numBanks; ++b) {
        const int command = ranges[b * kChannelsPerBank + ch] | kCommandFixed | ch;
        platform::out8(static_cast<std::uint16_t>(base + kBankStride * b + kCommandReg),
                       static_cast<std::uint8_t>(command & 0xFF));
    }
    return 1;
}

int Msi_P41x::ReadBankChannel(int ch) {
    if (!initialized) return -1;
    for (int b = 0; b < numBanks; ++b) {
        int busyReadings = 0;
        while (platform::in8(static_cast<std::uint16_t>(base + kStatusReg)) & (1 << b))
            if (++busyReadings == kBusyReadLimit) return -1;
        // Low byte first.
        const int lo = platform::in8(static_cast<std::uint16_t>(base + kBankStride * b + kResultLowReg));
        const int hi = platform::in8(static_cast<std::uint16_t>(base + kBankStride * b + kResultHighReg));
        int r = lo + (hi & kResultHighMask) * 256;
        const int i = b * kChannelsPerBank + ch;
        // Volts = code / codes of the span x span; division first, in double.
        double v;
        switch (ranges[i]) {
            case UNIPOLAR_5V: v = r / static_cast<double>(kCodes) * 5.0; break;
            case UNIPOLAR_10V: v = r / static_cast<double>(kCodes) * 10.0; break;
            case BIPOLAR_5V:
                if (r >= kHalfCodes) r -= kCodes;
                v = r / static_cast<double>(kHalfCodes) * 5.0;
                break;
            case BIPOLAR_10V:
                if (r >= kHalfCodes) r -= kCodes;
                v = r / static_cast<double>(kHalfCodes) * 10.0;
                break;
            default: return -1;
        }
        values[i] = v;
    }
    return 1;
}
