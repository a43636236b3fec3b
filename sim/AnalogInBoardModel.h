// The analog input board: banks of eight channels, each bank with its own
// 12-bit converter. A command write starts one conversion in its bank; the
// bank's status bit stays 1 for the conversion time; the result then waits in
// the bank's two result registers, coded for the range the command chose.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "sim/Gauss.h"
#include "sim/StrayAccesses.h"

namespace sim {

class AnalogInBoardModel {
public:
    static constexpr int kBanks = 2;
    static constexpr int kChannelsPerBank = 8;
    static constexpr int kChannels = kBanks * kChannelsPerBank;

    // Register map, offsets from the base. Bank b: command (write) and result
    // bits 7-0 (read) at 2·b, result bits 11-8 in bits 3-0 at 2·b + 1 (bits
    // 7-4 are not driven and read 1); status at 8, bit b = 1 while bank b
    // converts. The board decodes 16 ports.
    static constexpr std::uint16_t kStatus = 8;
    static constexpr std::uint16_t kPorts = 16;
    static constexpr std::uint16_t CommandReg(int bank) { return static_cast<std::uint16_t>(2 * bank); }
    static constexpr std::uint16_t ResultLowReg(int bank) { return static_cast<std::uint16_t>(2 * bank); }
    static constexpr std::uint16_t ResultHighReg(int bank) { return static_cast<std::uint16_t>(2 * bank + 1); }
    static constexpr std::uint8_t kResultHighBits = 0x0F;

    // Conversion command: bits 2-0 the channel within the bank, bit 3 bipolar
    // (two's complement) coding, bit 4 the 10 V span (else 5 V), bit 6 must be
    // 1 (start); bits 7 and 5 must be 0. Any other command is ignored.
    static constexpr std::uint8_t kChannelBits = 0x07;
    static constexpr std::uint8_t kBipolar = 0x08;
    static constexpr std::uint8_t kTenVolt = 0x10;
    static constexpr std::uint8_t kStart = 0x40;
    static constexpr std::uint8_t kReservedBits = 0xA0;

    static constexpr std::uint64_t kConversionNs = 10000;  // about 10 µs per conversion

    // The voltage on input `ch` (bank·8 + channel) at `now`, from the wiring
    // `wiring` (a plain function: one is called for every conversion).
    using Inputs = double (*)(void* wiring, int ch, std::uint64_t now);

    AnalogInBoardModel(std::uint16_t address, std::uint32_t seed) : address_(address), rng_(seed) {}
    AnalogInBoardModel(const AnalogInBoardModel&) = delete;
    AnalogInBoardModel& operator=(const AnalogInBoardModel&) = delete;

    std::uint8_t Read(std::uint16_t offset, std::uint64_t now);
    void Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now);

    void ConnectInputs(Inputs inputs, void* wiring) {
        inputs_ = inputs;
        wiring_ = wiring;
    }
    // Noise added to every input that ConnectInputs does not drive, volts rms.
    void SetIdleNoise(double volts) { idleNoise_ = volts; }

    // The 12-bit code of `volts` for a command's range bits: unsigned for
    // unipolar (0 .. 4095 over 0 .. span), two's complement for bipolar
    // (−2048 .. 2047 over −span .. +span); nearest code, clipped at the ends.
    static std::uint16_t Code(double volts, std::uint8_t command);

    // The first moment after `now` at which a read of the status register
    // may differ from one at `now` (a conversion ends); UINT64_MAX when only a
    // write or a fault can change it.
    std::uint64_t StatusSteadyUntil(std::uint64_t now) const;

    // Faults and test inputs.
    void StickBusy(bool stuck) { stuckBusy_.store(stuck, std::memory_order_relaxed); }
    // Pins input `ch` to `volts` (NaN: back to the wiring).
    void SetVolts(int ch, double volts) { pinned_[ch] = volts; }

    std::uint64_t StrayAccesses() const { return stray_.Count(); }
    StrayAccess LastStray() const { return stray_.Last(); }

private:
    double Input(int ch, std::uint64_t now);

