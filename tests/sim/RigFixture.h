// A simulated rig on a hand-driven clock, for tests that speak to it in port
// accesses as a driver would. Every access moves the rig's time by 1 µs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/Rig.h"
#include "sim/RigClock.h"

namespace sim::test {

inline RigSettings QuietSettings() {
    RigSettings s;
    s.vision = false;
    s.noiseMm = 0.0;
    s.hold = false;
    s.phi0 = 0.0;
    return s;
}

class RigTest : public ::testing::Test {
protected:
    explicit RigTest(RigSettings settings = QuietSettings(), PlantParams params = {})
        : rig(clock, settings, [this](int irq) { RecordIrq(irq); }, params) {}

    std::uint8_t In(std::uint16_t port) { return rig.Bus().in8(port); }
    void Out(std::uint16_t port, std::uint8_t value) { rig.Bus().out8(port, value); }
    void AdvanceMs(double ms) { clock.Advance(static_cast<std::uint64_t>(ms * 1e6)); }

    void RecordIrq(int irq) {
        std::lock_guard lock(irqMutex);
        irqs.push_back(irq);
    }
    std::vector<int> Irqs() {
        std::lock_guard lock(irqMutex);
        return irqs;
    }

    // The hand's count read the way the board is read: bytes 3, 2, 1, 0 of
    // channel 0 at 0x403 .. 0x400.
    std::int32_t HandCount() {
        std::uint32_t count = 0;
        for (int k = 3; k >= 0; --k) count = (count << 8) | In(static_cast<std::uint16_t>(0x400 + k));
        return static_cast<std::int32_t>(count);
    }

    // Loads `code` into analog output 0 and strobes it: low byte to 0x300,
    // channel to 0x302, high nibble to 0x301, strobe read of 0x300.
    void MotorCode(std::uint16_t code) {
        Out(0x300, static_cast<std::uint8_t>(code & 0xFF));
        Out(0x302, 0);
        Out(0x301, static_cast<std::uint8_t>(code >> 8));
        In(0x300);
    }

    // The analog output board's 82C55 with port A driving the motor enable and
    // sync lines: control word 0x8B = mode set, A output, B and C inputs.
    void DriveWireOutputs() { Out(0x307, 0x8B); }

    ManualRigClock clock{1'000'000'000};
    std::mutex irqMutex;
    std::vector<int> irqs;
    Rig rig;
};

}  // namespace sim::test
