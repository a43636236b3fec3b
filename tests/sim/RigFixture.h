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

    // The analog output board's 82C55 with port A driving the motor enable and
    // sync lines: control word 0x8B = mode set, A output, B and C inputs.
    void DriveWireOutputs() { Out(0x307, 0x8B); }

    ManualRigClock clock{1'000'000'000};
    std::mutex irqMutex;
    std::vector<int> irqs;
    Rig rig;
};

}  // namespace sim::test
