#include "sim/Rig.h"

#include <array>
#include <chrono>
#include <cmath>

#include "framework/platform/PiMutex.h"
#include "framework/platform/Platform.h"

namespace sim {

namespace {
bool Rising(std::uint8_t before, std::uint8_t after, std::uint8_t line) { return !(before & line) && (after & line); }
}  // namespace

Rig::Rig(RigClock& clock, const RigSettings& settings, std::function<void(int)> raiseIrq, const PlantParams& params)
    : clock_(clock),
      manual_(dynamic_cast<ManualRigClock*>(&clock)),
      settings_(settings),
      raiseIrq_(std::move(raiseIrq)),
      plant_(params),
      start_(clock.Now()),
      plantTime_(start_),
      analogIn_(kAnalogInBase, settings.seed + 1),
      vision_(lock_, plant_, settings.noiseMm, settings.latencyUs * 1000, settings.seed),
      faultPending_(settings.fault != RigFault::kNone),
      faultAt_(start_ + settings.faultAfterMs * 1000000) {
    lastAccess_.store(start_, std::memory_order_relaxed);
    PlantState initial;
    initial.phi = settings.phi0;
    initial.held = settings.hold;
    plant_.SetState(initial);

    Dio82C55Model& wires = analogOut_.Dio();
    wires.OnOutputChange(
        [](void* rig, int port, std::uint8_t before, std::uint8_t after, std::uint64_t now) {
            if (port == Dio82C55Model::kPortA) static_cast<Rig*>(rig)->OnWireChange(before, after, now);
        },
        this);
    wires.WireInputs(
        [](void* rig, int port, std::uint8_t undriven, std::uint64_t now) -> std::uint8_t {
            if (port != Dio82C55Model::kPortB) return undriven;
            const std::uint8_t toggle = static_cast<Rig*>(rig)->vision_.FrameToggle(now) ? kFrameToggleLine : 0;
            return static_cast<std::uint8_t>((undriven & ~kFrameToggleLine) | toggle);
        },
        this);
    encoder_.ConnectShaft(kHandEncoderChannel, &Rig::HandShaft, this);
    analogIn_.ConnectInputs(
        [](void* rig, int ch, std::uint64_t) {
            const Rig& self = *static_cast<const Rig*>(rig);
            if (ch == kCurrentMonitorInput) return self.MotorCurrent();
            // The rate is the last sub-step's: Sensed moves only the angles on.
            if (ch == kHandRateInput) return self.plant_.State().thetaDot;
            return static_cast<double>(NAN);
        },
        this);
    analogIn_.SetIdleNoise(kIdleInputNoise);
}

Rig::~Rig() { Stop(); }

std::string Rig::OpenTrace() {
    if (settings_.tracePath.empty()) return "";
    return trace_.Open(settings_.tracePath);
}

void Rig::Start() {
    if (settings_.vision) vision_.Start(settings_.visionPort, settings_.visionAfterMs, kCameraStartMs);
    trace_.Start();
    if (settings_.extIntMs > 0) {
        {
            std::lock_guard lock(pulserMutex_);
            stopping_ = false;
        }
        pulser_ = std::thread([this] {
            platform::UseSignalStack();
            platform::pthread_setname_np(platform::pthread_self(), "rig pulser");
            RunPulser();
        });
    }
}

void Rig::Stop() {
    {
        std::lock_guard lock(pulserMutex_);
        stopping_ = true;
    }
    pulserStop_.notify_all();
    if (pulser_.joinable()) pulser_.join();
    vision_.Stop();
    trace_.Close();
}

void Rig::RunPulser() {
    // An absolute schedule: a late wake-up does not shift the later pulses.
    const auto period = std::chrono::milliseconds(settings_.extIntMs);
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(pulserMutex_);
    while (!pulserStop_.wait_until(lock, next, [this] { return stopping_; })) {
        lock.unlock();
        PulseExternalInterrupt();
        lock.lock();
        next += period;
    }
}

void Rig::PulseExternalInterrupt() {
    bool request;
    {
        std::lock_guard lock(lock_);
        request = digitalIo_.PulseInput();
    }
    if (request && raiseIrq_) raiseIrq_(DigitalIoBoardModel::kIrq);
}

void Rig::InjectFault(RigFault fault) {
    switch (fault) {
        case RigFault::kNone: return;
        case RigFault::kAdcBusy: analogIn_.StickBusy(true); break;
        case RigFault::kEncoderUnstable: encoder_.SetUnstable(kHandEncoderChannel, true); break;
        case RigFault::kVisionSilent: vision_.SetSilent(true); break;
        case RigFault::kVisionLate: vision_.SetLatency(kLateAnswerNs); break;
        case RigFault::kVisionNoFrame: vision_.SetToggleOnly(true); break;
        case RigFault::kVisionDrop: vision_.DropConnection(); break;
        case RigFault::kVisionShort: vision_.SetFrameBytes(kShortFrameBytes); break;
        case RigFault::kVisionOversized: vision_.SetFrameBytes(kOversizedFrameBytes); break;
        case RigFault::kVisionNonFinite: vision_.SetNonFinite(true); break;
    }
    injected_.store(fault, std::memory_order_relaxed);
}

std::uint64_t Rig::StrayAccesses() const {
    return unclaimed_.Count() + digitalIo_.StrayAccesses() + analogOut_.StrayAccesses() +
           analogIn_.StrayAccesses() + encoder_.StrayAccesses();
}

PlantState Rig::PlantNow() {
    std::lock_guard lock(lock_);
    const std::uint64_t now = clock_.Now();
    AdvanceTo(now);
    return Sensed(now);
}

void Rig::SetPlantState(const PlantState& state) {
    std::lock_guard lock(lock_);
    AdvanceTo(clock_.Now());
    plant_.SetState(state);
}

constexpr std::array<Rig::Decoded, Rig::kDecodedPorts> Rig::DecodeTable() {
    std::array<Decoded, kDecodedPorts> table{};
    auto claim = [&table](std::uint16_t base, std::uint16_t ports, Board board) {
        for (std::uint16_t r = 0; r < ports; ++r)
            table[base - kFirstPort + r] = {board, static_cast<std::uint8_t>(r), false};
    };
    claim(kAnalogInBase, AnalogInBoardModel::kPorts, Board::kAnalogIn);
    claim(kAnalogOutBase, AnalogOutBoardModel::kPorts, Board::kAnalogOut);
    // The analog output board's 82C55 answers its four ports itself.
    claim(kAnalogOutBase + AnalogOutBoardModel::kDioGroup, Dio82C55Model::kRegisters, Board::kAnalogOutDio);
    claim(kDigitalIoBase, DigitalIoBoardModel::kPorts, Board::kDigitalIo);
    claim(kEncoderBase, EncoderBoardModel::kPorts, Board::kEncoder);
    // The ports a program polls whose next change the rig can foresee:
    // the converters' status and FRAME_TOGGLE's port (see SteadyUntil).
    table[kAnalogInBase + AnalogInBoardModel::kStatus - kFirstPort].polled = true;
    table[kAnalogOutBase + AnalogOutBoardModel::kDioGroup + Dio82C55Model::kPortB - kFirstPort].polled = true;
    return table;
}

inline Rig::Decoded Rig::Decode(std::uint16_t port) {
    static constexpr auto kTable = DecodeTable();
    const unsigned index = static_cast<unsigned>(port) - kFirstPort;
    return index < kDecodedPorts ? kTable[index] : Decoded{};
}

constexpr std::uint16_t Rig::BoardBase(Board board) {
    switch (board) {
        case Board::kAnalogIn: return kAnalogInBase;
        case Board::kAnalogOut: return kAnalogOutBase;
        case Board::kAnalogOutDio: return kAnalogOutBase + AnalogOutBoardModel::kDioGroup;
        case Board::kDigitalIo: return kDigitalIoBase;
        case Board::kEncoder: return kEncoderBase;
        case Board::kNone: break;
    }
    return 0;
}

inline std::uint8_t Rig::Load(Decoded reg, std::uint16_t port, std::uint64_t now) {
    switch (reg.board) {
        case Board::kAnalogIn: return analogIn_.Read(reg.reg, now);
        case Board::kAnalogOut: return analogOut_.Read(reg.reg, now);
        case Board::kAnalogOutDio: return analogOut_.Dio().Read(reg.reg, now);
        case Board::kDigitalIo: return digitalIo_.Read(reg.reg, now);
        case Board::kEncoder: return encoder_.Read(reg.reg, now);
        case Board::kNone: break;
    }
    unclaimed_.Note(false, port, kFloatingBus);
    return kFloatingBus;
}

inline void Rig::Store(Decoded reg, std::uint16_t port, std::uint8_t value, std::uint64_t now) {
    switch (reg.board) {
        case Board::kAnalogIn: analogIn_.Write(reg.reg, value, now); return;
        case Board::kAnalogOut: analogOut_.Write(reg.reg, value, now); return;
        case Board::kAnalogOutDio: analogOut_.Dio().Write(reg.reg, value, now); return;
        case Board::kDigitalIo: digitalIo_.Write(reg.reg, value, now); return;
        case Board::kEncoder: encoder_.Write(reg.reg, value, now); return;
        case Board::kNone: break;
    }
    unclaimed_.Note(true, port, value);
}

// The whole access in one frame below the bus's virtual call: decode, model,
// clock. The lock-step loop makes about 190 of these a cycle; on its manual
// clock (a final class) the clock's calls are inlined.
template <bool kWrite>
std::uint8_t Rig::Access(std::uint16_t port, std::uint8_t value) {
    // Held for the whole access: the 800 Hz loop, the console and the rig's own
    // threads each hold it for about 1 µs (plus the plant's catching up, some
    // µs per ms of rig time), and it inherits the priority of its waiters.
    std::lock_guard lock(lock_);
    if (manual_ != nullptr) return AccessOn<kWrite>(*manual_, port, Decode(port), value);
    return AccessOn<kWrite>(clock_, port, Decode(port), value);
}

template <bool kWrite, class Clock>
inline std::uint8_t Rig::AccessOn(Clock& clock, std::uint16_t port, Decoded reg, std::uint8_t value) {
    const std::uint64_t now = clock.Now();
    lastAccess_.store(now, std::memory_order_relaxed);
    if (now >= plantTime_ + kStepNs) [[unlikely]]
        AdvanceTo(now);
    std::uint8_t result = 0;
    if constexpr (kWrite)
        Store(reg, port, value, now);
    else
        result = Load(reg, port, now);
    // A poll is a read that repeats the read just before it; any other access
    // ends one (a repeated read of a port whose change the rig cannot foresee
    // takes its own time all the same).
    std::uint64_t end = now + kAccessNs;
    if (!kWrite && reg.polled && pollHorizon_ > 0)
        end = PollEnd(port, result, now, [&] { return SteadyUntil(port, now); });
    else
        pollPort_ = kNoPoll;
    clock.SpendUntil(end);
    return result;
}

std::uint8_t Rig::SimBus::in8(std::uint16_t port) { return rig_.Access<false>(port, 0); }

void Rig::SimBus::out8(std::uint16_t port, std::uint8_t value) { rig_.Access<true>(port, value); }

namespace {
// The manual clock of a process that runs one thread alone, as the direct
// way reads and spends it.
struct SoleClock {
    ManualRigClock& clock;
    std::uint64_t Now() const { return clock.NowAlone(); }
    void SpendUntil(std::uint64_t t) { clock.SpendAlone(t); }
};
}  // namespace

// The direct way runs only where DeclareSoleThread holds (DirectTable): the
// bus lock is still marked held for the access, so that a signal handler
// that tries it finds it taken, as on the bus's own way.
template <Rig::Board kBoard, bool kPolled>
std::uint8_t Rig::DirectIn(void* rig, std::uint16_t reg) {
    if constexpr (kBoard == Board::kAnalogIn || kBoard == Board::kEncoder) {
        // Two reads in three are of these boards, and most of them call
        // nothing: made here whole, without the registers a call would have
        // this function save and restore. The others go on (a sibling call).
        Rig& self = *static_cast<Rig*>(rig);
        const std::uint64_t now = self.manual_->NowAlone();
        if (now < self.plantTime_ + kStepNs && self.ReadsAlone<kBoard>(reg)) [[likely]]
            return self.LeafIn<kBoard, kPolled>(reg, now);
    }
    return DirectInFramed<kBoard, kPolled>(rig, reg);
}

template <Rig::Board kBoard, bool kPolled>
std::uint8_t Rig::DirectInFramed(void* rig, std::uint16_t reg) {
    Rig& self = *static_cast<Rig*>(rig);
    SoleClock clock{*self.manual_};
    self.lock_.LockAlone();
    const Decoded decoded{kBoard, static_cast<std::uint8_t>(reg), kPolled};
    const std::uint8_t value =
        self.AccessOn<false>(clock, static_cast<std::uint16_t>(BoardBase(kBoard) + reg), decoded, 0);
    self.lock_.UnlockAlone();
    return value;
}

template <Rig::Board kBoard>
inline bool Rig::ReadsAlone(std::uint16_t reg) const {
    if constexpr (kBoard == Board::kEncoder) {
        if (reg >= EncoderBoardModel::kPorts) return true;
        const int ch = reg / EncoderBoardModel::kPortsPerChannel;
        return !encoder_.Connected(ch) || encoder_.ConnectedTo(ch, &Rig::HandShaft, this);
    }
    return kBoard == Board::kAnalogIn;
}

// AccessOn's read on the sole thread's manual clock, for a read that
// ReadsAlone: the plant needs no sub-step before it.
template <Rig::Board kBoard, bool kPolled>
inline std::uint8_t Rig::LeafIn(std::uint16_t reg, std::uint64_t now) {
    lock_.LockAlone();
    lastAccess_.store(now, std::memory_order_relaxed);
    std::uint8_t result;
    if constexpr (kBoard == Board::kEncoder) {
        const bool hand = reg < EncoderBoardModel::kPorts &&
                          encoder_.ConnectedTo(reg / EncoderBoardModel::kPortsPerChannel, &Rig::HandShaft, this);
        result = encoder_.ReadAt(reg, hand ? HandCounts(now) : 0);
    } else {
        result = analogIn_.Read(reg, now);
    }
    const auto port = static_cast<std::uint16_t>(BoardBase(kBoard) + reg);
    std::uint64_t end = now + kAccessNs;
    if (kPolled && pollHorizon_ > 0) {
        end = PollEnd(port, result, now, [&] {
            return kBoard == Board::kAnalogIn && reg == AnalogInBoardModel::kStatus ? analogIn_.StatusSteadyUntil(now)
                                                                                   : now;
        });
    } else {
        pollPort_ = kNoPoll;
    }
    manual_->SpendAlone(end);
    lock_.UnlockAlone();
    return result;
}

template <Rig::Board kBoard>
void Rig::DirectOut(void* rig, std::uint16_t reg, std::uint8_t value) {
    if constexpr (kBoard == Board::kAnalogOut) {
        // The analog output's code and channel writes (three a channel) call
        // nothing: made here whole, as DirectIn's reads that call nothing.
        Rig& self = *static_cast<Rig*>(rig);
        const std::uint64_t now = self.manual_->NowAlone();
        if (now < self.plantTime_ + kStepNs && !AnalogOutBoardModel::IsDio(reg)) [[likely]] {
            self.lock_.LockAlone();
            self.lastAccess_.store(now, std::memory_order_relaxed);
            self.analogOut_.WriteConverter(reg, value);
            self.pollPort_ = kNoPoll;
            self.manual_->SpendAlone(now + kAccessNs);
            self.lock_.UnlockAlone();
            return;
        }
    }
    DirectOutFramed<kBoard>(rig, reg, value);
}

template <Rig::Board kBoard>
void Rig::DirectOutFramed(void* rig, std::uint16_t reg, std::uint8_t value) {
    Rig& self = *static_cast<Rig*>(rig);
    SoleClock clock{*self.manual_};
    self.lock_.LockAlone();
    const Decoded decoded{kBoard, static_cast<std::uint8_t>(reg), false};
    self.AccessOn<true>(clock, static_cast<std::uint16_t>(BoardBase(kBoard) + reg), decoded, value);
    self.lock_.UnlockAlone();
}

const platform::PortTable* Rig::DirectTable() {
    // Every port of the table decodes as Decode has it; those above the
    // boards float high and are counted, as on the bus's way.
    static constexpr auto kWays = [] {
        constexpr auto decoded = DecodeTable();
        std::array<platform::PortWay, platform::PortTable::kPorts> ways{};
        for (std::size_t i = 0; i < ways.size(); ++i) {
            const Decoded d = i < decoded.size() ? decoded[i] : Decoded{};
            platform::PortWay& way = ways[i];
            way.reg = d.reg;
            switch (d.board) {
                case Board::kAnalogIn:
                    way.in8 = d.polled ? &DirectIn<Board::kAnalogIn, true> : &DirectIn<Board::kAnalogIn, false>;
                    way.out8 = &DirectOut<Board::kAnalogIn>;
                    break;
                case Board::kAnalogOut:
                    way.in8 = &DirectIn<Board::kAnalogOut, false>;
                    way.out8 = &DirectOut<Board::kAnalogOut>;
                    break;
                case Board::kAnalogOutDio:
                    way.in8 = d.polled ? &DirectIn<Board::kAnalogOutDio, true> : &DirectIn<Board::kAnalogOutDio, false>;
                    way.out8 = &DirectOut<Board::kAnalogOutDio>;
                    break;
                case Board::kDigitalIo:
                    way.in8 = &DirectIn<Board::kDigitalIo, false>;
                    way.out8 = &DirectOut<Board::kDigitalIo>;
                    break;
                case Board::kEncoder:
                    way.in8 = &DirectIn<Board::kEncoder, false>;
                    way.out8 = &DirectOut<Board::kEncoder>;
                    break;
                case Board::kNone:
                    way.in8 = &DirectIn<Board::kNone, false>;
                    way.out8 = &DirectOut<Board::kNone>;
                    way.reg = static_cast<std::uint16_t>(kFirstPort + i);
                    break;
            }
        }
        return ways;
    }();
    if (manual_ == nullptr || !platform::SoleThread()) return nullptr;
    direct_ = {this, kFirstPort, kWays.data()};
    return &direct_;
}

template <class SteadyUntilNow>
inline std::uint64_t Rig::PollEnd(std::uint16_t port, std::uint8_t result, std::uint64_t now,
                                  SteadyUntilNow steadyUntil) {
    const std::uint64_t end = now + kAccessNs;
    if (port != pollPort_ || result != pollValue_) {
        pollPort_ = port;
        pollValue_ = result;
        pollStart_ = now;
        return end;
    }
    const std::uint64_t change = steadyUntil();
    if (change <= end || change - now > static_cast<std::uint64_t>(pollHorizon_) * kAccessNs) return end;
    // Reads follow each other one access apart: the first at or after the
    // change is the first that may see it.
    const std::uint64_t slots = (change - now + kAccessNs - 1) / kAccessNs;
    const std::uint64_t slot = now + slots * kAccessNs;
    if ((slot - pollStart_) / kAccessNs + 1 > static_cast<std::uint64_t>(pollHorizon_)) return end;
    return slot;
}

std::uint64_t Rig::SteadyUntil(std::uint16_t port, std::uint64_t now) {
    if (port == kAnalogInBase + AnalogInBoardModel::kStatus) return analogIn_.StatusSteadyUntil(now);
    // FRAME_TOGGLE's port: the other pins are still.
    if (port == kAnalogOutBase + AnalogOutBoardModel::kDioGroup + Dio82C55Model::kPortB) return vision_.NextToggle();
    return now;
}

// No lock and no clock: the thread the handler interrupted may hold the bus
// lock (it never lets go of it now) or the stall-free clock's. The program's
// drivers let no other thread write the boards the crash stop writes once it
// has begun (they wait for a write under way, and later ones write nothing):
// these accesses are the last of their registers. From now on the wires set
// off nothing - no sync edge, no trace row, no frame - but the last row.
bool Rig::CrashAccess(std::uint16_t port, std::uint8_t value, bool write) {
    // Before the access: a sync pulse of another thread that the drivers'
    // gate did not wait for (held up beyond its bound) may be between its
    // port write and its row, and would take the row after this access.
    trace_.CutAtCrash();
    crashed_.store(true);
    Route(port, value, write, lastAccess_.load(std::memory_order_relaxed));
    return true;
}

// The plant as of the last sync pulse's row (it cannot be moved on without
// the lock), the motor lines as the crash stop left them.
void Rig::TraceCrash() {
    trace_.CutAtCrash();
    crashed_.store(true);
    TraceRow row = trace_.LastRow();
    const std::uint64_t now = lastAccess_.load(std::memory_order_relaxed);
    row.time = static_cast<double>(now > start_ ? now - start_ : 0) / 1e9;
    row.current = MotorCurrent();
    row.motorEnable = MotorEnabled() ? 1 : 0;
    row.motorVolts = analogOut_.OutputVolts(kMotorCommandChannel);
    trace_.FinishFromSignal(row);
}

std::uint8_t Rig::Route(std::uint16_t port, std::uint8_t value, bool write, std::uint64_t now) {
    const Decoded reg = Decode(port);
    if (!write) return Load(reg, port, now);
    Store(reg, port, value, now);
    return 0;
}

[[gnu::noinline]] void Rig::AdvanceTo(std::uint64_t now) {
    if (now < plantTime_ + kStepNs) return;
    // The current is constant between two accesses: only an access changes it.
    const double current = MotorCurrent();
    constexpr double step = static_cast<double>(kStepNs) * 1e-9;
    while (plantTime_ + kStepNs <= now) {
        plant_.Step(step, current);
        plantTime_ += kStepNs;
    }
}

// floor(y) as an integer, exactly (the nearest integer toward zero, one less
// where that is above y), without libm's call: the encoder's reads make no
// call at all. NaN and values beyond the 64-bit range convert as std::floor's
// result would.
namespace {
inline std::int64_t FloorToInteger(double y) {
    const auto truncated = static_cast<std::int64_t>(y);
    if (truncated != INT64_MIN && static_cast<double>(truncated) > y) return truncated - 1;
    return truncated;
}
}  // namespace

std::int64_t Rig::HandShaft(const void* rig, std::uint64_t now) {
    return static_cast<const Rig*>(rig)->HandCounts(now);
}

inline std::int64_t Rig::HandCounts(std::uint64_t now) const {
    return -FloorToInteger(SensedTheta(now) / kRadPerCount);
}

// Sensed's theta alone, for the encoder's every byte.
inline double Rig::SensedTheta(std::uint64_t now) const {
    const PlantState& s = plant_.State();
    const double dt = now > plantTime_ ? static_cast<double>(now - plantTime_) * 1e-9 : 0.0;
    return s.theta + s.thetaDot * dt;
}

PlantState Rig::Sensed(std::uint64_t now) const {
    PlantState s = plant_.State();
    const double dt = now > plantTime_ ? static_cast<double>(now - plantTime_) * 1e-9 : 0.0;
    s.theta += s.thetaDot * dt;
    if (!s.held && !s.fallen) s.phi += s.phiDot * dt;
    return s;
}

void Rig::OnWireChange(std::uint8_t before, std::uint8_t after, std::uint64_t now) {
    if (crashed_.load()) return;
    if (Rising(before, after, kMotorEnableLine) && plant_.State().held) plant_.Release();
    if (Rising(before, after, kSyncPulseLine)) {
        now = clock_.SyncEdge(now);
        AdvanceTo(now);
        TraceAt(now);
        if (faultPending_ && now >= faultAt_) {
            faultPending_ = false;
            InjectFault(settings_.fault);
        }
        vision_.OnSyncRisingEdge(now, Sensed(now));
    }
}

void Rig::TraceAt(std::uint64_t now) {
    const PlantState s = Sensed(now);
    trace_.Push({static_cast<double>(now - start_) / 1e9, s.theta, s.thetaDot, s.phi, s.phiDot, MotorCurrent(),
                 MotorEnabled() ? 1 : 0, analogOut_.OutputVolts(kMotorCommandChannel)});
}

void Rig::TraceFinalState() {
    std::lock_guard lock(lock_);
    const std::uint64_t now = clock_.Now();
    AdvanceTo(now);
    TraceAt(now);
}

}  // namespace sim
