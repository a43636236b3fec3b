#include "control/FlightRecorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "blackbox/BoxRing.h"
#include "blackbox/FileIo.h"
#include "framework/platform/AccessTap.h"
#include "framework/platform/Kernel.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"
#include "io/IoHardware.h"

extern const char* const kBuildRevision;  // generated at build time
extern char** environ;

namespace {

using blackbox::Cycle;

// The armed recorder, and the entry the calling thread is filling: only the
// loop's thread has one, and only inside a cycle, so the cycle holds the
// loop's accesses and nobody else's; every other access goes to the ring of
// the other threads.
std::atomic<FlightRecorder*> armed{nullptr};
thread_local Cycle* current = nullptr;

// Where the loop stands among its accesses: the cycle begun last (its
// sequence number above kPositionBits) and the accesses it has made in it.
// The loop stores it after each access; another thread reads it when it
// makes one, inside the same board lock where the two meet, so that the
// order the record gives is the order the board saw.
constexpr int kPositionBits = 24;
constexpr std::uint64_t kMadeMask = (std::uint64_t{1} << kPositionBits) - 1;
std::atomic<std::uint64_t> loopPosition{0};
thread_local std::uint64_t positionBase = 0;  // the loop's: this cycle's number, shifted
thread_local std::uint64_t made = 0;          // the loop's: accesses made in this cycle

// The calling thread's id and name, asked once per thread (by a crash
// handler too: both are system calls that are async-signal-safe, and the
// thread-locals have no initialiser to run).
thread_local std::int32_t threadId = 0;
thread_local char threadName[16];

void NoteLoopAccess() {
    if (made < kMadeMask) ++made;
    loopPosition.store(positionBase | made, std::memory_order_relaxed);
}

void Append(Cycle* c, std::uint16_t port, std::uint8_t value, std::uint8_t write) {
    NoteLoopAccess();
    const std::uint32_t n = c->accessCount;
    if (n > 0) {
        blackbox::Access& last = c->accesses[n - 1];
        if (last.port == port && last.value == value && last.write == write) {
            ++last.count;
            return;
        }
    }
    if (n >= blackbox::kMaxAccesses) {
        c->flags |= blackbox::kAccessesLost;
        return;
    }
    c->accesses[n] = {port, value, write, 1};
    c->accessCount = n + 1;
}

void ToOthers(std::uint16_t port, std::uint8_t value, std::uint8_t flags) {
    if (FlightRecorder* self = armed.load(std::memory_order_acquire); self != nullptr)
        self->RecordOther(port, value, flags);
}

void TapIn8(std::uint16_t port, std::uint8_t value) {
    if (Cycle* c = current; c != nullptr) {
        Append(c, port, value, 0);
    } else {
        ToOthers(port, value, 0);
    }
}

void TapOut8(std::uint16_t port, std::uint8_t value) {
    if (Cycle* c = current; c != nullptr) {
        Append(c, port, value, 1);
    } else {
        ToOthers(port, value, blackbox::kOtherWrite);
    }
}

// The crash handler's accesses go to the other threads' ring also when it
// runs on the loop's thread inside a cycle: the replay tells them apart from
// the loop's own there.
void TapCrashOut8(std::uint16_t port, std::uint8_t value) {
    ToOthers(port, value, blackbox::kOtherWrite | blackbox::kOtherCrash);
}

void TapCrashIn8(std::uint16_t port) { ToOthers(port, 0, blackbox::kOtherCrash); }

void TapClock(std::uint64_t cycles) {
    Cycle* c = current;
    if (c == nullptr) return;
    if (c->clockCount >= blackbox::kMaxClocks) {
        c->flags |= blackbox::kClocksLost;
        return;
    }
    c->clocks[c->clockCount++] = cycles;
}

constexpr platform::AccessTap kTap{TapIn8, TapOut8, TapClock, TapCrashOut8, TapCrashIn8};

// Entries of the other threads' ring: some seconds of a console's busiest
// typing (a burst of m, every a) and every stop, in 896 KiB.
constexpr std::uint32_t kOthersSlots = 16384;

// Keeps the compiler from moving the entry's stores past the sequence
// numbers that declare it whole. One thread writes an entry; what matters is
// the order in memory at the moment the process dies, which for a single
// thread is program order.
void Fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

void Copy(char* to, std::size_t size, const char* from) {
    std::size_t n = 0;
    while (n + 1 < size && from[n] != '\0') {
        to[n] = from[n];
        ++n;
    }
    to[n] = '\0';
}

// Kernel release and version, and its preemption model as the kernel
// reports it.
void DescribeKernel(char* text, std::size_t size) {
    utsname u{};
    if (uname(&u) != 0) {
        Copy(text, size, "unknown");
        return;
    }
    const platform::KernelPreemption preemption = platform::ReadKernelPreemption();
    std::snprintf(text, size, "%.30s %.50s %.80s %.20s; preemption %s%s", u.sysname, u.release, u.version,
                  u.machine, platform::PreemptionName(preemption.model),
                  preemption.needsPrivilege ? " (its mode is readable by root only)" : "");
}

// Cycles written to the box's file in one write.
constexpr std::size_t kCopyRun = 64;

// A copy of ring memory that the loop may be storing into meanwhile: word by
// word, in rising addresses, so that an entry's `begin` is read before its
// body and its `end` after it; the copier checks what it read. Left out of
// ThreadSanitizer's view, which would take the check for a race.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
void ReadRacing(void* to, const void* from, std::size_t bytes) {
    static_assert(sizeof(Cycle) % 8 == 0 && sizeof(blackbox::Header) % 8 == 0);
    auto* out = static_cast<std::uint64_t*>(to);
    const auto* in = static_cast<const volatile std::uint64_t*>(from);
    for (std::size_t i = 0; i < bytes / 8; ++i) out[i] = in[i];
}

}  // namespace

