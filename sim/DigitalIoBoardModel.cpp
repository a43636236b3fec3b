/*
 * Decodes the digital I/O board's ports onto its two 82C55 groups, its interrupt enable and its
 * latch clear, and turns an input edge into an IRQ request.
 */
#include "sim/DigitalIoBoardModel.h"

namespace sim {

std::uint8_t DigitalIoBoardModel::Read(std::uint16_t offset, std::uint64_t now) {
    // Group 1 starts at the base, so offsets 0-3 pass to it unshifted.
    if (offset < kGroup2) return group1_.Read(offset, now);
    if (offset < kGroup2 + Dio82C55Model::kRegisters) return group2_.Read(static_cast<std::uint16_t>(offset - kGroup2), now);
    // The interrupt registers are write only.
    stray_.Note(false, static_cast<std::uint16_t>(address_ + offset), kFloatingBus);
    return kFloatingBus;
}

void DigitalIoBoardModel::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    if (offset < kGroup2) {
        group1_.Write(offset, value, now);
    } else if (offset < kGroup2 + Dio82C55Model::kRegisters) {
        group2_.Write(static_cast<std::uint16_t>(offset - kGroup2), value, now);
    } else if (offset == kInterruptEnable) {
        // Any value enables, and no register write disables the interrupt again.
        enabled_.store(true, std::memory_order_relaxed);
    } else if (offset == kInterruptClear) {
        latched_.store(false, std::memory_order_relaxed);
    } else {
        stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
    }
}

bool DigitalIoBoardModel::PulseInput() {
    if (!enabled_.load(std::memory_order_relaxed)) return false;
    // The exchange sets the latch and reports its old state in one step, so an edge before the
    // clear is counted as lost, not requested.
    if (latched_.exchange(true, std::memory_order_relaxed)) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

}  // namespace sim
