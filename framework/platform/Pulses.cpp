// Channels, connections, pulses and the pulse timers. Every object lives in
// a fixed table reserved at load time, so nothing allocates once the program
// runs. Each channel's lock is a mutex with priority inheritance held for a
// few word copies: a low-priority holder is raised to the waiter's priority
// for that instant, so the 800 Hz loop may take it.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "framework/platform/Hooks.h"
#include "framework/platform/Internal.h"
#include "framework/platform/Platform.h"

namespace platform {

using namespace detail;

namespace {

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

// Sets up the channels' locks before main() runs, so that no thread of the
// program sees them half made.
struct ChannelSetUp {
    ChannelSetUp() {
        for (auto& channel : channels) {
            InitPiMutex(&channel.mutex);
            InitMonotonicCond(&channel.arrived);
        }
    }
};
const ChannelSetUp channelSetUp;

}  // namespace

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

void SIGEV_PULSE_INIT(SigEvent* event, int coid, int priority, int code, int value) {
    event->notify = SIGEV_PULSE_;
    event->coid = coid;
    event->priority = priority;
    event->code = code;
    event->value = value;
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

namespace test {

}  // namespace test

bool TimerSchedule(TimerId id, std::int64_t* firstNs, std::int64_t* intervalNs) {
    Timer* timer = TimerOf(id);
    if (timer == nullptr) return false;
    Lock lock(&timer->channel->mutex);
    *firstNs = timer->firstNs;
    *intervalNs = timer->intervalNs;
    return true;
}

}  // namespace platform