// The loop's state, field by field, as the box names it.
#define HALVIK_LOOP_STATE(X)                                                                                      \
    X(aCmd, loop.aCmd) X(genMomentum, loop.genMomentum) X(pos, loop.pos) X(phi, loop.phi) X(phiDot, s.phiDot)    \
    X(handAngle, loop.handAngle) X(handVel, loop.handVel) X(vCmd, loop.vCmd) X(pCmd, loop.pCmd) X(vel, loop.vel)  \
    X(iCmd, loop.iCmd) X(motorVolts, loop.motorVolts) X(rollRate, loop.rollRate) X(objX, loop.objX)              \
    X(marker0X, loop.marker0X) X(marker1X, loop.marker1X) X(posCounts, loop.posCounts) X(period, loop.period)     \
    X(prevHandAngle, loop.prevHandAngle) X(prevHandVel, loop.prevHandVel) X(prevPhi, s.prevPhi)                  \
    X(prevPhiDot, s.prevPhiDot) X(feedforwardVal, s.feedforwardVal) X(prevPos, s.prevPos)                        \
    X(prevPCmd, s.prevPCmd) X(prevVCmd, s.prevVCmd) X(encPeriod, s.encPeriod) X(prevCyclePos, s.prevCyclePos)     \
    X(encoderRate, s.encoderRate)                                                                                 \
    X(frameLevel, s.frameLevel) X(pollCount, s.pollCount) X(cnt, s.cnt) X(posRead, s.posRead)                    \
    X(cycleStamp, loop.cycleStamp) X(prevCycleStamp, loop.prevCycleStamp) X(prevEncStamp, s.prevEncStamp)

#define HALVIK_VNUM_STATE(X) X(vnum0, vnum[0]) X(vnum1, vnum[1]) X(vnum2, vnum[2])

void FlightRecorder::Capture(const SampleLoopTask& loop, const SampleLoopTask::LoopState& s, blackbox::State* state,
                             bool withVnum) {
#define HALVIK_CAPTURE(name, field) state->name = static_cast<decltype(state->name)>(field);
    HALVIK_LOOP_STATE(HALVIK_CAPTURE)
    if (withVnum) {
        HALVIK_VNUM_STATE(HALVIK_CAPTURE)
    }
#undef HALVIK_CAPTURE
}

void FlightRecorder::Restore(const blackbox::State& state, SampleLoopTask& loop, SampleLoopTask::LoopState& s) {
#define HALVIK_RESTORE(name, field) field = static_cast<std::remove_reference_t<decltype(field)>>(state.name);
    HALVIK_LOOP_STATE(HALVIK_RESTORE)
    HALVIK_VNUM_STATE(HALVIK_RESTORE)
#undef HALVIK_RESTORE
    num[0] = loop.aCmd;
    num[1] = loop.genMomentum;
    num[2] = loop.pos;
    num[3] = loop.phi;
}

