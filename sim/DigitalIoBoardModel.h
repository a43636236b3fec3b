// The digital I/O board: two 82C55 groups (base + 0 and base + 4) and an
// external interrupt input with its enable and its latch.
//
// A rising edge on the interrupt input, once the interrupt is enabled, sets
// the latch and requests the board's IRQ. While the latch is set the board
// cannot request again: further edges are lost until the program clears it.
#pragma once

#include <atomic>
#include <cstdint>

#include "sim/Dio82C55Model.h"
#include "sim/StrayAccesses.h"

namespace sim {

class DigitalIoBoardModel {
public:
    // Register map, offsets from the base; the board decodes 16 ports.
    static constexpr std::uint16_t kGroup1 = 0;  // 82C55 at base + 0 .. base + 3
    static constexpr std::uint16_t kGroup2 = 4;  // 82C55 at base + 4 .. base + 7
    static constexpr std::uint16_t kInterruptEnable = 11;  // write, any value: enable the interrupt
    static constexpr std::uint16_t kInterruptClear = 15;   // write, any value: clear the latch
    static constexpr std::uint16_t kPorts = 16;
    static constexpr int kIrq = 10;  // the line the board is jumpered to

    explicit DigitalIoBoardModel(std::uint16_t address)
        : address_(address), group1_(address + kGroup1), group2_(address + kGroup2) {}
    DigitalIoBoardModel(const DigitalIoBoardModel&) = delete;
    DigitalIoBoardModel& operator=(const DigitalIoBoardModel&) = delete;

    std::uint8_t Read(std::uint16_t offset, std::uint64_t now);
    void Write(std::uint16_t offset, std::uint8_t value, std::uint64_t now);

    // One pulse on the external interrupt input; true when it sets the latch,
    // i.e. the board requests its IRQ now.
    bool PulseInput();

    Dio82C55Model& Group1() { return group1_; }
    Dio82C55Model& Group2() { return group2_; }
    bool InterruptEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    bool Latched() const { return latched_.load(std::memory_order_relaxed); }
    // Edges that came while the latch was still set.
    std::uint64_t LostPulses() const { return lost_.load(std::memory_order_relaxed); }
    std::uint64_t StrayAccesses() const {
        return stray_.Count() + group1_.StrayAccesses() + group2_.StrayAccesses();
    }
    StrayAccess LastStray() const { return stray_.Last(); }

private:
    const std::uint16_t address_;
    Dio82C55Model group1_;
    Dio82C55Model group2_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> latched_{false};
    std::atomic<std::uint64_t> lost_{0};
    sim::StrayAccesses stray_;
};

}  // namespace sim
