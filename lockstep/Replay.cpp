#include "lockstep/Replay.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "Globals.h"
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

// The replay's process has one controller and one cycle at a time; the bus
// and the cycle counter reach them through these.
Shared* shared = nullptr;
const blackbox::Box* replayed = nullptr;
const Cycle* cycle = nullptr;  // the cycle being replayed
int linkEnd = -1;              // the loop's end of the vision link
bool inCycle = false;
std::uint32_t accessAt = 0;  // the run of accesses the next access belongs to
std::uint32_t repeatAt = 0;  // accesses of that run already made
std::uint32_t clockAt = 0;
Controller* controller = nullptr;
SampleLoopTask::LoopState* loopState = nullptr;
// The other threads' accesses, and the next one to apply; the loop's
// accesses made so far in the cycle, which place them.
std::size_t otherAt = 0;
std::uint64_t madeInCycle = 0;
// The replay is applying another thread's write to the facade: the bus
// takes its accesses without a word, as the recorded run's boards did.
bool applying = false;
bool crashApplied = false;
// The crash stop's gates: once the handler has shut a board's, none of the
// loop's writes of that board reaches the bus. The box holds the handler's
// own writes, not the moment it shut the gate before them.
bool enableShut = false;
bool analogShut = false;
std::size_t crashAt = 0;  // the next crash handler's access among the others, from otherAt on
std::size_t stopAt = 0;   // the next access of a stop (the analog board's, or a crash handler's), likewise
// The loop's write of MOTOR_CMD under way took the 0 V of a stop begun.
bool zeroUnderWay = false;