FlightRecorder::~FlightRecorder() {
    Disarm();
    Close();
}

void FlightRecorder::Close() {
    StopCopier();
    if (mapping_ != nullptr && !finished_.load() && CopyRing(true)) unlink(ringPath_.c_str());
    if (mapping_ != nullptr) munmap(mapping_, bytes_);
    mapping_ = nullptr;
    header_ = nullptr;
    slots_ = nullptr;
    others_ = nullptr;
    file_.Release();
}

bool FlightRecorder::Open(const std::string& path, double seconds, double rate, const std::string& settings,
                          std::string* error, bool copier) {
    const double slots = std::ceil(seconds * rate);
    if (!(slots >= 1.0 && slots <= 3600.0 * 800.0)) {
        *error = "cannot keep " + std::to_string(seconds) + " s";
        return false;
    }
    Close();
    slotCount_ = static_cast<std::uint64_t>(slots);
    bytes_ = blackbox::FileBytes(slotCount_, kOthersSlots);
    if (!file_.Claim(path, bytes_, error)) return false;

    // The ring, named after the new box: a stray of that name whose run is
    // dead goes first.
    blackbox::RemoveLeftRing(file_.Identity());
    ringPath_ = blackbox::RingPath(file_.Identity());
    const auto fail = [&](const char* what, int err) {
        *error = std::string(what) + " " + ringPath_ + " for " + path + ": " + std::strerror(err);
        if (mapping_ != nullptr) munmap(mapping_, bytes_);
        mapping_ = nullptr;
        header_ = nullptr;
        slots_ = nullptr;
        others_ = nullptr;
        unlink(ringPath_.c_str());
        file_.Release();
        return false;
    };
    const int fd = open(ringPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        *error = "cannot make the ring " + ringPath_ + " for " + path + ": " + std::strerror(err);
        file_.Release();
        return false;
    }
    // The memory is taken now: a store into a hole of a full memory file
    // system would end the loop with SIGBUS.
    if (const int rc = posix_fallocate(fd, 0, static_cast<off_t>(bytes_)); rc != 0) {
        close(fd);
        return fail("cannot reserve the memory of the ring", rc);
    }
    void* mapping = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapError = errno;
    close(fd);
    if (mapping == MAP_FAILED) return fail("cannot map the ring", mapError);
    mapping_ = mapping;
    // Without CAP_IPC_LOCK the pages stay pageable, as the rest of the
    // program's do (ThreadCtl's mlockall); written now, they are in memory
    // and writable before the loop's first store, and stay so: nothing
    // writes a memory file system's pages back.
    mlock(mapping, bytes_);
    std::memset(mapping, 0, bytes_);
    header_ = static_cast<blackbox::Header*>(mapping);
    slots_ = reinterpret_cast<Cycle*>(static_cast<char*>(mapping) + blackbox::kHeaderBytes);
    others_ = reinterpret_cast<blackbox::Other*>(static_cast<char*>(mapping) + blackbox::FileBytes(slotCount_));
    othersSlots_ = kOthersSlots;

    blackbox::Header& h = *header_;
    std::memcpy(h.magic, blackbox::kMagic, sizeof h.magic);
    h.version = blackbox::kVersion;
    h.headerBytes = sizeof(blackbox::Header);
    h.cycleBytes = sizeof(Cycle);
    h.slots = static_cast<std::uint32_t>(slotCount_);
    h.othersOffset = blackbox::FileBytes(slotCount_);
    h.othersSlots = kOthersSlots;
    h.otherBytes = sizeof(blackbox::Other);
    h.periodNs = static_cast<std::uint64_t>(std::llround(1e9 / rate));
    h.cyclesPerSec = platform::CyclesPerSec();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    h.startUnixNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    std::strftime(h.startTime, sizeof h.startTime, "%Y-%m-%dT%H:%M:%SZ", &utc);
    h.pid = static_cast<std::int32_t>(getpid());
    Copy(h.revision, sizeof h.revision, kBuildRevision);
    DescribeKernel(h.kernel, sizeof h.kernel);
    Copy(h.scheduling, sizeof h.scheduling, "not yet started");
    std::string text = settings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HALVIK_", 7) == 0) text += std::string("; ") + *e;
    }
    Copy(h.settings, sizeof h.settings, text.c_str());
    Copy(h.ring, sizeof h.ring, blackbox::RingName(file_.Identity()).c_str());
    h.headerChecksum = blackbox::HeaderChecksum(h);

    // The file names its ring before it takes the box's name.
    if (!blackbox::WriteAllAt(file_.fd(), header_, sizeof *header_, 0)) return fail("cannot write the header of", errno);
    if (!file_.Commit(error)) {
        const std::string reason = *error;
        fail("", 0);
        *error = reason;
        return false;
    }
    path_ = path;
    sequence_.store(0, std::memory_order_relaxed);
    copied_ = 0;
    copyFailed_ = false;
    finished_.store(false);
    buffer_.resize(kCopyRun);
    othersBuffer_.resize(othersSlots_);
    if (copier) {
        stopping_ = false;
        copierPid_ = getpid();
        copier_ = std::make_unique<std::thread>([this] {
            platform::UseSignalStack();
            platform::pthread_setname_np(platform::pthread_self(), "box copy");
            // Below every thread of the program: it only keeps the file a
            // second behind the ring.
            sched_param normal{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
            std::unique_lock lock(stopMutex_);
            while (!stopSignal_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
                lock.unlock();
                Flush();
                lock.lock();
            }
        });
    }
    return true;
}

