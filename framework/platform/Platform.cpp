// The RTOS services on Linux. Every object the program can create (channels,
// connections, timers, interrupt lines) lives in a fixed table reserved at
// load time, so nothing allocates once the program runs. The locks inside the
// layer are mutexes with priority inheritance held for a few word copies: a
// low-priority holder is raised to the waiter's priority for that instant, so
// the 800 Hz loop may take them.
#include "framework/platform/Platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "framework/platform/PortBus.h"

namespace platform {

namespace {

constexpr long kNsPerSec = 1000000000L;

timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

std::int64_t ToNs(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec; }

timespec FromNs(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    t.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return t;
}

// A mutex that lends its holder the priority of whoever waits for it, and a
// condition variable that measures its time-outs on the monotonic clock.
void InitPiMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    ::pthread_mutex_init(mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
}

void InitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    ::pthread_condattr_init(&attr);
    ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    ::pthread_cond_init(cond, &attr);
    ::pthread_condattr_destroy(&attr);
}

class Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { ::pthread_mutex_lock(mutex_); }
    ~Lock() { ::pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// ---------------------------------------------------------------------------
// Threads

std::atomic<bool> realtimeFallback{false};

// Starts `entry` with normal scheduling after the kernel refused FIFO
// scheduling, and says so once per process.
int CreateWithNormalScheduling(pthread_t* thread, bool detached, void* (*entry)(void*), void* arg) {
    if (!realtimeFallback.exchange(true)) {
        std::fprintf(stderr,
                     "halvik: no permission for real-time scheduling; threads run with normal scheduling\n");
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param param{};
    param.sched_priority = 0;
    ::pthread_attr_setschedparam(&attr, &param);
    const int rc = ::pthread_create(thread, &attr, entry, arg);
    ::pthread_attr_destroy(&attr);
    return rc;
}

// ---------------------------------------------------------------------------
// Channels, connections and pulse timers

// Identical pulses in a row are kept as one entry with a repeat count: the
// program's triggers and timer pulses are all alike, so a consumer that falls
// behind costs a counter, not a slot, and none of them is lost. Distinct
// pulses take a slot each; kPulseQueueDepth of them fill the channel.
struct PulseRun {
    Pulse pulse;
    std::uint32_t repeats = 0;
};

struct Channel;

// A pulse timer has no thread: its schedule lives with the channel its pulses
// go to, and whoever touches that channel (a receive, a send, a new setting)
// first turns the expiries that have passed into pulses. A receiver that
// finds nothing sleeps until the earliest expiry of the channel's timers, so
// the kernel's timer wakes the receiver itself.
struct Timer {
    bool used = false;             // under tableMutex
    Channel* channel = nullptr;    // where the pulses go; fixed at creation
    Timer* nextOnChannel = nullptr;
    SigEvent event;
    // The schedule, under the channel's mutex.
    std::int64_t nextNs = 0;      // absolute CLOCK_MONOTONIC of the next expiry not yet counted; 0 = disarmed
    std::int64_t intervalNs = 0;  // 0 = one shot
    std::int64_t firstNs = 0;     // first expiry of the latest setting, absolute
    std::uint64_t owed = 0;       // expiries that passed while the channel was full
};

struct Channel {
    std::atomic<bool> used{false};
    pthread_mutex_t mutex;
    pthread_cond_t arrived;  // a pulse was queued or a timer was set
    PulseRun runs[kPulseQueueDepth];
    int head = 0;   // oldest run
    int count = 0;  // runs held
    Timer* timers = nullptr;  // the timers whose pulses come here, under `mutex`
};

constexpr int kMaxConnections = 64;
// Connection ids are side-channel ids, as the program asks for.
constexpr int kCoidBase = static_cast<int>(NTO_SIDE_CHANNEL);

struct Connection {
    std::atomic<Channel*> channel{nullptr};
};

constexpr int kMaxTimers = 16;

Channel channels[kMaxChannels];
Connection connections[kMaxConnections];
Timer timers[kMaxTimers];
// Guards the tables of channels, connections and timers (their creation, and
// the look-up of a timer being set): start-up work, never taken by the loop.
// The interrupt lines have a lock of their own, irqMutex.
pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;

Channel* ChannelOf(int chid) {
    if (chid < 1 || chid > kMaxChannels) return nullptr;
    Channel* channel = &channels[chid - 1];
    return channel->used.load(std::memory_order_acquire) ? channel : nullptr;
}

Channel* ChannelOfConnection(int coid) {
    const long slot = static_cast<long>(coid) - kCoidBase;
    if (slot < 0 || slot >= kMaxConnections) return nullptr;
    return connections[slot].channel.load(std::memory_order_acquire);
}

// Appends `count` copies of a pulse, merging them into the newest run when it
// is the same pulse; returns how many found no place (the channel is full).
std::uint64_t Enqueue(Channel& channel, int code, int value, std::uint64_t count) {
    while (count > 0) {
        PulseRun* newest =
            channel.count > 0 ? &channel.runs[(channel.head + channel.count - 1) % kPulseQueueDepth] : nullptr;
        if (newest != nullptr && newest->pulse.code == code && newest->pulse.value == value &&
            newest->repeats < UINT32_MAX) {
            const std::uint64_t room = UINT32_MAX - newest->repeats;
            const std::uint64_t added = count < room ? count : room;
            newest->repeats += static_cast<std::uint32_t>(added);
            count -= added;
            continue;
        }
        if (channel.count == kPulseQueueDepth) break;
        PulseRun& run = channel.runs[(channel.head + channel.count) % kPulseQueueDepth];
        run.pulse.code = static_cast<std::int8_t>(code);
        run.pulse.value = value;
        run.repeats = 0;
        ++channel.count;
    }
    return count;
}

// Turns every expiry of the channel's timers due at `now` into a pulse, in
// the order they fell due. The count comes from the absolute schedule, so a
// receiver that comes late (a stall, a long cycle) gets every expiry that
// passed meanwhile and the schedule does not move by its lateness. Expiries
// a full channel cannot take stay owed by their timer and go first at the
// next call. Under the channel's mutex; constant work per timer, no wait.
void CollectExpiries(Channel& channel, std::int64_t now) {
    for (Timer* t = channel.timers; t != nullptr; t = t->nextOnChannel) {
        if (t->owed > 0) t->owed = Enqueue(channel, t->event.code, t->event.value, t->owed);
    }
    for (;;) {
        // The timer due first, and how far its run of expiries reaches
        // before another timer's next expiry falls due.
        Timer* first = nullptr;
        for (Timer* t = channel.timers; t != nullptr; t = t->nextOnChannel) {
            if (t->nextNs != 0 && t->nextNs <= now && (first == nullptr || t->nextNs < first->nextNs)) first = t;
        }
        if (first == nullptr) return;
        std::int64_t until = now;
        for (Timer* t = channel.timers; t != nullptr; t = t->nextOnChannel) {
            if (t != first && t->nextNs != 0 && t->nextNs < until) until = t->nextNs;
        }
        std::uint64_t expired = 1;
        if (first->intervalNs > 0) {
            if (until > first->nextNs)
                expired += static_cast<std::uint64_t>((until - first->nextNs) / first->intervalNs);
            first->nextNs += static_cast<std::int64_t>(expired) * first->intervalNs;
        } else {
            first->nextNs = 0;
        }
        first->owed = Enqueue(channel, first->event.code, first->event.value, first->owed + expired);
    }
}

// The absolute time of the earliest expiry not yet counted, 0 for none.
std::int64_t EarliestExpiry(const Channel& channel) {
    std::int64_t earliest = 0;
    for (const Timer* t = channel.timers; t != nullptr; t = t->nextOnChannel) {
        if (t->nextNs != 0 && (earliest == 0 || t->nextNs < earliest)) earliest = t->nextNs;
    }
    return earliest;
}

Timer* TimerOf(TimerId id) {
    if (id < 0 || id >= kMaxTimers) return nullptr;
    Lock lock(&tableMutex);
    return timers[id].used ? &timers[id] : nullptr;
}

// ---------------------------------------------------------------------------
// System tick

constexpr unsigned long kDefaultTickNs = 1000000;  // 1 ms until ClockPeriod sets one
constexpr unsigned long kMinTickNs = 10000;        // a shorter tick would swamp the machine

std::atomic<unsigned long> requestedTick{kDefaultTickNs};
std::atomic<unsigned long> tickGranularity{1};
std::atomic<unsigned long> forcedTick{0};

unsigned long TickInForce() {
    const unsigned long forced = forcedTick.load();
    if (forced != 0) return forced;
    const unsigned long request = requestedTick.load();
    const unsigned long granule = tickGranularity.load();
    unsigned long multiples = (request + granule / 2) / granule;
    if (multiples == 0) multiples = 1;
    return multiples * granule;
}

// ---------------------------------------------------------------------------
// Interrupt lines

// The emulated interrupt controller. An edge on a line that is enabled masks
// the line and hands one event to the attached thread; an edge on a masked
// line is latched and delivered when the line is unmasked, as a PC's PIC
// keeps a request in its request register. One latch per line: edges that
// come while one is latched merge into it.
struct IrqLine {
    bool attached = false;
    std::uint64_t owner = 0;  // token of the thread that attached, the one InterruptWait releases
    bool masked = false;
    bool latched = false;    // raised while masked
    bool eventPending = false;  // delivered to the owner, not yet taken by InterruptWait
};

IrqLine lines[kMaxIrq];
pthread_mutex_t irqMutex;
pthread_cond_t irqCond;

int AttachmentId(int irq) { return irq + 1; }

// A token per thread that is never reused: a pthread_t is, as soon as its
// thread has ended, and a new thread must not inherit a dead one's line.
std::atomic<std::uint64_t> lastThreadToken{0};
thread_local const std::uint64_t threadToken = ++lastThreadToken;

// Hands one interrupt of `line` to its thread: the line is masked until the
// thread unmasks it.
void Deliver(IrqLine& line) {
    line.masked = true;
    line.eventPending = true;
    ::pthread_cond_broadcast(&irqCond);
}

// ---------------------------------------------------------------------------
// Cycle counter

std::atomic<bool> cyclesFrozen{false};
std::atomic<std::uint64_t> frozenCycles{0};

// Sets up the mutexes and condition variables of the fixed tables before
// main() runs, so that no thread of the program sees them half made.
struct TableSetUp {
    TableSetUp() {
        for (auto& channel : channels) {
            InitPiMutex(&channel.mutex);
            InitMonotonicCond(&channel.arrived);
        }
        InitPiMutex(&irqMutex);
        InitMonotonicCond(&irqCond);
    }
};
const TableSetUp tableSetUp;

}  // namespace

// ---------------------------------------------------------------------------
// I/O privilege

int ThreadCtl(int cmd, void* /*data*/) {
    if (cmd != NTO_TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    if (BringUpPortBus() != 0) {
        errno = EPERM;
        return -1;
    }
    // Without CAP_IPC_LOCK (an unprivileged container) the memory stays
    // pageable: the program runs, only with less protection from page faults.
    ::mlockall(MCL_CURRENT | MCL_FUTURE);
    return 0;
}

// ---------------------------------------------------------------------------
// Threads

int pthread_attr_init(ThreadAttr* attr) {
    if (attr == nullptr) return EINVAL;
    *attr = ThreadAttr{};
    attr->initialised = true;
    return 0;
}

int pthread_attr_setdetachstate(ThreadAttr* attr, int state) {
    if (attr == nullptr || !attr->initialised || (state != 0 && state != PTHREAD_CREATE_DETACHED_)) return EINVAL;
    attr->detached = state == PTHREAD_CREATE_DETACHED_;
    return 0;
}

int pthread_attr_setinheritsched(ThreadAttr* attr, int inherit) {
    if (attr == nullptr || !attr->initialised || (inherit != 0 && inherit != PTHREAD_EXPLICIT_SCHED_)) return EINVAL;
    attr->explicitSched = inherit == PTHREAD_EXPLICIT_SCHED_;
    return 0;
}

int pthread_attr_setschedpolicy(ThreadAttr* attr, int policy) {
    if (attr == nullptr || !attr->initialised || (policy != 0 && policy != SCHED_FIFO_)) return EINVAL;
    attr->policy = policy;
    return 0;
}

int pthread_attr_getschedparam(const ThreadAttr* attr, SchedParam* param) {
    if (attr == nullptr || !attr->initialised || param == nullptr) return EINVAL;
    param->sched_priority = attr->priority;
    return 0;
}

namespace {
bool PriorityValid(int policy, int priority) {
    return policy == SCHED_FIFO_ ? priority >= kMinPriority && priority <= kMaxPriority : priority == 0;
}
}  // namespace

int pthread_attr_setschedparam(ThreadAttr* attr, const SchedParam* param) {
    if (attr == nullptr || !attr->initialised || param == nullptr) return EINVAL;
    if (!PriorityValid(attr->policy, param->sched_priority)) return EINVAL;
    attr->priority = param->sched_priority;
    return 0;
}

int pthread_create(ThreadId* id, const ThreadAttr* attr, void* (*entry)(void*), void* arg) {
    if (entry == nullptr) return EINVAL;
    const ThreadAttr defaults = [] {
        ThreadAttr a;
        a.initialised = true;
        return a;
    }();
    if (attr == nullptr) attr = &defaults;
    if (!attr->initialised) return EINVAL;
    if (attr->explicitSched && !PriorityValid(attr->policy, attr->priority)) return EINVAL;

    pthread_attr_t native;
    ::pthread_attr_init(&native);
    ::pthread_attr_setdetachstate(&native, attr->detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (attr->explicitSched) {
        ::pthread_attr_setinheritsched(&native, PTHREAD_EXPLICIT_SCHED);
        ::pthread_attr_setschedpolicy(&native, attr->policy == SCHED_FIFO_ ? SCHED_FIFO : SCHED_OTHER);
        sched_param param{};
        param.sched_priority = attr->priority;
        ::pthread_attr_setschedparam(&native, &param);
    } else {
        ::pthread_attr_setinheritsched(&native, PTHREAD_INHERIT_SCHED);
    }
    pthread_t thread;
    int rc = ::pthread_create(&thread, &native, entry, arg);
    ::pthread_attr_destroy(&native);
    if (rc == EPERM && attr->explicitSched && attr->policy == SCHED_FIFO_)
        rc = CreateWithNormalScheduling(&thread, attr->detached, entry, arg);
    if (rc == 0 && id != nullptr) *id = static_cast<ThreadId>(thread);
    return rc;
}

int pthread_attr_destroy(ThreadAttr* attr) {
    if (attr == nullptr || !attr->initialised) return EINVAL;
    attr->initialised = false;
    return 0;
}

bool RealtimeFallbackUsed() { return realtimeFallback.load(); }

// ---------------------------------------------------------------------------
// Channels, connections and pulses

int ChannelCreate(unsigned /*flags*/) {
    Lock lock(&tableMutex);
    for (int i = 0; i < kMaxChannels; ++i) {
        Channel& channel = channels[i];
        if (channel.used.load(std::memory_order_relaxed)) continue;
        channel.head = 0;
        channel.count = 0;
        channel.used.store(true, std::memory_order_release);
        return i + 1;
    }
    errno = EAGAIN;
    return -1;
}

int ConnectAttach(std::uint32_t /*nd*/, int /*pid*/, int chid, unsigned /*index*/, int /*flags*/) {
    Channel* channel = ChannelOf(chid);
    if (channel == nullptr) {
        errno = ESRCH;
        return -1;
    }
    Lock lock(&tableMutex);
    for (int i = 0; i < kMaxConnections; ++i) {
        if (connections[i].channel.load(std::memory_order_relaxed) != nullptr) continue;
        connections[i].channel.store(channel, std::memory_order_release);
        return kCoidBase + i;
    }
    errno = EAGAIN;
    return -1;
}

// Runs in the 800 Hz loop (triggers) and in the links: constant work under
// the channel's priority-inheriting mutex, never waits for the receiver.
// Expiries of the channel's timers that fell due before this pulse are
// queued ahead of it, so that a receiver sees the two in the order they came.
int MsgSendPulse(int coid, int /*priority*/, int code, int value) {
    Channel* channel = ChannelOfConnection(coid);
    if (channel == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (code < SCHAR_MIN || code > SCHAR_MAX) {
        errno = EINVAL;
        return -1;
    }
    {
        Lock lock(&channel->mutex);
        if (channel->timers != nullptr) CollectExpiries(*channel, ToNs(Now()));
        if (Enqueue(*channel, code, value, 1) != 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    // Signalled after the unlock: a receiver woken under the lock would
    // only wake to sleep again on the mutex.
    ::pthread_cond_signal(&channel->arrived);
    return 0;
}

// The loop's control thread waits here for its tick: with nothing queued it
// sleeps on the channel's condition variable until the earliest expiry of
// the channel's timers (an absolute time on the monotonic clock, the one the
// condition variable measures), so the kernel's timer wakes it directly, and
// a pulse sent meanwhile wakes it at once.
int MsgReceivePulse(int chid, Pulse* pulse, std::size_t bytes, void* /*info*/) {
    Channel* channel = ChannelOf(chid);
    if (channel == nullptr) {
        errno = ESRCH;
        return -1;
    }
    if (pulse == nullptr || bytes < sizeof(Pulse)) {
        errno = EFAULT;
        return -1;
    }
    Lock lock(&channel->mutex);
    for (;;) {
        if (channel->timers != nullptr) CollectExpiries(*channel, ToNs(Now()));
        if (channel->count > 0) break;
        const std::int64_t deadline = EarliestExpiry(*channel);
        if (deadline == 0) {
            ::pthread_cond_wait(&channel->arrived, &channel->mutex);
        } else {
            const timespec until = FromNs(deadline);
            ::pthread_cond_timedwait(&channel->arrived, &channel->mutex, &until);
        }
    }
    PulseRun& oldest = channel->runs[channel->head];
    *pulse = oldest.pulse;
    if (--oldest.repeats == 0) {
        channel->head = (channel->head + 1) % kPulseQueueDepth;
        --channel->count;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// System tick and clocks

int ClockPeriod(clockid_t id, const ClockPeriodSpec* newPeriod, ClockPeriodSpec* oldPeriod, int /*reserved*/) {
    if (id != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    if (oldPeriod != nullptr) {
        oldPeriod->nsec = TickInForce();
        oldPeriod->fract = 0;
    }
    if (newPeriod != nullptr) {
        if (newPeriod->nsec < kMinTickNs) {
            errno = EINVAL;
            return -1;
        }
        requestedTick.store(newPeriod->nsec);
    }
    return 0;
}

int clock_getres(clockid_t /*id*/, struct timespec* res) {
    if (res != nullptr) {
        res->tv_sec = 0;
        res->tv_nsec = static_cast<long>(TickInForce());
    }
    return 0;
}

void SIGEV_PULSE_INIT(SigEvent* event, int coid, int priority, int code, int value) {
    event->notify = SIGEV_PULSE_;
    event->coid = coid;
    event->priority = priority;
    event->code = code;
    event->value = value;
}

void SIGEV_INTR_INIT(SigEvent* event) {
    *event = SigEvent{};
    event->notify = SIGEV_INTR_;
}

int timer_create(clockid_t /*id*/, const SigEvent* event, TimerId* timer) {
    Channel* channel = event == nullptr ? nullptr : ChannelOfConnection(event->coid);
    if (channel == nullptr || timer == nullptr || event->notify != SIGEV_PULSE_) {
        errno = EINVAL;
        return -1;
    }
    Lock lock(&tableMutex);
    for (int i = 0; i < kMaxTimers; ++i) {
        Timer& t = timers[i];
        if (t.used) continue;
        t.used = true;
        t.event = *event;
        t.channel = channel;
        Lock channelLock(&channel->mutex);
        t.nextOnChannel = channel->timers;
        channel->timers = &t;
        *timer = i;
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

// Relative settings only (flags 0), as the program arms its timer. The
// schedule runs on the monotonic clock, so that a change of the wall clock
// neither stalls nor bunches the ticks. Expiries that fell due under the old
// setting are kept; the new one takes effect at once.
int timer_settime(TimerId id, int flags, const ITimerSpec* value, ITimerSpec* old) {
    Timer* timer = TimerOf(id);
    if (timer == nullptr || value == nullptr || flags != 0 || value->it_value.tv_nsec < 0 ||
        value->it_value.tv_nsec >= kNsPerSec || value->it_interval.tv_nsec < 0 ||
        value->it_interval.tv_nsec >= kNsPerSec) {
        errno = EINVAL;
        return -1;
    }
    const std::int64_t first = ToNs(value->it_value);
    const std::int64_t interval = ToNs(value->it_interval);
    if (interval != 0 && interval < static_cast<std::int64_t>(kMinTickNs)) {
        errno = EINVAL;
        return -1;
    }
    Channel& channel = *timer->channel;
    {
        Lock lock(&channel.mutex);
        const std::int64_t now = ToNs(Now());
        CollectExpiries(channel, now);
        if (old != nullptr) {
            old->it_value = FromNs(timer->nextNs == 0 ? 0 : timer->nextNs - now);
            old->it_interval = FromNs(timer->intervalNs);
        }
        timer->nextNs = first == 0 ? 0 : now + first;
        timer->firstNs = timer->nextNs;
        timer->intervalNs = interval;
    }
    // A receiver asleep until the old schedule's expiry takes the new one.
    ::pthread_cond_broadcast(&channel.arrived);
    return 0;
}

// ---------------------------------------------------------------------------
// Interrupts

int InterruptAttachEvent(int irq, const SigEvent* event, unsigned /*flags*/) {
    if (irq < 0 || irq >= kMaxIrq || event == nullptr || event->notify != SIGEV_INTR_) {
        errno = EINVAL;
        return -1;
    }
    Lock lock(&irqMutex);
    IrqLine& line = lines[irq];
    if (line.attached) {
        errno = EBUSY;
        return -1;
    }
    line.attached = true;
    line.owner = threadToken;
    line.masked = false;
    line.eventPending = false;
    if (line.latched) {
        line.latched = false;
        Deliver(line);
    }
    return AttachmentId(irq);
}

int InterruptWait(int /*flags*/, const std::uint64_t* timeout) {
    timespec deadline{};
    if (timeout != nullptr) deadline = FromNs(ToNs(Now()) + static_cast<std::int64_t>(*timeout));
    Lock lock(&irqMutex);
    for (;;) {
        bool ownsALine = false;
        for (auto& line : lines) {
            if (!line.attached || line.owner != threadToken) continue;
            ownsALine = true;
            if (line.eventPending) {
                line.eventPending = false;
                return 0;
            }
        }
        if (!ownsALine) {
            errno = EINVAL;
            return -1;
        }
        if (timeout == nullptr) {
            ::pthread_cond_wait(&irqCond, &irqMutex);
        } else if (::pthread_cond_timedwait(&irqCond, &irqMutex, &deadline) == ETIMEDOUT) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

int InterruptUnmask(int irq, int id) {
    if (irq < 0 || irq >= kMaxIrq || id != AttachmentId(irq)) {
        errno = EINVAL;
        return -1;
    }
    Lock lock(&irqMutex);
    IrqLine& line = lines[irq];
    if (!line.attached) {
        errno = EINVAL;
        return -1;
    }
    line.masked = false;
    if (line.latched) {
        line.latched = false;
        Deliver(line);
    }
    return 0;
}

// Called by bus backends and board models from any thread: a few flag updates
// under the interrupt controller's priority-inheriting mutex.
void RaiseInterrupt(int irq) {
    if (irq < 0 || irq >= kMaxIrq) return;
    Lock lock(&irqMutex);
    IrqLine& line = lines[irq];
    if (line.attached && !line.masked)
        Deliver(line);
    else
        line.latched = true;
}

// ---------------------------------------------------------------------------
// Time

namespace {
void SleepNs(std::int64_t ns) {
    timespec left = FromNs(ns);
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}
}  // namespace

void delay(unsigned milliseconds) { SleepNs(static_cast<std::int64_t>(milliseconds) * 1000000); }

unsigned sleep(unsigned seconds) {
    SleepNs(static_cast<std::int64_t>(seconds) * kNsPerSec);
    return 0;
}

namespace {
std::atomic<std::uint64_t (*)()> installedCounter{nullptr};
}

void InstallCycleCounter(std::uint64_t (*counter)()) { installedCounter.store(counter); }

std::uint64_t ClockCycles() {
    if (cyclesFrozen.load(std::memory_order_relaxed)) return frozenCycles.load(std::memory_order_relaxed);
    if (auto counter = installedCounter.load(std::memory_order_acquire)) return counter();
    return RawClockCycles();
}

std::uint64_t RawClockCycles() {
    // The clock the timers' schedules and the sleeps run on: a period
    // measured here is the period the timer meant, also while NTP slews.
    return static_cast<std::uint64_t>(ToNs(Now()));
}

std::uint64_t CyclesPerSec() { return 1000000000ull; }

// ---------------------------------------------------------------------------
// Test hooks

namespace test {

void SetTickGranularity(unsigned long ns) { tickGranularity.store(ns == 0 ? 1 : ns); }

void ForceTick(unsigned long ns) { forcedTick.store(ns); }

void FreezeClockCycles(std::uint64_t value) {
    frozenCycles.store(value);
    cyclesFrozen.store(true);
}

void ThawClockCycles() { cyclesFrozen.store(false); }

bool TimerSchedule(TimerId id, std::int64_t* firstNs, std::int64_t* intervalNs) {
    Timer* timer = TimerOf(id);
    if (timer == nullptr) return false;
    Lock lock(&timer->channel->mutex);
    *firstNs = timer->firstNs;
    *intervalNs = timer->intervalNs;
    return true;
}

bool IrqMasked(int irq) {
    if (irq < 0 || irq >= kMaxIrq) return false;
    Lock lock(&irqMutex);
    return lines[irq].masked;
}

}  // namespace test

}  // namespace platform
