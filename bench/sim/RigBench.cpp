// What the simulated rig costs the processor per simulated 1.25 ms cycle: the
// plant's 20 sub-steps, one camera frame, and the model's share of each port
// access (the 1 µs an access holds the bus is not counted: the manual clock
// spends it without waiting).
#include <benchmark/benchmark.h>

#include "sim/Camera.h"
#include "sim/Plant.h"
#include "sim/Rig.h"
#include "sim/RigClock.h"

namespace {

constexpr std::uint64_t kCycleNs = 1'250'000;

sim::RigSettings Settings() {
    sim::RigSettings s;
    s.vision = false;
    s.hold = false;
    return s;
}

// 20 sub-steps of 62.5 µs with the object rolling and the motor driving.
void BM_PlantCycle(benchmark::State& state) {
    sim::Plant plant;
    sim::PlantState s;
    s.phi = 0.01;
    plant.SetState(s);
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) plant.Step(sim::Plant::kMaxStep, 0.1);
        if (plant.State().fallen) plant.SetState(s);
        benchmark::DoNotOptimize(plant.State());
    }
}
BENCHMARK(BM_PlantCycle);

// One camera frame with noise.
void BM_CameraFrame(benchmark::State& state) {
    sim::Plant plant;
    sim::Camera camera(plant, 0.1, 1);
    sim::PlantState s;
    s.phi = 0.01;
    int marker = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera.Capture(s, marker));
        marker ^= 1;
    }
}
BENCHMARK(BM_CameraFrame);

// One simulated cycle through the bus: 1.25 ms pass, then an encoder read
// (the plant catches up 20 sub-steps) and a sync pulse.
void BM_RigCycle(benchmark::State& state) {
    sim::ManualRigClock clock;
    sim::Rig rig(clock, Settings(), nullptr);
    platform::PortBus& bus = rig.Bus();
    bus.out8(0x307, 0x8B);
    sim::PlantState s;
    s.phi = 0.01;
    for (auto _ : state) {
        clock.Advance(kCycleNs - 3 * sim::Rig::kAccessNs);
        benchmark::DoNotOptimize(bus.in8(0x400));
        bus.out8(0x304, 0x02);
        bus.out8(0x304, 0x00);
        if (rig.PlantNow().fallen) rig.SetPlantState(s);
    }
}
BENCHMARK(BM_RigCycle);

// The model's share of one port access with no time passing: lock, routing,
// the board's register logic.
void BM_PortAccess(benchmark::State& state) {
    sim::ManualRigClock clock;
    sim::Rig rig(clock, Settings(), nullptr);
    platform::PortBus& bus = rig.Bus();
    for (auto _ : state) benchmark::DoNotOptimize(bus.in8(0x305));
}
BENCHMARK(BM_PortAccess);

}  // namespace