void FlightRecorder::StopCopier() {
    if (copier_ == nullptr) return;
    if (getpid() != copierPid_) {
        // A forked process: the copier stayed in its parent.
        (void)copier_.release();
        return;
    }
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    copier_->join();
    copier_.reset();
}

bool FlightRecorder::Flush() { return CopyRing(false); }

// The cycles from the oldest the file lacks to the newest begun, each read
// from the ring and checked whole before it is written: an entry the loop
// is filling, or overwrote while it was read (the copier a lap behind), goes
// in as an empty slot. A lap behind, the next round copies the whole ring,
// so that the file holds consecutive cycles again. `last`: the end's copy,
// after which the copier copies no more.
bool FlightRecorder::CopyRing(bool last) {
    if (mapping_ == nullptr) return false;
    std::unique_lock<std::mutex> lock(copyMutex_, std::defer_lock);
    if (getpid() == copierPid_) lock.lock();
    if (finished_.load()) return true;
    const std::uint64_t slots = slotCount_;
    const std::uint64_t newest = sequence_.load(std::memory_order_acquire);
    std::uint64_t from = copied_ + 1;
    if (newest > slots && from <= newest - slots) from = newest - slots + 1;
    bool ok = true;
    bool lapped = false;
    std::uint64_t wholeUpTo = copied_;
    std::size_t run = 0;
    std::uint64_t runSlot = 0;
    const auto flushRun = [&] {
        if (run == 0) return;
        const off_t at = static_cast<off_t>(blackbox::kHeaderBytes + runSlot * blackbox::kCycleBytes);
        ok = blackbox::WriteAllAt(file_.fd(), buffer_.data(), run * sizeof(Cycle), at) && ok;
        run = 0;
    };
    for (std::uint64_t seq = from; seq <= newest; ++seq) {
        const std::uint64_t slot = (seq - 1) % slots;
        if (run == buffer_.size() || (run > 0 && slot != runSlot + run)) flushRun();
        if (run == 0) runSlot = slot;
        Cycle& c = buffer_[run++];
        ReadRacing(&c, &slots_[slot], sizeof c);
        // The entry's words are read before the sequence number is read
        // again. ThreadSanitizer refuses fences: its build keeps the acquire
        // load alone (the copy is outside its view anyway).
#if !defined(__SANITIZE_THREAD__)
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
        const std::uint64_t now = sequence_.load(std::memory_order_acquire);
        if (c.begin == seq && c.end == seq && now < seq + slots) {
            if (wholeUpTo + 1 == seq || seq == from) wholeUpTo = seq;
        } else {
            lapped = lapped || now >= seq + slots;
            std::memset(&c, 0, sizeof c);
        }
    }
    flushRun();
    // The other threads' ring whole: under a megabyte, and its records are
    // numbered rather than tied to the cycles. A record being written as it
    // is read goes in with its marks apart, and the reader leaves it out.
    if (others_ != nullptr) {
        ReadRacing(othersBuffer_.data(), others_, othersBuffer_.size() * sizeof(blackbox::Other));
        ok = blackbox::WriteAllAt(file_.fd(), othersBuffer_.data(), othersBuffer_.size() * sizeof(blackbox::Other),
                      static_cast<off_t>(blackbox::FileBytes(slots))) &&
             ok;
    }
    blackbox::Header h;
    ReadRacing(&h, header_, sizeof h);
    ok = ok && blackbox::WriteAllAt(file_.fd(), &h, sizeof h, 0) && fdatasync(file_.fd()) == 0;
    copied_ = lapped ? 0 : wholeUpTo;
    if (!ok && !copyFailed_) {
        copyFailed_ = true;
        std::fprintf(stderr, "halvik: cannot copy the flight recorder's ring %s to %s: %s\n", ringPath_.c_str(),
                     path_.c_str(), std::strerror(errno));
    }
    if (last && ok) finished_.store(true);
    return ok;
}