void Put(char* to, std::size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

std::string Format(const char* format, auto... values) {
    char text[192];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string AccessText(bool write, std::uint16_t port, std::uint8_t value) {
    return write ? Format("write of 0x%02x to port 0x%03x", value, port) : Format("read of port 0x%03x", port);
}

[[noreturn]] void Diverge(const std::string& field, const std::string& recorded, const std::string& replay) {
    shared->outcome = static_cast<int>(ReplayResult::Outcome::kDiverged);
    shared->tick = cycle != nullptr ? cycle->tick : 0;
    Put(shared->field, sizeof shared->field, field);
    Put(shared->recorded, sizeof shared->recorded, recorded);
    Put(shared->replayed, sizeof shared->replayed, replay);
    _exit(1);
}

// The next recorded access, which must be the one the cycle makes now.
const blackbox::Access& NextAccess(bool write, std::uint16_t port, std::uint8_t value) {
    std::uint64_t made = 0;  // accesses of the cycle before this one
    for (std::uint32_t i = 0; i < accessAt && i < cycle->accessCount; ++i) made += cycle->accesses[i].count;
    made += repeatAt;
    const std::string field = "port access " + std::to_string(made + 1);
    if (accessAt >= cycle->accessCount) Diverge(field, "none", AccessText(write, port, value));
    const blackbox::Access& a = cycle->accesses[accessAt];
    const bool same = (a.write != 0) == write && a.port == port && (!write || a.value == value);
    if (!same) Diverge(field, AccessText(a.write != 0, a.port, a.value), AccessText(write, port, value));
    if (++repeatAt >= a.count) {
        ++accessAt;
        repeatAt = 0;
    }
    ++madeInCycle;
    return a;
}

// The recorded run ended by a crash that interrupted the loop's thread in
// this cycle: the replay ends here by the same signal, as the run did.
bool CrashEndsHere() {
    return crashApplied && (cycle->flags & blackbox::kPartial) != 0 && replayed->ended &&
           replayed->header.endStatus < 0;
}

[[noreturn]] void EndByTheCrash() {
    const int signo = replayed->header.endSignal;
    signal(signo, SIG_DFL);
    raise(signo);
    Diverge("end of the run", "a crash on signal " + std::to_string(signo), "no end by that signal");
}

bool EnableGated(std::uint16_t port, bool write) { return write && port == blackbox::kMotorEnablePort; }
// The analog board's writers pass its gate with their register writes and
// the strobe's read.
bool AnalogGated(std::uint16_t port, bool write) {
    return port == blackbox::kAnalogOutBase ||
           (write && port > blackbox::kAnalogOutBase && port <= blackbox::kAnalogOutChannel);
}

// An access of the loop that the shut gate of its board kept off the bus.
// The handler shuts a gate before its own write there, and the loop may
// meet the gate shut in between: an access of the loop to that board that
// the cycle's entry does not have, with the crash handler's accesses still
// to come within the next two cycles (it waits at most 2 ms for the loop's
// write under way), is the first the gate kept off.
bool KeptOffByTheGate(bool write, std::uint16_t port) {
    const bool enable = EnableGated(port, write);
    const bool analog = AnalogGated(port, write);
    if ((enable && enableShut) || (analog && analogShut)) return true;
    if (!(enable || analog)) return false;
    const std::vector<blackbox::Other>& others = replayed->others;
    crashAt = std::max(crashAt, otherAt);
    while (crashAt < others.size() && (others[crashAt].flags & blackbox::kOtherCrash) == 0) ++crashAt;
    if (crashAt >= others.size() || others[crashAt].cycle > cycle->begin + 2) return false;
    // A write of that board the entry holds next is this one, whatever its
    // value (the stop's flag may have changed it).
    if (accessAt < cycle->accessCount) {
        const blackbox::Access& a = cycle->accesses[accessAt];
        if ((a.write != 0) == write && a.port == port) return false;
    }
    (enable ? enableShut : analogShut) = true;
    return true;
}

// A stop sets the facade's flag before its first write, and the loop may
// meet the flag in between: its write of the enable line then has the
// enable low, its write of MOTOR_CMD 0 V. A write of the loop that the
// entry holds so, where the replayed loop did not, with a stop's accesses
// still to come within the next two cycles, is the first that met the
// flag, and counts as the one recorded. Returns the value the loop's write
// takes.
std::uint8_t MetTheStopsFlag(std::uint16_t port, std::uint8_t value) {
    IoHardware& hw = controller->hw;
    if (zeroUnderWay && port == blackbox::kAnalogOutCodeHigh) {
        zeroUnderWay = false;
        return static_cast<std::uint8_t>(blackbox::kZeroVoltsCode >> 8);
    }
    if (hw.MotorStopBegun() || accessAt >= cycle->accessCount) return value;
    const blackbox::Access& a = cycle->accesses[accessAt];
    if (a.write == 0 || a.port != port || a.value == value) return value;
    const bool enableLow = port == blackbox::kMotorEnablePort && a.value == (value & ~blackbox::kMotorEnableBit);
    const bool zero = port == blackbox::kAnalogOutCodeLow && a.value == (blackbox::kZeroVoltsCode & 0xFF);
    if (!enableLow && !zero) return value;
    const std::vector<blackbox::Other>& others = replayed->others;
    stopAt = std::max(stopAt, otherAt);
    while (stopAt < others.size() && (others[stopAt].flags & blackbox::kOtherCrash) == 0 &&
           !((others[stopAt].flags & blackbox::kOtherWrite) != 0 && others[stopAt].port >= blackbox::kAnalogOutBase &&
             others[stopAt].port <= blackbox::kAnalogOutChannel))
        ++stopAt;
    if (stopAt >= others.size() || others[stopAt].cycle > cycle->begin + 2) return value;
    // The flag alone: the stop's own writes (0 V into the analog board's
    // values among them) come at their records. A write of the enable that
    // met it leaves the line's image low; one of MOTOR_CMD stored 0 V as its
    // value, as the stop does.
    applying = true;
    if (zero) {
        hw.StopMotor();
    } else {
        hw.SetDigitalOutBit(IoHardware::MOTOR_ENABLE, 0);
    }
    applying = false;
    hw.motorOn = cycle->motorOn;
    zeroUnderWay = zero;
    return a.value;
}

// Another thread's write, taken into the facade as it changed what the loop
// then saw: the enable line's image (the console's switch), a stop begun
// (the analog board is written by the stops alone once the loop runs, and by
// the crash handler), the crash stop's gates. Reads and the other boards'
// writes leave the loop's state alone. The operator's flag stays the one the
// cycle took.
void ApplyOther(const blackbox::Other& o) {
    IoHardware& hw = controller->hw;
    applying = true;
    if ((o.flags & blackbox::kOtherCrash) != 0) {
        if (!hw.MotorStopBegun()) hw.StopMotor();
        crashApplied = true;
        if (EnableGated(o.port, (o.flags & blackbox::kOtherWrite) != 0)) enableShut = true;
        if (AnalogGated(o.port, (o.flags & blackbox::kOtherWrite) != 0)) analogShut = true;
    } else if ((o.flags & blackbox::kOtherWrite) != 0) {
        if (o.port == blackbox::kMotorEnablePort) {
            hw.SetDigitalOutBit(IoHardware::MOTOR_ENABLE, (o.value & blackbox::kMotorEnableBit) != 0 ? 1 : 0);
        } else if (o.port >= blackbox::kAnalogOutBase && o.port <= blackbox::kAnalogOutChannel &&
                   !hw.MotorStopBegun()) {
            hw.StopMotor();
        }
    }
    applying = false;
    if (cycle != nullptr) hw.motorOn = cycle->motorOn;
}

// Every other thread's access up to the loop's `made`-th of cycle `seq`.
void ApplyOthers(std::uint64_t seq, std::uint64_t made) {
    const std::vector<blackbox::Other>& others = replayed->others;
    while (otherAt < others.size() &&
           (others[otherAt].cycle < seq || (others[otherAt].cycle == seq && others[otherAt].after <= made))) {
        ApplyOther(others[otherAt++]);
    }
}

// Answers the cycle's reads from the recording and checks its writes;
// outside a cycle (setting up the boards, the operator's enable between
// cycles) it takes every access and answers 0.
class ReplayBus : public platform::PortBus {
public:
    std::uint8_t in8(std::uint16_t port) override {
        if (!inCycle || applying) return 0;
        if (CrashEndsHere() && accessAt >= cycle->accessCount) EndByTheCrash();
        if (KeptOffByTheGate(false, port)) return 0;
        const std::uint8_t value = NextAccess(false, port, 0).value;
        ApplyOthers(cycle->begin, madeInCycle);
        return value;
    }
    void out8(std::uint16_t port, std::uint8_t value) override {
        if (!inCycle || applying) return;
        if (CrashEndsHere() && accessAt >= cycle->accessCount) EndByTheCrash();
        if (KeptOffByTheGate(true, port)) return;
        NextAccess(true, port, MetTheStopsFlag(port, value));
        ApplyOthers(cycle->begin, madeInCycle);
    }
};

std::uint64_t ReplayClock() {
    if (!inCycle) return 0;
    if (CrashEndsHere() && clockAt >= cycle->clockCount) EndByTheCrash();
    if (clockAt >= cycle->clockCount) Diverge("clock reading " + std::to_string(clockAt + 1), "none", "one more");
    return cycle->clocks[clockAt++];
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

// Everything the recorded cycle did must have been done, and the state it
// left must be the recorded one, bit for bit.
void CheckCycleEnd() {
    if (accessAt < cycle->accessCount) {
        const blackbox::Access& a = cycle->accesses[accessAt];
        Diverge("port accesses", AccessText(a.write != 0, a.port, a.value) + " and on", "the cycle made no more");
    }
    if (clockAt < cycle->clockCount) {
        Diverge("clock readings", std::to_string(cycle->clockCount), std::to_string(clockAt));
    }
    // The frame the recorded cycle received must have been taken by this
    // one: bytes left over would pile up in the link, cycle after cycle.
    if (int unread = 0; linkEnd >= 0 && ioctl(linkEnd, FIONREAD, &unread) == 0 && unread > 0) {
        Diverge("vision frame", "received", std::to_string(unread) + " bytes left unread");
    }
    // The loop writes the frame's doubles only in the cycles that receive
    // one; while the camera is off the link's own task stores the frames it
    // takes there, between cycles. Those are the recording's to give.
    if ((cycle->flags & blackbox::kFrame) == 0) {
        vnum[0] = cycle->state.vnum0;
        vnum[1] = cycle->state.vnum1;
        vnum[2] = cycle->state.vnum2;
    }
    blackbox::State now{};
    FlightRecorder::Capture(controller->loop, *loopState, &now);
    for (const blackbox::StateField& f : blackbox::kStateFields) {
        if (std::memcmp(reinterpret_cast<const char*>(&now) + f.offset,
                        reinterpret_cast<const char*>(&cycle->state) + f.offset, 8) != 0) {
            Diverge(f.name, FieldValue(cycle->state, f), FieldValue(now, f));
        }
    }
}

// The replayed controller ended the run (a fatal stop): it must be the
// recorded cycle that ended it, with the same report.
void OnReplayEnd(int status, int /*signo*/, const char* report) {
    inCycle = false;
    const std::string ending = report[0] != '\0' ? std::string(report) : "exit status " + std::to_string(status);
    if ((cycle->flags & blackbox::kPartial) == 0) Diverge("end of the run", "the cycle ran to its end", ending);
    CheckCycleEnd();
    const std::string recordedReport = replayed->header.endReport;
    if (replayed->ended && ending != recordedReport && !recordedReport.empty()) {
        Diverge("end of the run", recordedReport, ending);
    }
    ++shared->cycles;
    shared->lastTick = cycle->tick;
    shared->outcome = static_cast<int>(ReplayResult::Outcome::kIdentical);
    _exit(0);
}

// The frame the link receives in this cycle, as it was received: the
// recorded first bytes and as many more (ignored by the link) as the receive
// took; nothing for a receive that timed out, the end of the connection for
// one that met it.
void OfferFrame(const Cycle& c, int peer) {
    if ((c.flags & blackbox::kFrame) == 0) return;
    if (c.recvResult > 0) {
        unsigned char bytes[VisionNet::kRecvBytes] = {};
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(c.recvResult), sizeof bytes);
        std::memcpy(bytes, c.frame, std::min<std::size_t>(n, sizeof c.frame));
        // Never waits: the link holds at most this one frame (the cycle
        // before took its own), and a link the recording ended takes none.
        const ssize_t sent = send(peer, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(n)) {
            Put(shared->error, sizeof shared->error,
                std::string("the replay's link cannot take the recorded frame: ") +
                    (sent < 0 ? std::strerror(errno) : "it is full"));
            _exit(2);
        }
    } else if (c.recvResult == 0) {
        shutdown(peer, SHUT_WR);
    } else if (c.recvResult != VisionNet::RECV_TIMEOUT) {
        controller->vnet.clientSocket = -1;  // a failed receive
    }
}

// The enable line's image and a stop begun, as they stood when cycle
// `before` ended: its last write of the line, then the other threads'
// writes after it.
void TakeStateBefore(const Cycle& before) {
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
    applying = true;
    controller->hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, enable);
    applying = false;
    const std::vector<blackbox::Other>& others = replayed->others;
    while (otherAt < others.size() && (others[otherAt].cycle < before.begin ||
                                       (others[otherAt].cycle == before.begin && others[otherAt].after < lastWrite))) {
        const blackbox::Other& o = others[otherAt++];
        if (o.port != blackbox::kMotorEnablePort) ApplyOther(o);
    }
    ApplyOthers(before.begin, UINT64_MAX);
}

void RunReplay(const blackbox::Box& box, std::size_t first, std::size_t last) {
    replayed = &box;
    // This process runs one thread: the facade's locks, there to keep other
    // threads out, take nothing, and the other threads' writes are applied
    // wherever the loop stands, inside a lock of its own or not.
    if (!platform::DeclareSoleThread()) {
        Put(shared->error, sizeof shared->error, "the replay's process has more than one thread");
        _exit(2);
    }
    static ReplayBus bus;
    platform::InstallPortBus(&bus);
    platform::InstallCycleCounter(ReplayClock);

    int link[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        Put(shared->error, sizeof shared->error, std::string("socketpair: ") + std::strerror(errno));
        _exit(2);
    }
    static Controller assembled;
    controller = &assembled;
    assembled.Assemble();
    assembled.loop.cyclesPerSec = box.header.cyclesPerSec;
    assembled.loop.sampleRate = 1e9 / static_cast<double>(box.header.periodNs);
    assembled.vnet.clientSocket = link[0];
    linkEnd = link[0];
    assembled.vnet.connected = true;
    // The link's own task does not run here: a receive that meets the end of
    // the connection finds its trigger for the task outstanding already.
    assembled.vnet.pendingTrigger = 1;

    static SampleLoopTask::LoopState s;
    loopState = &s;
    // The box is read again cycle by cycle: one that no longer reads as it
    // was checked ends the replay.
    static Cycle c;
    const auto next = [&](std::size_t i) {
        c = box.cycles[i];
        if (const std::string changed = box.Changed(); !changed.empty()) {
            Put(shared->error, sizeof shared->error, changed);
            _exit(2);
        }
    };
    next(first - 1);
    FlightRecorder::Restore(c.state, assembled.loop, s);
    platform::SetEndHook(OnReplayEnd);
    // A box without the other threads' accesses: the enable line's image
    // follows the operator's flag as each cycle took it.
    const bool withOthers = box.header.othersSlots != 0;
    if (withOthers) TakeStateBefore(box.cycles[first - 1]);

    shared->firstTick = box.cycles[first].tick;
    for (std::size_t i = first; i <= last; ++i) {
        next(i);
        cycle = &c;
        if ((c.flags & (blackbox::kAccessesLost | blackbox::kClocksLost)) != 0) {
            Put(shared->error, sizeof shared->error,
                Format("the cycle at tick %" PRIu64 " made more accesses than its entry holds", c.tick));
            _exit(2);
        }
        // The operator's settings as the cycle took them.
        if (!withOthers) assembled.hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, c.motorOn);
        assembled.hw.motorOn = c.motorOn;
        assembled.loop.cameraOn = c.camera;
        assembled.loop.outputOff = c.outputOff;
        assembled.loop.Kp = c.Kp;
        assembled.loop.Kd = c.Kd;
        assembled.loop.Ki = c.Ki;
        assembled.loop.iCmdInput = c.iCmdInput;
        OfferFrame(c, link[1]);
        accessAt = 0;
        repeatAt = 0;
        clockAt = 0;
        madeInCycle = 0;
        if (withOthers) ApplyOthers(c.begin, 0);
        inCycle = true;
        assembled.loop.Cycle(s);
        inCycle = false;
        if (CrashEndsHere()) EndByTheCrash();
        if ((c.flags & blackbox::kPartial) != 0) {
            Diverge("end of the run", replayed->header.endReport, "the cycle ran to its end");
        }
        CheckCycleEnd();
        ++shared->cycles;
        shared->lastTick = c.tick;
    }
    shared->outcome = static_cast<int>(ReplayResult::Outcome::kIdentical);
}

double TickTime(const blackbox::Box& box, const Cycle& c) {
    return static_cast<double>(c.tick - 1) * static_cast<double>(box.header.periodNs) * 1e-9;
}

}  // namespace

ReplayResult Replay(const blackbox::Box& box, const ReplayRange& range) {
    ReplayResult result;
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
    shared = new (child.Memory()) Shared{};
    shared->outcome = static_cast<int>(ReplayResult::Outcome::kCannot);
    // What the controller prints on its way (a fatal stop's report) is
    // compared through the end hook, not shown.
    const ChildEnd ending = child.Run(ChildRun::Output::kDiscarded, [&] { RunReplay(box, first, end - 1); });
    if (!ending.Ran()) {
        result.error = ending.error;
        shared = nullptr;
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
    shared = nullptr;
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
