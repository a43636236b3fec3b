#include "sim/Dio82C55Model.h"

namespace sim {

std::uint8_t Dio82C55Model::Read(std::uint16_t offset, std::uint64_t now) {
    if (offset >= kControl) {
        // The control register cannot be read back.
        stray_.Note(false, static_cast<std::uint16_t>(address_ + offset), kFloatingBus);
        return kFloatingBus;
    }
    const std::uint8_t outputs = OutputMask(offset);
    std::uint8_t inputs = undriven_[offset];
    if (wiring_ != nullptr && outputs != 0xFF) inputs = wiring_(wiringContext_, offset, inputs, now);
    // Mode 0: input bits show the pins, output bits read back their latch.
    return static_cast<std::uint8_t>((latch_[offset] & outputs) | (inputs & ~outputs));
}

void Dio82C55Model::Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now) {
    std::uint8_t latch[3] = {latch_[0], latch_[1], latch_[2]};
    std::uint8_t control = control_;
    if (offset < kControl) {
        // A write to an input port lands in its latch and drives nothing; the
        // chip accepts it, but no driver of these boards does that on purpose.
        if (OutputMask(offset) == 0) stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
        latch[offset] = value;
    } else if (offset == kControl && (value & kModeSetFlag)) {
        if (value & kModeSelectBits) {
            // Modes 1 and 2 need handshake lines these boards do not wire.
            stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
            return;
        }
        // A mode set clears every output latch.
        control = value;
        latch[0] = latch[1] = latch[2] = 0;
    } else if (offset == kControl) {
        const int bit = (value & kBitSetResetNumber) >> 1;
        if (value & kBitSetResetLevel) {
            latch[kPortC] = static_cast<std::uint8_t>(latch[kPortC] | (1u << bit));
        } else {
            latch[kPortC] = static_cast<std::uint8_t>(latch[kPortC] & ~(1u << bit));
        }
    } else {
        stray_.Note(true, static_cast<std::uint16_t>(address_ + offset), value);
        return;
    }
    SetLatches(latch, control, now);
}

void Dio82C55Model::SetLatches(const std::uint8_t (&latch)[3], std::uint8_t control, std::uint64_t now) {
    // The pins before and after from one reading of the registers each: the
    // bus's owner is the only writer (a crash handler's last access aside,
    // after which the rig's wires set off nothing).
    const std::uint8_t controlBefore = control_;
    std::uint8_t before[3];
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p) before[p] = static_cast<std::uint8_t>(latch_[p] & MaskOf(controlBefore, p));
    control_ = control;
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p) latch_[p] = latch[p];
    if (listener_ == nullptr) return;
#pragma GCC unroll 3
    for (int p = 0; p < 3; ++p) {
        const auto after = static_cast<std::uint8_t>(latch[p] & MaskOf(control, p));
        if (after != before[p]) listener_(listenerContext_, p, before[p], after, now);
    }
}

}  // namespace sim
