// The simulated rig: the ISA boards at their port addresses, the wires between
// them, the plant and the vision computer, behind one port bus.
//
// Wires (as on the lab rig):
//   analog output 0 and MOTOR_ENABLE (0x304 bit 0) -> motor amplifier:
//       i = -V / 6.25 A while enabled, 0 A otherwise
//   hand shaft -> encoder channel 0: count = -floor(θ / q), q = 0.012566 / 200 rad
//   SYNC_PULSE (0x304 bit 1) -> vision computer; FRAME_TOGGLE (0x305 bit 0) <- it
//   analog input 0 <- amplifier current monitor, 1 V per A
//   analog input 1 <- hand rate, 1 V per rad/s; the others 0 V and a little noise
//   external interrupt input of the digital I/O board <- PulseExternalInterrupt
//
// Every port access takes the bus for about 1 µs, like an 8-bit ISA I/O cycle,
// serialised by a priority-inheriting lock. The plant is integrated lazily, at
// each access, in fixed 62.5 µs sub-steps up to the rig's time; sensors read
// the state moved on linearly from the last sub-step to the moment of the read.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "framework/platform/PortBus.h"
#include "sim/AnalogInBoardModel.h"
#include "sim/AnalogOutBoardModel.h"
#include "sim/DigitalIoBoardModel.h"
#include "sim/EncoderBoardModel.h"
#include "framework/platform/PiMutex.h"
#include "sim/Plant.h"
#include "sim/RigClock.h"
#include "sim/RigSettings.h"
#include "sim/StrayAccesses.h"
#include "sim/TraceWriter.h"
#include "sim/VisionComputer.h"

namespace sim {

class Rig {
public:
    // Board addresses (jumpers on the lab rig).
    // The vision computer answers a new connection from this long after it
    // was made (see VisionComputer::Start).
    static constexpr std::uint64_t kCameraStartMs = 200;
    static constexpr std::uint16_t kAnalogInBase = 0x240;
    static constexpr std::uint16_t kAnalogOutBase = 0x300;
    static constexpr std::uint16_t kDigitalIoBase = 0x330;
    static constexpr std::uint16_t kEncoderBase = 0x400;

    // Wires on the analog output board's 82C55 (ports A and B at 0x304, 0x305).
    static constexpr std::uint8_t kMotorEnableLine = 0x01;  // port A bit 0
    static constexpr std::uint8_t kSyncPulseLine = 0x02;    // port A bit 1
    static constexpr std::uint8_t kFrameToggleLine = 0x01;  // port B bit 0
    static constexpr int kMotorCommandChannel = 0;          // analog output
    static constexpr int kHandEncoderChannel = 0;
    static constexpr int kCurrentMonitorInput = 0;          // 1 V per A
    static constexpr int kHandRateInput = 1;                // 1 V per rad/s

    static constexpr double kAmplifierVoltsPerAmp = -6.25;
    static constexpr double kRadPerCount = 0.012566 / 200.0;
    static constexpr double kIdleInputNoise = 0.002;        // V rms on unconnected inputs
    static constexpr std::uint64_t kAccessNs = 1000;        // one ISA I/O cycle
    static constexpr std::uint64_t kStepNs = 62500;         // the plant's sub-step

