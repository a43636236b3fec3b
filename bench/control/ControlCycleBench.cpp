// CPU cost of the sample loop's computation per cycle, on a bus that takes no
// time: the pose estimate, the balance law and the motor command (with its
// encoder read and MOTOR_CMD write: 7 + 4 port accesses, about 11 us more on
// the ISA bus of the rig), and their sum, a camera cycle without its frame
// wait, receive and scan. Goal: under 2 us per cycle, no allocation.
//
// The flight recorder's cost: a whole cycle with the camera off (the input
// scan's 100-odd accesses, the sync pulse, the motor command, the outputs),
// without and with the recorder armed, each access through its tap into the
// ring in memory (its copier thread running beside). The difference is the recorder's added time per cycle. Goal:
// at most 1 us, no allocation.
//
// Every benchmark reports "allocs": operator new calls per iteration inside
// the timed loop, counted by the replacement operators below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <unistd.h>

#include "bench/control/ControlBenchRig.h"

namespace {
std::atomic<long> allocations{0};
}

// The counting allocator hands out and takes back malloc's memory; the
// helpers are not inlined so that the compiler never pairs a free() with the
// operator new it sees.
__attribute__((noinline)) static void* Obtain(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) static void Release(void* p) noexcept { std::free(p); }

void* operator new(std::size_t size) { return Obtain(size); }
void* operator new[](std::size_t size) { return Obtain(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

using halvik::bench::ControlRig;

// Runs `piece` once per iteration and reports the allocations it made.
template <typename Piece>
void Measure(benchmark::State& state, Piece piece) {
    const long before = allocations.load();
    for (auto _ : state) piece();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_EstimatePose(benchmark::State& state) {
    ControlRig rig;
    Measure(state, [&] {
        rig.NextFrame();
        rig.loop.EstimatePose(rig.state);
        benchmark::DoNotOptimize(rig.loop.genMomentum);
    });
}
BENCHMARK(BM_EstimatePose);

void BM_BalanceLaw(benchmark::State& state) {
    ControlRig rig;
    double phi = 0.0;
    Measure(state, [&] {
        phi = phi > 0.05 ? -0.05 : phi + 0.001;
        rig.loop.phi = phi;
        rig.loop.BalanceLaw(rig.state);
        benchmark::DoNotOptimize(rig.loop.aCmd);
    });
}
BENCHMARK(BM_BalanceLaw);

void BM_MotorCommand(benchmark::State& state) {
    ControlRig rig;
    rig.loop.aCmd = 3.0;
    Measure(state, [&] {
        rig.HoldTrajectory();
        rig.loop.MotorCommand(rig.state);
        benchmark::DoNotOptimize(rig.loop.motorVolts);
    });
}
BENCHMARK(BM_MotorCommand);

// The three in a row, as a camera cycle runs them.
void BM_CameraCycleComputation(benchmark::State& state) {
    ControlRig rig;
    Measure(state, [&] {
        rig.NextFrame();
        rig.HoldTrajectory();
        rig.loop.EstimatePose(rig.state);
        rig.loop.BalanceLaw(rig.state);
        rig.loop.MotorCommand(rig.state);
        benchmark::DoNotOptimize(rig.loop.motorVolts);
    });
}
BENCHMARK(BM_CameraCycleComputation);

// Whole cycles with the camera off, as the loop runs them between ticks.
void WholeCycles(benchmark::State& state, bool recorded) {
    ControlRig rig;
    const std::string path = "/tmp/halvik-bench-" + std::to_string(getpid()) + ".blackbox";
    if (recorded) {
        std::string error;
        if (!rig.controller.Record(path, 10.0, "benchmark", &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    rig.loop.aCmd = 3.0;
    Measure(state, [&] {
        rig.HoldTrajectory();
        rig.loop.Cycle(rig.state);
        benchmark::DoNotOptimize(rig.loop.motorVolts);
    });
    if (recorded) {
        rig.controller.recorder.Disarm();
        unlink(path.c_str());
    }
}

void BM_CycleWithoutRecorder(benchmark::State& state) { WholeCycles(state, false); }
BENCHMARK(BM_CycleWithoutRecorder);

void BM_CycleRecorded(benchmark::State& state) { WholeCycles(state, true); }
BENCHMARK(BM_CycleRecorded);

}  // namespace
