#include "lockstep/Replay.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Globals.h"
#include "control/Controller.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PortBus.h"
#include "framework/platform/ProcessEnd.h"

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
    return a;
}

// Answers the cycle's reads from the recording and checks its writes;
// outside a cycle (setting up the boards, the operator's enable between
// cycles) it takes every access and answers 0.
class ReplayBus : public platform::PortBus {
public:
    std::uint8_t in8(std::uint16_t port) override {
        if (!inCycle) return 0;
        return NextAccess(false, port, 0).value;
    }
    void out8(std::uint16_t port, std::uint8_t value) override {
        if (inCycle) NextAccess(true, port, value);
    }
};

std::uint64_t ReplayClock() {
    if (!inCycle) return 0;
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

void RunReplay(const blackbox::Box& box, std::size_t first, std::size_t last) {
    replayed = &box;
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

    shared->firstTick = box.cycles[first].tick;
    for (std::size_t i = first; i <= last; ++i) {
        next(i);
        cycle = &c;
        if ((c.flags & (blackbox::kAccessesLost | blackbox::kClocksLost)) != 0) {
            Put(shared->error, sizeof shared->error,
                Format("the cycle at tick %" PRIu64 " made more accesses than its entry holds", c.tick));
            _exit(2);
        }
        // The operator's settings as the cycle took them; the enable line's
        // image follows the console's flag, as the console sets both.
        assembled.hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, c.motorOn);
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
        inCycle = true;
        assembled.loop.Cycle(s);
        inCycle = false;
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

    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        result.error = std::string("mmap: ") + std::strerror(errno);
        return result;
    }
    shared = new (memory) Shared{};
    shared->outcome = static_cast<int>(ReplayResult::Outcome::kCannot);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // What the controller prints on its way (a fatal stop's report) is
        // compared through the end hook, not shown.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(2);
        RunReplay(box, first, end - 1);
        _exit(0);
    }
    if (child < 0) {
        result.error = std::string("fork: ") + std::strerror(errno);
        munmap(memory, sizeof(Shared));
        return result;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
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
    if (WIFSIGNALED(status)) {
        // A crash, replayed: the recorded run crashed in that cycle too.
        const Cycle last = box.cycles[end - 1];
        const bool crashedThere = box.ended && box.header.endStatus < 0 &&
                                  box.header.endSignal == WTERMSIG(status) && (last.flags & blackbox::kPartial) != 0 &&
                                  result.cycles == end - first - 1;
        if (crashedThere) {
            result.outcome = ReplayResult::Outcome::kIdentical;
            result.cycles += 1;
            result.lastTick = last.tick;
        } else {
            result.outcome = ReplayResult::Outcome::kCannot;
            result.error = "the replay's process died of signal " + std::to_string(WTERMSIG(status));
        }
    } else if (result.outcome == ReplayResult::Outcome::kCannot && result.error.empty()) {
        result.error = "the replay's process ended with status " + std::to_string(WEXITSTATUS(status));
    }
    munmap(memory, sizeof(Shared));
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
