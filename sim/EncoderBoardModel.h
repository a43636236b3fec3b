// The encoder counter board: eight 32-bit up/down counters, each read as four
// bytes at its own four ports. The bytes are live: each read returns that byte
// of the count at the moment of the read, so the count can move between the
// reads of one channel (the board has no latch).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "sim/StrayAccesses.h"

namespace sim {

class EncoderBoardModel {
public:
    // Register map. Channel ch reads at 4·ch + k the count's byte k (bits
    // 8k+7..8k); a write of kClearCommand to port ch (0 to 7) clears counter ch.
    static constexpr int kChannels = 8;
    static constexpr std::uint16_t kPortsPerChannel = 4;
    static constexpr std::uint16_t kPorts = kChannels * kPortsPerChannel;
    static constexpr std::uint8_t kClearCommand = 0xFF;

    // The position of the shaft on a channel's encoder, in counts (counting
    // before any clear), at `now`: any callable, or a plain function of a
    // context, which a reader that knows the function may evaluate itself
    // (Rig's direct way does for the hand's shaft).
    using Shaft = std::function<std::int64_t(std::uint64_t now)>;
    using ShaftFunction = std::int64_t (*)(const void* context, std::uint64_t now);

    explicit EncoderBoardModel(std::uint16_t address) : address_(address) {}
    EncoderBoardModel(const EncoderBoardModel&) = delete;
    EncoderBoardModel& operator=(const EncoderBoardModel&) = delete;

    std::uint8_t Read(std::uint16_t offset, std::uint64_t now);
    void Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now);

    void ConnectShaft(int ch, Shaft shaft) {
        shafts_[ch] = std::move(shaft);
        plain_[ch] = {};
    }
    void ConnectShaft(int ch, ShaftFunction shaft, const void* context) {
        shafts_[ch] = nullptr;
        plain_[ch] = {shaft, context};
    }
    // Whether channel `ch` has a shaft; whether it is `shaft` of `context`.
    bool Connected(int ch) const { return plain_[ch].function != nullptr || static_cast<bool>(shafts_[ch]); }
    bool ConnectedTo(int ch, ShaftFunction shaft, const void* context) const {
        return plain_[ch].function == shaft && plain_[ch].context == context;
    }
    // Read's byte, the shaft of the channel at `position` (0 without one).
    std::uint8_t ReadAt(std::uint16_t offset, std::int64_t position);
    // The counter's 32-bit two's-complement value now.
    std::int32_t Count(int ch, std::uint64_t now) const;

    // Fault: counter `ch` reads different upper bytes on every read, as a
    // board with a broken count bus would.
    void SetUnstable(int ch, bool unstable) { unstable_[ch].store(unstable, std::memory_order_relaxed); }

    std::uint64_t StrayAccesses() const { return stray_.Count(); }
    StrayAccess LastStray() const { return stray_.Last(); }

private:
    std::int64_t Position(int ch, std::uint64_t now) const;

    const std::uint16_t address_;
    Shaft shafts_[kChannels];
    struct Plain {
        ShaftFunction function = nullptr;
        const void* context = nullptr;
    };
    Plain plain_[kChannels];
    std::int64_t zero_[kChannels] = {};
    std::atomic<bool> unstable_[kChannels] = {};
    std::uint32_t scramble_ = 0;
    sim::StrayAccesses stray_;
};

// Inline: the rig's direct way compiles the read into its access.
inline std::int64_t EncoderBoardModel::Position(int ch, std::uint64_t now) const {
    if (plain_[ch].function != nullptr) return plain_[ch].function(plain_[ch].context, now);
    return shafts_[ch] ? shafts_[ch](now) : 0;
}

inline std::int32_t EncoderBoardModel::Count(int ch, std::uint64_t now) const {
    // The counter is 32 bits wide and wraps.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(Position(ch, now) - zero_[ch]));
}

inline std::uint8_t EncoderBoardModel::Read(std::uint16_t offset, std::uint64_t now) {
    return ReadAt(offset, offset < kPorts ? Position(offset / kPortsPerChannel, now) : 0);
}

inline std::uint8_t EncoderBoardModel::ReadAt(std::uint16_t offset, std::int64_t position) {
    if (offset >= kPorts) {
        stray_.Note(false, static_cast<std::uint16_t>(address_ + offset), kFloatingBus);
        return kFloatingBus;
    }
    const int ch = offset / kPortsPerChannel;
    const int byte = offset % kPortsPerChannel;
    // The counter is 32 bits wide and wraps.
    std::uint32_t count = static_cast<std::uint32_t>(position - zero_[ch]);
    if (byte > 0 && unstable_[ch].load(std::memory_order_relaxed)) {
        scramble_ += 0x01010100u;
        count ^= scramble_;
    }
    return static_cast<std::uint8_t>(count >> (8 * byte));
}

}  // namespace sim
