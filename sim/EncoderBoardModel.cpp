/*
 * Handles writes to the encoder board: a clear command on ports 0 to 7 clears that counter; any
 * other write counts as stray.
 */
#include "sim/EncoderBoardModel.h"

namespace sim {

void EncoderBoardModel::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    if (offset < kChannels && value == kClearCommand) {
        // The position now becomes the new zero, so Count and ReadAt give 0 until the shaft moves.
        zero_[offset] = Position(offset, now);
        return;
    }
    stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
}

}  // namespace sim
