#include "lockstep/Replay.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "control/BalanceLaw.h"
#include "control/Controller.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/PiMutex.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PortBus.h"
#include "framework/platform/ProcessEnd.h"
#include "lockstep/ChildRun.h"

namespace lockstep {

namespace {

using blackbox::Cycle;

// What the replay's process leaves for the caller, in memory shared across
// the fork: the process may end inside a cycle, as the recorded run did.
struct Shared {
    int outcome;  // ReplayResult::Outcome
    std::uint64_t cycles;
    std::uint64_t firstTick;
    std::uint64_t lastTick;
    std::uint64_t tick;
    char field[96];
    char recorded[192];
    char replayed[192];
    char error[256];
};

void Put(char* to, std::size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

std::string Format(const char* format, auto... values) {
    char text[192];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string AccessText(bool write, std::uint16_t port, std::uint8_t value) {
    return write ? Format("write of 0x%02x to port 0x%03x", value, port) : Format("read of port 0x%03x", port);
}

bool EnableGated(std::uint16_t port, bool write) { return write && port == blackbox::kMotorEnablePort; }
// The analog board's writers pass its gate with their register writes and
// the strobe's read.
bool AnalogGated(std::uint16_t port, bool write) {
    return port == blackbox::kAnalogOutBase ||
           (write && port > blackbox::kAnalogOutBase && port <= blackbox::kAnalogOutChannel);
}

std::string FieldValue(const blackbox::State& state, const blackbox::StateField& f) {
    const auto* base = reinterpret_cast<const unsigned char*>(&state);
    if (f.isDouble) {
        double v;
        std::memcpy(&v, base + f.offset, sizeof v);
        return Format("%.17g", v);
    }
    std::int64_t v;
    std::memcpy(&v, base + f.offset, sizeof v);
    return Format("%" PRId64, v);
}

// The replay of a box's cycles in the replay's process: the controller, the
// loop's state, and where the replay stands in the cycle and among the other
// threads' accesses. It is the controller's port bus: it answers each of
// the cycle's reads from the recording and checks each of its writes;
// outside a cycle (setting up the boards, the operator's enable between
// cycles) it takes every access and answers 0.
class BoxReplay final : public platform::PortBus {
public:
    BoxReplay(const blackbox::Box& box, Shared& shared) : box_(box), shared_(shared) {}
    BoxReplay(const BoxReplay&) = delete;
    BoxReplay& operator=(const BoxReplay&) = delete;

    // Replays cycles `first` to `last` (indices into the box's cycles, the
    // first at least 1) and leaves the outcome in the shared memory; a
    // divergence, a crash replayed or the controller's own end ends the
    // process before it returns.
    void Run(std::size_t first, std::size_t last);

    std::uint8_t in8(std::uint16_t port) override;
    void out8(std::uint16_t port, std::uint8_t value) override;

private:
    // The cycle counter and the end hook are plain functions: they reach the
    // process's one replay through this.
    static BoxReplay* running_;
    static std::uint64_t Clock();
    static void OnEnd(int status, int signo, const char* report);

    [[noreturn]] void Diverge(const std::string& field, const std::string& recorded, const std::string& replay);
    [[noreturn]] void Cannot(const std::string& why);
    const blackbox::Access& NextAccess(bool write, std::uint16_t port, std::uint8_t value);
    bool CrashEndsHere() const;
    [[noreturn]] void EndByTheCrash();
    bool KeptOffByTheGate(bool write, std::uint16_t port);
    std::uint8_t MetTheStopsFlag(std::uint16_t port, std::uint8_t value);
    void ApplyOther(const blackbox::Other& o);
    void ApplyOthers(std::uint64_t seq, std::uint64_t made);
    void CheckCycleEnd();
    void OfferFrame(const Cycle& c, int peer);
    void TakeStateBefore(const Cycle& before);
    void ReadEntry(std::size_t i);

    const blackbox::Box& box_;
    Shared& shared_;
    Controller controller_;
    SampleLoopTask::LoopState state_{};
    // The cycle's entry, read again from the box; the cycle being replayed
    // (none before the first).
    Cycle entry_{};
    const Cycle* cycle_ = nullptr;
    int linkEnd_ = -1;  // the loop's end of the vision link
    bool inCycle_ = false;
    std::uint32_t accessAt_ = 0;  // the run of accesses the next access belongs to
    std::uint32_t repeatAt_ = 0;  // accesses of that run already made
    std::uint32_t clockAt_ = 0;
    // The other threads' accesses, and the next one to apply; the loop's
    // accesses made so far in the cycle, which place them.
    std::size_t otherAt_ = 0;
    std::uint64_t madeInCycle_ = 0;
    // The replay is applying another thread's write to the facade: the bus
    // takes its accesses without a word, as the recorded run's boards did.
    bool applying_ = false;
    bool crashApplied_ = false;
    // The crash stop's gates: once the handler has shut a board's, none of
    // the loop's writes of that board reaches the bus. The box holds the
    // handler's own writes, not the moment it shut the gate before them.
    bool enableShut_ = false;
    bool analogShut_ = false;
    std::size_t crashAt_ = 0;  // the next crash handler's access among the others, from otherAt_ on
    std::size_t stopAt_ = 0;   // the next access of a stop (the analog board's, or a crash handler's), likewise
    // The loop's write of MOTOR_CMD under way took the 0 V of a stop begun.
    bool zeroUnderWay_ = false;
};

BoxReplay* BoxReplay::running_ = nullptr;

void BoxReplay::Diverge(const std::string& field, const std::string& recorded, const std::string& replay) {
    shared_.outcome = static_cast<int>(ReplayResult::Outcome::kDiverged);
    shared_.tick = cycle_ != nullptr ? cycle_->tick : 0;
    Put(shared_.field, sizeof shared_.field, field);
    Put(shared_.recorded, sizeof shared_.recorded, recorded);
    Put(shared_.replayed, sizeof shared_.replayed, replay);
    _exit(1);
}

void BoxReplay::Cannot(const std::string& why) {
    Put(shared_.error, sizeof shared_.error, why);
    _exit(2);
}

// The next recorded access, which must be the one the cycle makes now.
const blackbox::Access& BoxReplay::NextAccess(bool write, std::uint16_t port, std::uint8_t value) {
    std::uint64_t made = 0;  // accesses of the cycle before this one
    for (std::uint32_t i = 0; i < accessAt_ && i < cycle_->accessCount; ++i) made += cycle_->accesses[i].count;
    made += repeatAt_;
    const std::string field = "port access " + std::to_string(made + 1);
    if (accessAt_ >= cycle_->accessCount) Diverge(field, "none", AccessText(write, port, value));
    const blackbox::Access& a = cycle_->accesses[accessAt_];
    const bool same = (a.write != 0) == write && a.port == port && (!write || a.value == value);
    if (!same) Diverge(field, AccessText(a.write != 0, a.port, a.value), AccessText(write, port, value));
    if (++repeatAt_ >= a.count) {
        ++accessAt_;
        repeatAt_ = 0;
    }
    ++madeInCycle_;
    return a;
}

// The recorded run ended by a crash that interrupted the loop's thread in
// this cycle: the replay ends here by the same signal, as the run did.
bool BoxReplay::CrashEndsHere() const {
    return crashApplied_ && (cycle_->flags & blackbox::kPartial) != 0 && box_.ended && box_.header.endStatus < 0;
}

void BoxReplay::EndByTheCrash() {
    const int signo = box_.header.endSignal;
    signal(signo, SIG_DFL);
    raise(signo);
    Diverge("end of the run", "a crash on signal " + std::to_string(signo), "no end by that signal");
}

// An access of the loop that the shut gate of its board kept off the bus.
// The handler shuts a gate before its own write there, and the loop may
// meet the gate shut in between: an access of the loop to that board that
// the cycle's entry does not have, with the crash handler's accesses still
// to come within the next two cycles (it waits at most 2 ms for the loop's
// write under way), is the first the gate kept off.
bool BoxReplay::KeptOffByTheGate(bool write, std::uint16_t port) {
    const bool enable = EnableGated(port, write);
    const bool analog = AnalogGated(port, write);
    if ((enable && enableShut_) || (analog && analogShut_)) return true;
    if (!(enable || analog)) return false;
    const std::vector<blackbox::Other>& others = box_.others;
    crashAt_ = std::max(crashAt_, otherAt_);
    while (crashAt_ < others.size() && (others[crashAt_].flags & blackbox::kOtherCrash) == 0) ++crashAt_;
    if (crashAt_ >= others.size() || others[crashAt_].cycle > cycle_->begin + 2) return false;
    // A write of that board the entry holds next is this one, whatever its
    // value (the stop's flag may have changed it).
    if (accessAt_ < cycle_->accessCount) {
        const blackbox::Access& a = cycle_->accesses[accessAt_];
        if ((a.write != 0) == write && a.port == port) return false;
    }
    (enable ? enableShut_ : analogShut_) = true;
    return true;
}

// A stop sets the facade's flag before its first write, and the loop may
// meet the flag in between: its write of the enable line then has the
// enable low, its write of MOTOR_CMD 0 V. A write of the loop that the
// entry holds so, where the replayed loop did not, with a stop's accesses
// still to come within the next two cycles, is the first that met the
// flag, and counts as the one recorded. Returns the value the loop's write
// takes.
std::uint8_t BoxReplay::MetTheStopsFlag(std::uint16_t port, std::uint8_t value) {
    IoHardware& hw = controller_.hw;
    if (zeroUnderWay_ && port == blackbox::kAnalogOutCodeHigh) {
        zeroUnderWay_ = false;
        return static_cast<std::uint8_t>(blackbox::kZeroVoltsCode >> 8);
    }
    if (hw.MotorStopBegun() || accessAt_ >= cycle_->accessCount) return value;
    const blackbox::Access& a = cycle_->accesses[accessAt_];
    if (a.write == 0 || a.port != port || a.value == value) return value;
    const bool enableLow = port == blackbox::kMotorEnablePort && a.value == (value & ~blackbox::kMotorEnableBit);
    const bool zero = port == blackbox::kAnalogOutCodeLow && a.value == (blackbox::kZeroVoltsCode & 0xFF);
    if (!enableLow && !zero) return value;
    const std::vector<blackbox::Other>& others = box_.others;
    stopAt_ = std::max(stopAt_, otherAt_);
    while (stopAt_ < others.size() && (others[stopAt_].flags & blackbox::kOtherCrash) == 0 &&
           !((others[stopAt_].flags & blackbox::kOtherWrite) != 0 && others[stopAt_].port >= blackbox::kAnalogOutBase &&
             others[stopAt_].port <= blackbox::kAnalogOutChannel))
        ++stopAt_;
    if (stopAt_ >= others.size() || others[stopAt_].cycle > cycle_->begin + 2) return value;
    // The flag alone: the stop's own writes (0 V into the analog board's
    // values among them) come at their records. A write of the enable that
    // met it leaves the line's image low; one of MOTOR_CMD stored 0 V as its
    // value, as the stop does.
    applying_ = true;
    if (zero) {
        hw.StopMotor();
    } else {
        hw.SetDigitalOutBit(IoHardware::MOTOR_ENABLE, 0);
    }
    applying_ = false;
    hw.motorOn = cycle_->motorOn;
    zeroUnderWay_ = zero;
    return a.value;
}

// Another thread's write, taken into the facade as it changed what the loop
// then saw: the enable line's image (the console's switch), a stop begun
// (the analog board is written by the stops alone once the loop runs, and by
// the crash handler), the crash stop's gates. Reads and the other boards'
// writes leave the loop's state alone. The operator's flag stays the one the
// cycle took.
void BoxReplay::ApplyOther(const blackbox::Other& o) {
    IoHardware& hw = controller_.hw;
    applying_ = true;
    if ((o.flags & blackbox::kOtherCrash) != 0) {
        if (!hw.MotorStopBegun()) hw.StopMotor();
        crashApplied_ = true;
        if (EnableGated(o.port, (o.flags & blackbox::kOtherWrite) != 0)) enableShut_ = true;
        if (AnalogGated(o.port, (o.flags & blackbox::kOtherWrite) != 0)) analogShut_ = true;
    } else if ((o.flags & blackbox::kOtherWrite) != 0) {
        if (o.port == blackbox::kMotorEnablePort) {
            hw.SetDigitalOutBit(IoHardware::MOTOR_ENABLE, (o.value & blackbox::kMotorEnableBit) != 0 ? 1 : 0);
        } else if (o.port >= blackbox::kAnalogOutBase && o.port <= blackbox::kAnalogOutChannel &&
                   !hw.MotorStopBegun()) {
            hw.StopMotor();
        }
    }
    applying_ = false;
    if (cycle_ != nullptr) hw.motorOn = cycle_->motorOn;
}

// Every other thread's access up to the loop's `made`-th of cycle `seq`.
void BoxReplay::ApplyOthers(std::uint64_t seq, std::uint64_t made) {
    const std::vector<blackbox::Other>& others = box_.others;
    while (otherAt_ < others.size() &&
           (others[otherAt_].cycle < seq || (others[otherAt_].cycle == seq && others[otherAt_].after <= made))) {
        ApplyOther(others[otherAt_++]);
    }
}

std::uint8_t BoxReplay::in8(std::uint16_t port) {
    if (!inCycle_ || applying_) return 0;
    if (CrashEndsHere() && accessAt_ >= cycle_->accessCount) EndByTheCrash();
    if (KeptOffByTheGate(false, port)) return 0;
    const std::uint8_t value = NextAccess(false, port, 0).value;
    ApplyOthers(cycle_->begin, madeInCycle_);
    return value;
}

void BoxReplay::out8(std::uint16_t port, std::uint8_t value) {
    if (!inCycle_ || applying_) return;
    if (CrashEndsHere() && accessAt_ >= cycle_->accessCount) EndByTheCrash();
    if (KeptOffByTheGate(true, port)) return;
    NextAccess(true, port, MetTheStopsFlag(port, value));
    ApplyOthers(cycle_->begin, madeInCycle_);
}

std::uint64_t BoxReplay::Clock() {
    BoxReplay& r = *running_;
    if (!r.inCycle_) return 0;
    if (r.CrashEndsHere() && r.clockAt_ >= r.cycle_->clockCount) r.EndByTheCrash();
    if (r.clockAt_ >= r.cycle_->clockCount) {
        r.Diverge("clock reading " + std::to_string(r.clockAt_ + 1), "none", "one more");
    }
    return r.cycle_->clocks[r.clockAt_++];
}

// Everything the recorded cycle did must have been done, and the state it
// left must be the recorded one, bit for bit.
void BoxReplay::CheckCycleEnd() {
    if (accessAt_ < cycle_->accessCount) {
        const blackbox::Access& a = cycle_->accesses[accessAt_];
        Diverge("port accesses", AccessText(a.write != 0, a.port, a.value) + " and on", "the cycle made no more");
    }
    if (clockAt_ < cycle_->clockCount) {
        Diverge("clock readings", std::to_string(cycle_->clockCount), std::to_string(clockAt_));
    }
    // The frame the recorded cycle received must have been taken by this
    // one: bytes left over would pile up in the link, cycle after cycle.
    if (int unread = 0; linkEnd_ >= 0 && ioctl(linkEnd_, FIONREAD, &unread) == 0 && unread > 0) {
        Diverge("vision frame", "received", std::to_string(unread) + " bytes left unread");
    }
    // The loop writes the frame's doubles only in the cycles that receive
    // one; while the camera is off the link's own task stores the frames it
    // takes there, between cycles. Those are the recording's to give.
    if ((cycle_->flags & blackbox::kFrame) == 0) {
        vnum[0] = cycle_->state.vnum0;
        vnum[1] = cycle_->state.vnum1;
        vnum[2] = cycle_->state.vnum2;
    }
    blackbox::State now{};
    FlightRecorder::Capture(controller_.loop, state_, &now);
    for (const blackbox::StateField& f : blackbox::kStateFields) {
        if (std::memcmp(reinterpret_cast<const char*>(&now) + f.offset,
                        reinterpret_cast<const char*>(&cycle_->state) + f.offset, 8) != 0) {
            Diverge(f.name, FieldValue(cycle_->state, f), FieldValue(now, f));
        }
    }
}

// The replayed controller ended the run (a fatal stop): it must be the
// recorded cycle that ended it, with the same report.
void BoxReplay::OnEnd(int status, int /*signo*/, const char* report) {
    BoxReplay& r = *running_;
    r.inCycle_ = false;
    const std::string ending = report[0] != '\0' ? std::string(report) : "exit status " + std::to_string(status);
    if ((r.cycle_->flags & blackbox::kPartial) == 0) r.Diverge("end of the run", "the cycle ran to its end", ending);
    r.CheckCycleEnd();
    const std::string recordedReport = r.box_.header.endReport;
    if (r.box_.ended && ending != recordedReport && !recordedReport.empty()) {
        r.Diverge("end of the run", recordedReport, ending);
    }
    ++r.shared_.cycles;
    r.shared_.lastTick = r.cycle_->tick;
    r.shared_.outcome = static_cast<int>(ReplayResult::Outcome::kIdentical);
    _exit(0);
}

// The frame the link receives in this cycle, as it was received: the
// recorded first bytes and as many more (ignored by the link) as the receive
// took; nothing for a receive that timed out, the end of the connection for
// one that met it.
void BoxReplay::OfferFrame(const Cycle& c, int peer) {
    if ((c.flags & blackbox::kFrame) == 0) return;
    if (c.recvResult > 0) {
        unsigned char bytes[VisionNet::kRecvBytes] = {};
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(c.recvResult), sizeof bytes);
        std::memcpy(bytes, c.frame, std::min<std::size_t>(n, sizeof c.frame));
        // Never waits: the link holds at most this one frame (the cycle
        // before took its own), and a link the recording ended takes none.
        const ssize_t sent = send(peer, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(n)) {
            Cannot(std::string("the replay's link cannot take the recorded frame: ") +
                   (sent < 0 ? std::strerror(errno) : "it is full"));
        }
    } else if (c.recvResult == 0) {
        shutdown(peer, SHUT_WR);
    } else if (c.recvResult != VisionNet::RECV_TIMEOUT) {
        controller_.vnet.ServeByLoop(-1);  // no connection: a failed receive
    }
}

// The enable line's image and a stop begun, as they stood when cycle
// `before` ended: its last write of the line, then the other threads'
// writes after it.
void BoxReplay::TakeStateBefore(const Cycle& before) {
    std::uint64_t lastWrite = 0;
    std::uint64_t index = 0;
    int enable = before.motorOn;
    for (std::uint32_t i = 0; i < before.accessCount && i < blackbox::kMaxAccesses; ++i) {
        const blackbox::Access& a = before.accesses[i];
        index += a.count;
        if (a.write != 0 && a.port == blackbox::kMotorEnablePort) {
            lastWrite = index;
            enable = (a.value & blackbox::kMotorEnableBit) != 0;
        }
    }
    applying_ = true;
    controller_.hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, enable);
    applying_ = false;
    const std::vector<blackbox::Other>& others = box_.others;
    while (otherAt_ < others.size() && (others[otherAt_].cycle < before.begin ||
                                        (others[otherAt_].cycle == before.begin && others[otherAt_].after < lastWrite))) {
        const blackbox::Other& o = others[otherAt_++];
        if (o.port != blackbox::kMotorEnablePort) ApplyOther(o);
    }
    ApplyOthers(before.begin, UINT64_MAX);
}

// The box is read again cycle by cycle: one that no longer reads as it was
// checked ends the replay.
void BoxReplay::ReadEntry(std::size_t i) {
    entry_ = box_.cycles[i];
    if (const std::string changed = box_.Changed(); !changed.empty()) Cannot(changed);
}

void BoxReplay::Run(std::size_t first, std::size_t last) {
    // This process runs one thread: the facade's locks, there to keep other
    // threads out, take nothing, and the other threads' writes are applied
    // wherever the loop stands, inside a lock of its own or not.
    if (!platform::DeclareSoleThread()) Cannot("the replay's process has more than one thread");
    running_ = this;
    platform::InstallPortBus(this);
    platform::InstallCycleCounter(Clock);

    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        Cannot(std::string("socketpair: ") + std::strerror(errno));
    }
    Controller& assembled = controller_;
    assembled.Assemble();
    // The recorded run's law, made again from its text (a version 2 box's is
    // the standard one).
    const std::string lawText = box_.header.law[0] != '\0' ? box_.header.law : "standard";
    std::string lawError;
    static std::unique_ptr<BalanceLaw> law;
    law = MakeLaw(lawText, &lawError);
    if (law == nullptr) Cannot("the recorded law " + lawText + ": " + lawError);
    assembled.loop.law = law.get();
    assembled.loop.cyclesPerSec = box_.header.cyclesPerSec;
    assembled.loop.sampleRate = 1e9 / static_cast<double>(box_.header.periodNs);
    assembled.loop.checkEncoderRead = box_.header.version >= 4;
    assembled.vnet.ServeByLoop(link[0]);
    linkEnd_ = link[0];