void FlightRecorder::NoteLoop(const SampleLoopTask& loop) {
    if (header_ == nullptr) return;
    char body[96];
    char control[96];
    platform::DescribeThread(loop.timerThreadId, body, sizeof body);
    platform::DescribeThread(loop.timerControlThreadId, control, sizeof control);
    std::snprintf(header_->scheduling, sizeof header_->scheduling, "loop %s; tick release %s%s", body, control,
                  platform::RealtimeFallbackUsed() ? "; real-time scheduling refused by the kernel" : "");
    std::int64_t first = 0;
    std::int64_t interval = 0;
    if (loop.timer >= 0 && platform::TimerSchedule(loop.timer, &first, &interval)) {
        header_->scheduleFirstNs = first;
        header_->scheduleIntervalNs = interval;
    }
    header_->headerChecksum = blackbox::HeaderChecksum(*header_);
}

void FlightRecorder::Arm(SampleLoopTask& loop, const unsigned char* frame) {
    if (header_ == nullptr) return;
    loop_ = &loop;
    frame_ = frame;
    // The law is the loop's for the whole run: a replay makes it again.
    Copy(header_->law, sizeof header_->law, loop.law->Text().c_str());
    header_->headerChecksum = blackbox::HeaderChecksum(*header_);
    loop.recorder = this;
    loopPosition.store(0, std::memory_order_relaxed);
    armed.store(this);
    platform::InstallAccessTap(&kTap);
    platform::SetEndHook(OnEnd);
}

void FlightRecorder::Disarm() {
    if (armed.load() != this) return;
    platform::SetEndHook(nullptr);
    platform::InstallAccessTap(nullptr);
    armed.store(nullptr);
    if (loop_ != nullptr) loop_->recorder = nullptr;
    current = nullptr;
}

void FlightRecorder::BeginCycle(const SampleLoopTask& loop, const SampleLoopTask::LoopState& s) {
    const std::uint64_t seq = sequence_.load(std::memory_order_relaxed) + 1;
    // Published before the slot is touched: the copier takes a slot whose
    // next cycle has begun for one being overwritten.
    sequence_.store(seq, std::memory_order_release);
    Fence();
    Cycle& c = slots_[(seq - 1) % slotCount_];
    c.end = 0;
    Fence();
    c.tick = seq + static_cast<std::uint64_t>(loop.overrunCount.load(std::memory_order_relaxed));
    c.releaseNs = static_cast<std::int64_t>(platform::RawClockCycles());
    c.overruns = static_cast<std::uint64_t>(loop.overrunCount.load(std::memory_order_relaxed));
    c.flags = 0;
    c.accessCount = 0;
    c.clockCount = 0;
    state_ = &s;
    positionBase = seq << kPositionBits;
    made = 0;
    loopPosition.store(positionBase, std::memory_order_relaxed);
    current = &c;
}

// Lock-free and allocation-free, for every thread and for a crash handler:
// the record number from one atomic add, plain stores into the mapping.
void FlightRecorder::RecordOther(std::uint16_t port, std::uint8_t value, std::uint8_t flags) {
    if (others_ == nullptr) return;
    if (threadId == 0) {
        threadId = static_cast<std::int32_t>(::gettid());
        if (prctl(PR_GET_NAME, threadName, 0, 0, 0) != 0) threadName[0] = '\0';
        threadName[sizeof threadName - 1] = '\0';
    }
    const std::uint64_t n = othersCount_.fetch_add(1, std::memory_order_relaxed) + 1;
    blackbox::Other& o = others_[(n - 1) % othersSlots_];
    o.end = 0;
    Fence();
    const std::uint64_t position = loopPosition.load(std::memory_order_relaxed);
    o.cycle = position >> kPositionBits;
    o.after = static_cast<std::uint32_t>(position & kMadeMask);
    o.tid = threadId;
    o.port = port;
    o.value = value;
    o.flags = flags;
    std::memcpy(o.thread, threadName, sizeof o.thread);
    o.reserved = 0;
    Fence();
    o.begin = n;
    Fence();
    o.end = n;
}

