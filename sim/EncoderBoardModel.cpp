#include "sim/EncoderBoardModel.h"

namespace sim {

std::int32_t EncoderBoardModel::Count(int ch, std::uint64_t now) const {
    const std::int64_t position = shafts_[ch] ? shafts_[ch](now) : 0;
    // The counter is 32 bits wide and wraps.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position - zero_[ch]));
}

std::uint8_t EncoderBoardModel::Read(std::uint16_t offset, std::uint64_t now) {
    if (offset >= kPorts) {
        stray_.Note(false, static_cast<std::uint16_t>(address_ + offset), kFloatingBus);
        return kFloatingBus;
    }
    const int ch = offset / kPortsPerChannel;
    const int byte = offset % kPortsPerChannel;
    std::uint32_t count = static_cast<std::uint32_t>(Count(ch, now));
    if (byte > 0 && unstable_[ch].load(std::memory_order_relaxed)) {
        scramble_ += 0x01010100u;
        count ^= scramble_;
    }
    return static_cast<std::uint8_t>(count >> (8 * byte));
}

void EncoderBoardModel::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    if (offset < kChannels && value == kClearCommand) {
        zero_[offset] = shafts_[offset] ? shafts_[offset](now) : 0;
        return;
    }
    stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
}

}  // namespace sim