    ReadEntry(first - 1);
    FlightRecorder::Restore(entry_.state, assembled.loop, state_);
    platform::SetEndHook(OnEnd);
    // A box without the other threads' accesses: the enable line's image
    // follows the operator's flag as each cycle took it.
    const bool withOthers = box_.header.othersSlots != 0;
    if (withOthers) TakeStateBefore(box_.cycles[first - 1]);

    shared_.firstTick = box_.cycles[first].tick;
    const Cycle& c = entry_;
    for (std::size_t i = first; i <= last; ++i) {
        ReadEntry(i);
        cycle_ = &entry_;
        if ((c.flags & (blackbox::kAccessesLost | blackbox::kClocksLost)) != 0) {
            Cannot(Format("the cycle at tick %" PRIu64 " made more accesses than its entry holds", c.tick));
        }
        // The operator's settings as the cycle took them.
        if (!withOthers) assembled.hw.SwitchMotor(c.motorOn != 0);
        assembled.hw.motorOn = c.motorOn;
        assembled.loop.cameraOn = c.camera;
        assembled.loop.outputOff = c.outputOff;
        assembled.loop.Kp = c.Kp;
        assembled.loop.Kd = c.Kd;
        assembled.loop.Ki = c.Ki;
        assembled.loop.iCmdInput = c.iCmdInput;
        OfferFrame(c, link[1]);
        accessAt_ = 0;
        repeatAt_ = 0;
        clockAt_ = 0;
        madeInCycle_ = 0;
        if (withOthers) ApplyOthers(c.begin, 0);
        inCycle_ = true;
        assembled.loop.Cycle(state_);
        inCycle_ = false;
        if (CrashEndsHere()) EndByTheCrash();
        if ((c.flags & blackbox::kPartial) != 0) {
            Diverge("end of the run", box_.header.endReport, "the cycle ran to its end");
        }
        CheckCycleEnd();
        ++shared_.cycles;
        shared_.lastTick = c.tick;
    }
    shared_.outcome = static_cast<int>(ReplayResult::Outcome::kIdentical);
}

double TickTime(const blackbox::Box& box, const Cycle& c) {
    return static_cast<double>(c.tick - 1) * static_cast<double>(box.header.periodNs) * 1e-9;
}

}  // namespace