// The rest of the entry, then the checksum, then the sequence numbers.
void FlightRecorder::Finish(Cycle& c, const SampleLoopTask& loop, const SampleLoopTask::LoopState& s) {
    const SampleLoopTask::CycleTrace& t = loop.trace;
    c.computeNs = static_cast<std::int64_t>(platform::RawClockCycles()) - c.releaseNs;
    c.frameWaitNs = static_cast<std::int64_t>(t.frameWaitNs);
    if (t.camera) c.flags |= blackbox::kCamera;
    if (t.received) c.flags |= blackbox::kFrame;
    c.recvResult = t.recvResult;
    c.camera = t.camera;
    c.motorOn = t.motorOn;
    c.outputOff = t.outputOff;
    c.lawNs = static_cast<std::int32_t>(std::min<std::uint64_t>(t.lawNs, INT32_MAX));
    c.Kp = t.Kp;
    c.Kd = t.Kd;
    c.Ki = t.Ki;
    c.iCmdInput = t.iCmdInput;
    for (int i = c.clockCount; i < blackbox::kMaxClocks; ++i) c.clocks[i] = 0;
    if (t.received && frame_ != nullptr) {
        std::memcpy(c.frame, frame_, sizeof c.frame);
    } else {
        std::memset(c.frame, 0, sizeof c.frame);
    }
    Capture(loop, s, &c.state, t.camera);
    if (t.camera) {
        loopsVnum_[0] = c.state.vnum0;
        loopsVnum_[1] = c.state.vnum1;
        loopsVnum_[2] = c.state.vnum2;
    } else {
        c.state.vnum0 = loopsVnum_[0];
        c.state.vnum1 = loopsVnum_[1];
        c.state.vnum2 = loopsVnum_[2];
    }
    c.checksum = blackbox::Checksum(c);
    const std::uint64_t seq = sequence_.load(std::memory_order_relaxed);
    Fence();
    c.begin = seq;
    Fence();
    c.end = seq;
}

void FlightRecorder::EndCycle(const SampleLoopTask& loop, const SampleLoopTask::LoopState& s) {
    Cycle* c = current;
    if (c == nullptr) return;
    current = nullptr;
    Finish(*c, loop, s);
    state_ = nullptr;
}

// Runs once, on the ending thread: in FinishEnd or from a crash handler.
// Only stores into the mapping until the record is whole; async-signal-safe
// up to there.
void FlightRecorder::OnEnd(int status, int signo, const char* report) {
    FlightRecorder* self = armed.load();
    if (self == nullptr || self->header_ == nullptr) return;
    // An end inside the loop's cycle (a fatal stop of the loop or the
    // facade, a crash of the loop's thread): the cycle so far, with the
    // stop's own writes, is the run's last entry.
    if (Cycle* c = current; c != nullptr && self->state_ != nullptr) {
        current = nullptr;
        c->flags |= blackbox::kPartial;
        self->Finish(*c, *self->loop_, *self->state_);
    }
    self->WriteEnd(status, signo, report);
}

void FlightRecorder::WriteEnd(int status, int signo, const char* report) {
    if (header_ == nullptr) return;
    blackbox::Header& h = *header_;
    h.endStatus = status;
    h.endSignal = signo;
    h.endCycles = sequence_.load(std::memory_order_relaxed);
    Copy(h.endReport, sizeof h.endReport, report);
    h.endChecksum = blackbox::EndChecksum(h);
    Fence();
    h.endMark = blackbox::kEndMark;
    // A crash leaves the ring in memory, for whoever opens the box next.
    if (status < 0) return;
    // An end the program reaches copies the rest into the box and removes
    // the ring; a box it cannot write keeps the ring, and says so.
    if (CopyRing(true)) {
        unlink(ringPath_.c_str());
    } else {
        std::fprintf(stderr, "halvik: the flight recorder's last seconds stay in %s\n", ringPath_.c_str());
    }
}