    // `raiseIrq` is the interrupt controller's input (platform::RaiseInterrupt
    // in the program); it is called outside the bus lock.
    Rig(RigClock& clock, const RigSettings& settings, std::function<void(int irq)> raiseIrq,
        const PlantParams& params = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    platform::PortBus& Bus() { return bus_; }

    // Opens the trace file of the settings (if any); "" when done, otherwise
    // the reason it cannot be written.
    std::string OpenTrace();
    // Starts what runs on its own: the vision computer's connecting, the trace
    // writer, the periodic external interrupt.
    void Start();
    // Ends every thread the rig started and writes out the trace.
    void Stop();

    // One pulse on the digital I/O board's external interrupt input.
    void PulseExternalInterrupt();

    // Injects `fault` now through the fault API of the model it concerns
    // (kNone: nothing). Never blocks: safe from any thread, also inside a bus
    // access. The fault of the settings is injected this way at the first
    // sync pulse at or after faultAfterMs of the rig's time.
    void InjectFault(RigFault fault);
    // The fault injected last, kNone before any.
    RigFault InjectedFault() const { return injected_.load(std::memory_order_relaxed); }

    DigitalIoBoardModel& DigitalIo() { return digitalIo_; }
    AnalogOutBoardModel& AnalogOut() { return analogOut_; }
    AnalogInBoardModel& Adc() { return analogIn_; }
    EncoderBoardModel& Encoder() { return encoder_; }
    VisionComputer& Vision() { return vision_; }
    TraceWriter& Trace() { return trace_; }
    // One more trace row, taken now: the state the controller leaves the
    // motor lines in when it ends.
    void TraceFinalState();

    // The plant as the sensors see it now, moved on to the rig's time.
    PlantState PlantNow();
    // Puts the plant into `state` now (tests and scenarios).
    void SetPlantState(const PlantState& state);
    const PlantParams& Params() const { return plant_.Params(); }
    // The current the amplifier drives now, A.
    double MotorCurrent() const;
    bool MotorEnabled() const;

    // For a rig on a clock that only its accesses move (lock-step, one
    // thread): a poll - a read that repeats the access just before it, same
    // port, same value - moves the clock on to the read slot at which the
    // port can first read differently (a conversion ends, FRAME_TOGGLE
    // changes), instead of one access at a time, when that slot is at most
    // `horizonReads` reads from the poll's first read. The reads left out
    // would have returned the same value, and the reads that follow come at
    // the same times as without, so the program sees the same values at the
    // same times, only fewer repeats of them; the horizon, at most the
    // shortest poll bound of the program, keeps a poll that would give up
    // before the change giving up. 0 (the default): every access takes its
    // own time.
    void ShortenPolls(int horizonReads) { pollHorizon_ = horizonReads; }

    // Accesses to ports that no board decodes (they float high).
    std::uint64_t UnclaimedAccesses() const { return unclaimed_.Count(); }
    StrayAccess LastUnclaimed() const { return unclaimed_.Last(); }
    // Every access some board or no board did not understand.
    std::uint64_t StrayAccesses() const;

private:
    class SimBus final : public platform::PortBus {
    public:
        explicit SimBus(Rig& rig) : rig_(rig) {}
        std::uint8_t in8(std::uint16_t port) override;
        void out8(std::uint16_t port, std::uint8_t value) override;
        bool TryOut8(std::uint16_t port, std::uint8_t value) override { return rig_.CrashAccess(port, value, true); }
        bool TryIn8(std::uint16_t port) override { return rig_.CrashAccess(port, 0, false); }
        void CrashBegins() override { rig_.trace_.CutAtCrash(); }
        void Crashed() override { rig_.TraceCrash(); }
        const platform::PortTable* SoleThreadTable() override { return rig_.DirectTable(); }

    private:
        Rig& rig_;
    };

    // What a port decodes to, as the boards' address jumpers and decoders
    // wire it: the model that answers, its register, and whether a read of it
    // is one that ShortenPolls may let go. One table lookup per access in
    // place of a chain of range checks.
    enum class Board : std::uint8_t { kNone, kAnalogIn, kAnalogOut, kAnalogOutDio, kDigitalIo, kEncoder };
    struct Decoded {
        Board board = Board::kNone;
        std::uint8_t reg = 0;
        bool polled = false;
    };
    static constexpr std::uint16_t kFirstPort = kAnalogInBase;
    static constexpr std::uint16_t kDecodedPorts = kEncoderBase + EncoderBoardModel::kPorts - kFirstPort;
    static constexpr std::array<Decoded, kDecodedPorts> DecodeTable();
    [[gnu::always_inline]] static Decoded Decode(std::uint16_t port);
    // The port of board `board`'s register `reg`; for kNone, `reg` is the port.
    static constexpr std::uint16_t BoardBase(Board board);

    template <bool kWrite>
    std::uint8_t Access(std::uint16_t port, std::uint8_t value);
    template <bool kWrite, class Clock>
    [[gnu::always_inline]] std::uint8_t AccessOn(Clock& clock, std::uint16_t port, Decoded reg, std::uint8_t value);

    // The direct way (platform::PortTable) of a rig on a manual clock in a
    // process that runs one thread alone; nullptr otherwise. One function per
    // board (and per polled or not), so that the board, the model and the
    // clock are known where the access is compiled: the same access as
    // Access's, with nothing left to look up but the register.
    const platform::PortTable* DirectTable();
    template <Board kBoard, bool kPolled>
    static std::uint8_t DirectIn(void* rig, std::uint16_t reg);
    // DirectIn's access in a frame of its own, for the reads that call out:
    // the plant's catching up, a shaft other than the hand's, the wires.
    template <Board kBoard, bool kPolled>
    [[gnu::noinline]] static std::uint8_t DirectInFramed(void* rig, std::uint16_t reg);
    // DirectIn's access for a read of the converters or the encoder that calls
    // nothing (ReadsAlone at `now`, before the next plant sub-step): compiled
    // into DirectIn whole, which then needs no frame of its own.
    template <Board kBoard>
    [[gnu::always_inline]] bool ReadsAlone(std::uint16_t reg) const;
    template <Board kBoard, bool kPolled>
    [[gnu::always_inline]] std::uint8_t LeafIn(std::uint16_t reg, std::uint64_t now);
    template <Board kBoard>
    static void DirectOut(void* rig, std::uint16_t reg, std::uint8_t value);
    template <Board kBoard>
    [[gnu::noinline]] static void DirectOutFramed(void* rig, std::uint16_t reg, std::uint8_t value);
    // A crash handler's access, made at once and without the bus lock, which
    // the very thread the handler interrupted may hold. Async-signal-safe.
    bool CrashAccess(std::uint16_t port, std::uint8_t value, bool write);
    // The last trace row and the flush that exit() would have made, after a
    // crash handler's stop, on the same terms. Async-signal-safe.
    void TraceCrash();
    std::uint8_t Route(std::uint16_t port, std::uint8_t value, bool write, std::uint64_t now);
    [[gnu::always_inline]] std::uint8_t Load(Decoded reg, std::uint16_t port, std::uint64_t now);
    [[gnu::always_inline]] void Store(Decoded reg, std::uint16_t port, std::uint8_t value, std::uint64_t now);
    // When a read of a polled port at `now` that returned `result` ends: one
    // access later, or, for a poll that ShortenPolls lets go, at the read
    // slot of the port's next change.
    // `steadyUntil()` is SteadyUntil(port, now), asked only when it is needed.
    template <class SteadyUntilNow>
    [[gnu::always_inline]] std::uint64_t PollEnd(std::uint16_t port, std::uint8_t result, std::uint64_t now,
                                                 SteadyUntilNow steadyUntil);
    // The first moment after `now` at which a read of `port` may differ from
    // one at `now`, writes aside; `now` for ports that may change any time.
    std::uint64_t SteadyUntil(std::uint16_t port, std::uint64_t now);
    void AdvanceTo(std::uint64_t now);
    PlantState Sensed(std::uint64_t now) const;
    double SensedTheta(std::uint64_t now) const;
    // The hand encoder's shaft: its position in counts at `now`.
    static std::int64_t HandShaft(const void* rig, std::uint64_t now);
    std::int64_t HandCounts(std::uint64_t now) const;
    void OnWireChange(std::uint8_t before, std::uint8_t after, std::uint64_t now);
    void TraceAt(std::uint64_t now);
    void RunPulser();

    RigClock& clock_;
    // clock_ when it is a manual clock, whose reading and spending the bus
    // then makes without a virtual call on every access; else nullptr.
    ManualRigClock* manual_;
    const RigSettings settings_;
    std::function<void(int)> raiseIrq_;
    platform::PiMutex lock_;
    SimBus bus_{*this};
    platform::PortTable direct_{};

    Plant plant_;
    std::uint64_t start_;
    std::uint64_t plantTime_;

    DigitalIoBoardModel digitalIo_{kDigitalIoBase};
    AnalogOutBoardModel analogOut_{kAnalogOutBase};
    AnalogInBoardModel analogIn_;
    EncoderBoardModel encoder_{kEncoderBase};
    VisionComputer vision_;
    TraceWriter trace_;
    sim::StrayAccesses unclaimed_;

    // The poll under way (ShortenPolls), guarded by the bus lock: the port,
    // the value and the time of its first read; pollPort_ is kNoPoll after
    // any access but a read of a polled port.
    static constexpr std::uint32_t kNoPoll = 0x10000;
    int pollHorizon_ = 0;
    std::uint32_t pollPort_ = kNoPoll;
    std::uint8_t pollValue_ = 0;
    std::uint64_t pollStart_ = 0;

    // The scheduled fault, guarded by the bus lock.
    bool faultPending_;
    std::uint64_t faultAt_;
    std::atomic<RigFault> injected_{RigFault::kNone};

    // The rig's time at the latest access, for a crash handler, which may
    // not read the clock.
    std::atomic<std::uint64_t> lastAccess_{0};
    // Set by a crash handler's first access: the process is ending.
    std::atomic<bool> crashed_{false};

    std::thread pulser_;
    std::mutex pulserMutex_;
    std::condition_variable pulserStop_;
    bool stopping_ = false;
};

// Inline: the plant's catching up and the current monitor's input ask for it.
inline double Rig::MotorCurrent() const {
    if (!MotorEnabled()) return 0.0;
    return analogOut_.OutputVolts(kMotorCommandChannel) / kAmplifierVoltsPerAmp;
}

inline bool Rig::MotorEnabled() const {
    return (analogOut_.Dio().OutputPins(Dio82C55Model::kPortA) & kMotorEnableLine) != 0;
}

}  // namespace sim