    const std::uint16_t address_;
    Inputs inputs_ = nullptr;
    void* wiring_ = nullptr;
    double idleNoise_ = 0.0;
    double pinned_[kChannels] = {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN,
                                 NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
    std::uint64_t busyUntil_[kBanks] = {};
    std::uint16_t result_[kBanks] = {};   // what the result registers hold
    std::uint16_t converting_[kBanks] = {};  // the result of the conversion under way
    std::atomic<bool> stuckBusy_{false};
    Twister rng_;
    Gauss gauss_;
    sim::StrayAccesses stray_;
};

// Inline: the rig's direct way compiles the read into its access.
inline std::uint8_t AnalogInBoardModel::Read(std::uint16_t offset, std::uint64_t now) {
    if (offset == kStatus) {
        std::uint8_t status = 0;
        for (int b = 0; b < kBanks; ++b)
            if (stuckBusy_.load(std::memory_order_relaxed) || now < busyUntil_[b]) status |= 1u << b;
        return status;
    }
    if (offset < 2 * kBanks) {
        // A result read during a conversion returns the previous result.
        const int bank = offset / 2;
        if (now >= busyUntil_[bank]) result_[bank] = converting_[bank];
        if (offset % 2 == 0) return static_cast<std::uint8_t>(result_[bank]);
        return static_cast<std::uint8_t>(~kResultHighBits | (result_[bank] >> 8));
    }
    stray_.Note(false, static_cast<std::uint16_t>(address_ + offset), kFloatingBus);
    return kFloatingBus;
}

inline std::uint64_t AnalogInBoardModel::StatusSteadyUntil(std::uint64_t now) const {
    std::uint64_t until = UINT64_MAX;
    if (stuckBusy_.load(std::memory_order_relaxed)) return until;
    for (int b = 0; b < kBanks; ++b)
        if (busyUntil_[b] > now && busyUntil_[b] < until) until = busyUntil_[b];
    return until;
}

namespace detail {
// fmin(fmax(code, low), high) for a code that is a whole number or NaN, as
// the integer it converts to: NaN clips to `low`, like fmax's. Without the
// library's calls, which every conversion made.
inline double Clip(double code, double low, double high) {
    if (!(code >= low)) return low;
    return code > high ? high : code;
}
}  // namespace detail

inline std::uint16_t AnalogInBoardModel::Code(double volts, std::uint8_t command) {
    const double span = (command & kTenVolt) ? 10.0 : 5.0;
    if (command & kBipolar) {
        const double code = std::nearbyint(volts / span * 2048.0);
        const long clipped = static_cast<long>(detail::Clip(code, -2048.0, 2047.0));
        return static_cast<std::uint16_t>(clipped & 0x0FFF);
    }
    const double code = std::nearbyint(volts / span * 4096.0);
    return static_cast<std::uint16_t>(detail::Clip(code, 0.0, 4095.0));
}

inline double AnalogInBoardModel::Input(int ch, std::uint64_t now) {
    if (!std::isnan(pinned_[ch])) return pinned_[ch];
    if (inputs_ != nullptr) {
        const double v = inputs_(wiring_, ch, now);
        if (!std::isnan(v)) return v;
    }
    return idleNoise_ > 0.0 ? idleNoise_ * gauss_(rng_) : 0.0;
}

inline void AnalogInBoardModel::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    const bool command = offset < 2 * kBanks && offset % 2 == 0;
    if (!command || !(value & kStart) || (value & kReservedBits)) {
        stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
        return;
    }
    const int bank = offset / 2;
    // The track-and-hold samples the input when the conversion starts.
    const int ch = bank * kChannelsPerBank + (value & kChannelBits);
    if (now >= busyUntil_[bank]) result_[bank] = converting_[bank];
    converting_[bank] = Code(Input(ch, now), value);
    busyUntil_[bank] = now + kConversionNs;
}

}  // namespace sim