ReplayResult Replay(const blackbox::Box& box, const ReplayRange& range, const std::string& allowedLibrary) {
    ReplayResult result;
    // A box is outside bytes: the library its law names runs only when the
    // one who replays it names the same file.
    if (const std::string law = box.header.law; law.rfind("lib=", 0) == 0) {
        std::string path = law.substr(4, law.find(',') - 4);
        char resolved[PATH_MAX];
        if (allowedLibrary.empty() || realpath(allowedLibrary.c_str(), resolved) == nullptr || path != resolved) {
            for (char& ch : path)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
            result.error = "the box's law is the library " + path +
                           ", whose code the replay would run: name it with --law-library to replay it";
            return result;
        }
    }
    // The first cycle replayed starts from the state the cycle before it
    // left: the box's first cycle only gives that state.
    std::size_t first = 1;
    while (first < box.cycles.size() && TickTime(box, box.cycles[first]) < range.from) ++first;
    // Where the other threads' ring has lost its oldest records, the replay
    // starts after the last cycle they may have fallen in.
    if (box.othersLost != 0) {
        const std::uint64_t held = box.others.empty() ? UINT64_MAX : box.others.front().cycle;
        while (first < box.cycles.size() && box.cycles[first - 1].begin <= held) ++first;
    }
    std::size_t end = first;
    while (end < box.cycles.size() && TickTime(box, box.cycles[end]) <= range.to) ++end;
    if (end == first) {
        result.error = box.cycles.size() < 2 ? "the box holds fewer than two cycles" : "no cycle in that range";
        return result;
    }
    if (const std::string changed = box.Changed(); !changed.empty()) {
        result.error = changed;
        return result;
    }

    ChildRun child(sizeof(Shared));
    if (child.Memory() == nullptr) {
        result.error = child.MapError();
        return result;
    }
    auto* shared = new (child.Memory()) Shared{};
    shared->outcome = static_cast<int>(ReplayResult::Outcome::kCannot);
    // What the controller prints on its way (a fatal stop's report) is
    // compared through the end hook, not shown. The replay's process has one
    // replay, which lives until the process ends (its exit may come from
    // inside a cycle).
    const ChildEnd ending = child.Run(ChildRun::Output::kDiscarded, [&] {
        static BoxReplay replay(box, *shared);
        replay.Run(first, end - 1);
    });
    if (!ending.Ran()) {
        result.error = ending.error;
        return result;
    }
    result.outcome = static_cast<ReplayResult::Outcome>(shared->outcome);
    result.cycles = shared->cycles;
    result.firstTick = shared->firstTick;
    result.lastTick = shared->lastTick;
    result.tick = shared->tick;
    result.field = shared->field;
    result.recorded = shared->recorded;
    result.replayed = shared->replayed;
    result.error = shared->error;
    if (ending.Signalled()) {
        // A crash, replayed: the recorded run crashed in that cycle too.
        const Cycle last = box.cycles[end - 1];
        const bool crashedThere = box.ended && box.header.endStatus < 0 &&
                                  box.header.endSignal == ending.Signal() && (last.flags & blackbox::kPartial) != 0 &&
                                  result.cycles == end - first - 1;
        if (crashedThere) {
            result.outcome = ReplayResult::Outcome::kIdentical;
            result.cycles += 1;
            result.lastTick = last.tick;
        } else {
            result.outcome = ReplayResult::Outcome::kCannot;
            result.error = ending.Why("replay");
        }
    } else if (result.outcome == ReplayResult::Outcome::kCannot && result.error.empty()) {
        result.error = ending.Why("replay");
    }
    return result;
}

std::string ReplayLine(const ReplayResult& r) {
    switch (r.outcome) {
        case ReplayResult::Outcome::kIdentical:
            return Format("identical: %" PRIu64 " cycles (ticks %" PRIu64 " to %" PRIu64 ")", r.cycles, r.firstTick,
                          r.lastTick);
        case ReplayResult::Outcome::kDiverged:
            // The recorded side comes from the box (a run's report): as the
            // box's other texts, it is shown escaped.
            return "first divergence at tick " + std::to_string(r.tick) + ": " + r.field + " recorded " +
                   blackbox::Printable(r.recorded) + ", replayed " + blackbox::Printable(r.replayed);
        case ReplayResult::Outcome::kCannot:
            break;
    }
    return "cannot replay: " + r.error;
}

}  // namespace lockstep
