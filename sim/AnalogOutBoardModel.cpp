/*
 * Routes the analog output board's reads: the 82C55 group's ports go to that chip, and the update
 * strobe copies every buffered code to its output.
 */
#include "sim/AnalogOutBoardModel.h"

namespace sim {

std::uint8_t AnalogOutBoardModel::Read(std::uint16_t offset, std::uint64_t now) {
    if (offset >= kDioGroup && offset < kDioGroup + Dio82C55Model::kRegisters)
        return dio_.Read(static_cast<std::uint16_t>(offset - kDioGroup), now);
    if (offset == kUpdateStrobe) {
        for (int ch = 0; ch < kChannels; ++ch) output_[ch].store(buffer_[ch], std::memory_order_relaxed);
        // A strobe read drives no data and is not counted as stray.
        return kFloatingBus;
    }
    stray_.Note(false, static_cast<std::uint16_t>(address_ + offset), kFloatingBus);
    return kFloatingBus;
}

}  // namespace sim
