#include "sim/AnalogInBoardModel.h"

#include <cmath>

namespace sim {

namespace {
// fmin(fmax(code, low), high) for a code that is a whole number or NaN, as
// the integer it converts to: NaN clips to `low`, like fmax's. Without the
// library's calls, which every conversion made.
double Clip(double code, double low, double high) {
    if (!(code >= low)) return low;
    return code > high ? high : code;
}
}  // namespace

std::uint16_t AnalogInBoardModel::Code(double volts, std::uint8_t command) {
    const double span = (command & kTenVolt) ? 10.0 : 5.0;
    if (command & kBipolar) {
        const double code = std::nearbyint(volts / span * 2048.0);
        const long clipped = static_cast<long>(Clip(code, -2048.0, 2047.0));
        return static_cast<std::uint16_t>(clipped & 0x0FFF);
    }
    const double code = std::nearbyint(volts / span * 4096.0);
    return static_cast<std::uint16_t>(Clip(code, 0.0, 4095.0));
}

double AnalogInBoardModel::Input(int ch, std::uint64_t now) {
    if (!std::isnan(pinned_[ch])) return pinned_[ch];
    if (inputs_ != nullptr) {
        const double v = inputs_(wiring_, ch, now);
        if (!std::isnan(v)) return v;
    }
    return idleNoise_ > 0.0 ? idleNoise_ * gauss_(rng_) : 0.0;
}

void AnalogInBoardModel::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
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
