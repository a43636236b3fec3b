// The facade's own CPU cost in the sample loop: ProcessInput, ProcessOutput,
// and one debounce step, on a port bus that answers at once. On the rig (or
// the simulated rig) each port access adds about 1 us of ISA cycle on top:
// a scan is 126 accesses, an output 28.
#include <benchmark/benchmark.h>

#include "framework/platform/PortBus.h"
#include "io/IoHardware.h"

namespace {

// Every read returns 0: digital inputs low, encoder counts stable at 0, the
// analog converters idle with result 0. Writes go nowhere.
class InstantBus : public platform::PortBus {
public:
    std::uint8_t in8(std::uint16_t) override { return 0; }
    void out8(std::uint16_t, std::uint8_t) override {}
};

struct Rig {
    InstantBus bus;
    IoHardware hw;
    Rig() {
        platform::InstallPortBus(&bus);
        hw.Init();
    }
    ~Rig() { platform::InstallPortBus(nullptr); }
};

void BM_ProcessInput(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) rig.hw.ProcessInput();
}
BENCHMARK(BM_ProcessInput);

void BM_ProcessOutput(benchmark::State& state) {
    Rig rig;
    double volts = 0.0;
    for (auto _ : state) {
        rig.hw.SetAnalogOut(IoHardware::MOTOR_CMD, volts);
        volts = volts > 9.0 ? -9.0 : volts + 0.1;
        rig.hw.ProcessOutput();
    }
}
BENCHMARK(BM_ProcessOutput);

// One step of one byte; ProcessInput takes six of them.
void BM_Debounce(benchmark::State& state) {
    Rig rig;
    int n = 0;
    for (auto _ : state) {
        rig.hw.Debounce(n == 0 ? 7 : 8);
        n ^= 1;
    }
}
BENCHMARK(BM_Debounce);

// The loop's immediate digital accesses of every cycle.
void BM_FrameToggleAndSyncPulse(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.hw.ReadDigitalBit(IoHardware::FRAME_TOGGLE));
        rig.hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 1);
        rig.hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 0);
    }
}
BENCHMARK(BM_FrameToggleAndSyncPulse);

}  // namespace
