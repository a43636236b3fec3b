// The RTOS services that Halvik calls, emulated on POSIX/Linux.
//
// The controller was designed for a microkernel RTOS with channels, pulses, a
// programmable system tick and interrupt events. This layer gives those
// operations the same observable effects on Linux, under their RTOS names and
// inside namespace `platform`, so that call sites read as the design does.
// Nothing above framework/platform includes a Linux header for threads, clocks
// or ports; semaphores are POSIX unnamed semaphores as they are.
//
// Hooks into the emulated hardware (a forced tick, a frozen or installed
// cycle counter, a timer's schedule) are in Hooks.h: tests, benchmarks and
// the simulated rig use them, the program does not.
//
// Real-time notes: MsgSendPulse, MsgReceivePulse, in8, out8, ClockCycles and
// the semaphore calls allocate nothing. Every table (channels, connections,
// pulse queues, timers, interrupt lines) is fixed in size and reserved before
// the first thread starts.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "framework/platform/PortTable.h"

namespace platform {

// ---------------------------------------------------------------------------
// I/O privilege

// ThreadCtl command that grants port I/O and interrupt attachment. On Linux it
// keeps the calling thread off the real-time CPU (see Threads), brings up the
// installed port-bus provider (simulated rig or real ports) and locks the
// process's memory (mlockall), so that no page fault stalls the loop.
constexpr int NTO_TCTL_IO = 14;
int ThreadCtl(int cmd, void* data);

// ---------------------------------------------------------------------------
// Threads

// Opaque thread id; the value of the underlying pthread_t.
using ThreadId = unsigned long;

// Thread attributes with the pthread_attr_* effects the framework relies on.
struct ThreadAttr {
    bool initialised = false;
    bool detached = false;
    bool explicitSched = false;
    int policy = 0;  // SCHED_OTHER
    int priority = 0;
};

constexpr int PTHREAD_CREATE_DETACHED_ = 1;
constexpr int PTHREAD_EXPLICIT_SCHED_ = 1;
constexpr int SCHED_FIFO_ = 1;
constexpr int kMinPriority = 1;   // FIFO priorities, 1:1 with Linux
constexpr int kMaxPriority = 99;

struct SchedParam {
    int sched_priority = 0;
};

// Each returns 0 or an errno value, as pthreads do. A priority outside
// kMinPriority..kMaxPriority is refused (EINVAL) by attr_setschedparam.
// Whether FIFO scheduling is used is decided once for the whole process, at
// the first thread that asks for it: when the kernel grants FIFO at
// kMaxPriority (root, CAP_SYS_NICE, RLIMIT_RTPRIO 99), every thread keeps its
// FIFO priority; otherwise every thread starts with normal scheduling and one
// warning line on standard error says so. Every thread gets a stack of
// kThreadStackBytes and runs off the real-time CPU (below).
int pthread_attr_init(ThreadAttr* attr);
int pthread_attr_setdetachstate(ThreadAttr* attr, int state);
int pthread_attr_setinheritsched(ThreadAttr* attr, int inherit);
int pthread_attr_setschedpolicy(ThreadAttr* attr, int policy);
int pthread_attr_getschedparam(const ThreadAttr* attr, SchedParam* param);
int pthread_attr_setschedparam(ThreadAttr* attr, const SchedParam* param);
int pthread_create(ThreadId* id, const ThreadAttr* attr, void* (*entry)(void*), void* arg);
int pthread_attr_destroy(ThreadAttr* attr);

// Names thread `id` for ps -L, top -H, a debugger and the crash report:
// `name` cut to the kernel's 15 characters, without trailing spaces. 0 or an
// errno value.
int pthread_setname_np(ThreadId id, const char* name);
ThreadId pthread_self();

// True when the process runs its threads with normal scheduling (decides
// it, if no thread has yet).
bool RealtimeFallbackUsed();
// The same test as that decision, asked afresh and silently: whether the
// kernel starts a thread of this process at FIFO kMaxPriority now.
bool TopFifoPriorityGranted();

// Every thread started here runs its signal handlers on an alternate stack of
// its own (UseSignalStack), so that a crash handler still runs when the
// thread's stack is exhausted.
//
// Gives the calling thread that alternate stack, once; the thread's exit gives
// it back. Call it first thing in a thread started outside this layer, and on
// the main thread. False (with one line on standard error) when the system
// refused it: the handlers then run on the thread's own stack.
bool UseSignalStack();
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// Memory is locked, so a stack costs all its bytes from the thread's start.
// The deepest user, the sample loop's cycle, takes a few KiB of it (the
// demonstration benchmark reports each thread's stack use).
constexpr std::size_t kThreadStackBytes = 256 * 1024;

// The real-time CPU: the loop's control and body threads share it, so that a
// tick's release is a switch on one CPU, and the program's other threads run
// on the rest. It is the highest-numbered CPU in the process's affinity mask
// (where isolcpus leaves the free CPU), or HALVIK_RT_CPU (empty: the
// default); a value that names no CPU of the mask ends the process with one
// line on standard error and status 2 when the placement is first worked out
// (ThreadCtl, at start-up). With a single CPU nothing is pinned. A placement
// the kernel refuses is one line on standard error and the program runs on.
// ThreadCtl keeps the calling thread, and all it starts, off the real-time
// CPU.
//
// The real-time CPU, or -1 when nothing is pinned.
int RealtimeCpu();
// Moves thread `id` to the real-time CPU; 0, or an errno value (reported).
int PlaceOnRealtimeCpu(ThreadId id);
// How thread `id` runs, as the kernel has it ("FIFO 59 on CPU 1", "normal
// scheduling on CPU 0,1"), into `text`; snprintf's result.
int DescribeThread(ThreadId id, char* text, std::size_t size);

// ---------------------------------------------------------------------------
// Channels, connections and pulses

constexpr unsigned NTO_SIDE_CHANNEL = 0x40000000u;
constexpr int kMaxChannels = 32;
constexpr int kPulseQueueDepth = 64;  // pulses a channel holds before MsgSendPulse fails

struct Pulse {
    std::int8_t code = 0;
    int value = 0;
};

// Pulses are taken in the order they were sent. Identical pulses in a row are
// held as one entry with a repeat count, so a slow receiver of the program's
// triggers and timer pulses (all alike) never fills its channel; distinct
// pulses take one of the kPulseQueueDepth entries each.

// A channel id, or -1 when the fixed table is full.
int ChannelCreate(unsigned flags);
// A connection id to `chid`, or -1 when the channel does not exist.
int ConnectAttach(std::uint32_t nd, int pid, int chid, unsigned index, int flags);
// Queues one pulse without blocking; -1 (errno EAGAIN) when the channel's queue
// is full, -1 (EINVAL/ESRCH) for a bad connection.
int MsgSendPulse(int coid, int priority, int code, int value);
// Blocks for one pulse; 0 with *pulse filled, -1 on failure.
int MsgReceivePulse(int chid, Pulse* pulse, std::size_t bytes, void* info);

// ---------------------------------------------------------------------------
// System tick, clocks and the pulse timer

// `clockid_t` values are accepted as the RTOS passes them; only the realtime
// clock's tick is emulated.
struct ClockPeriodSpec {
    unsigned long nsec = 0;
    long fract = 0;
};

// Sets the emulated system tick. The tick in force is the request rounded to
// the emulated hardware's granularity (see SetTickGranularity); result 0.
int ClockPeriod(clockid_t id, const ClockPeriodSpec* newPeriod, ClockPeriodSpec* oldPeriod, int reserved);
// The tick in force (tv_sec 0, tv_nsec the tick). The layer's own, not libc's.
int clock_getres(clockid_t id, struct timespec* res);

constexpr int SIGEV_PULSE_ = 1;
constexpr int SIGEV_INTR_ = 2;

struct SigEvent {
    int notify = 0;
    int coid = -1;
    int priority = 0;
    int code = 0;
    int value = 0;
};

void SIGEV_PULSE_INIT(SigEvent* event, int coid, int priority, int code, int value);
void SIGEV_INTR_INIT(SigEvent* event);

using TimerId = int;

struct ITimerSpec {
    struct timespec it_value {};
    struct timespec it_interval {};
};

// Pulse timer, the layer's own, not libc's. No thread runs it: the expiries
// (an absolute schedule on CLOCK_MONOTONIC, which never drifts) become pulses
// when the channel is next received from or sent to, in the order they fell
// due, and a receive with nothing queued sleeps until the earliest expiry of
// the channel's timers. After a stall every expiry that passed is delivered,
// none early; an expiry a full channel cannot take is kept and delivered
// once there is room. timer_settime takes relative settings (flags 0); a new
// setting takes effect at once, expiries already due under the old one are
// kept.
int timer_create(clockid_t id, const SigEvent* event, TimerId* timer);
int timer_settime(TimerId timer, int flags, const ITimerSpec* value, ITimerSpec* old);
// The schedule of a timer's latest setting: its first expiry (absolute,
// CLOCK_MONOTONIC ns, as RawClockCycles reads it) and interval; false for
// no such timer. Expiry k (k = 1, 2, ...) is due at first + (k - 1) x
// interval.
bool TimerSchedule(TimerId id, std::int64_t* firstNs, std::int64_t* intervalNs);

// ---------------------------------------------------------------------------
// Interrupts

constexpr int kMaxIrq = 16;

// Registers `event` (SIGEV_INTR) for `irq`; returns an attachment id or -1.
int InterruptAttachEvent(int irq, const SigEvent* event, unsigned flags);
// Blocks the calling thread until an interrupt it is attached to is delivered;
// 0, or -1 on failure. The line stays masked after the delivery.
int InterruptWait(int flags, const std::uint64_t* timeout);
// Re-enables `irq` after a delivery; 0, or -1 for a bad id.
int InterruptUnmask(int irq, int id);

// The hardware side: a bus backend (or a test) raises a line. An interrupt on a
// masked line stays pending and is delivered at the unmask. Safe to call from
// any thread; never blocks for long.
void RaiseInterrupt(int irq);

// ---------------------------------------------------------------------------
// Time

void delay(unsigned milliseconds);
unsigned sleep(unsigned seconds);

// Free-running cycle counter: CLOCK_MONOTONIC in nanoseconds (the clock of
// the timers), unless the bus provider installed a counter of its own.
std::uint64_t ClockCycles();
// Counts of ClockCycles per second (the system page's cycles_per_sec).
std::uint64_t CyclesPerSec();
// The processor's own counter (CLOCK_MONOTONIC in ns, the clock of the
// timers' schedules), whatever counter is installed. Read through the vDSO:
// no system call.
std::uint64_t RawClockCycles();

// ---------------------------------------------------------------------------
// Port I/O

// In a lock-step run the access goes from here straight to the function of
// the port's board (PortTable.h); everywhere else through the installed bus.
inline std::uint8_t in8(std::uint16_t port) {
    if (const PortTable* table = detail::directPorts.load(std::memory_order_relaxed); table != nullptr)
        if (const PortWay* way = table->Way(port); way != nullptr) return way->in8(table->bus, way->reg);
    return detail::BusIn8(port);
}
inline void out8(std::uint16_t port, std::uint8_t value) {
    if (const PortTable* table = detail::directPorts.load(std::memory_order_relaxed); table != nullptr)
        if (const PortWay* way = table->Way(port); way != nullptr) return way->out8(table->bus, way->reg, value);
    detail::BusOut8(port, value);
}
// The crash handler's accesses (PortBus::TryOut8, TryIn8, Crashed): they wait
// for no lock another thread may hold. False when not made or no bus.
bool TryOut8(std::uint16_t port, std::uint8_t value);
bool TryIn8(std::uint16_t port);
void BusCrashBegins();
void BusCrashed();

}  // namespace platform
