// Threads: the attributes the framework sets, one decision on real-time
// scheduling for the whole process, where each thread runs, and stacks sized
// to what the threads use.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "framework/platform/Internal.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PiMutex.h"
#include "framework/platform/ProcessEnd.h"

namespace platform {

namespace {

// --- Real-time scheduling, decided once --------------------------------------

void* ReturnAtOnce(void*) {
    ::pthread_setname_np(::pthread_self(), "rt probe");
    return nullptr;
}

// FIFO scheduling for every thread, or for none: a process allowed some
// priorities and not others would run some of its threads below threads of
// lower priority that kept theirs. The test is a thread at the highest
// priority the layer hands out; the kernel starts it for root, for
// CAP_SYS_NICE and for an RLIMIT_RTPRIO of 99, and refuses it otherwise.
bool ProbeTopFifoPriority() {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = kMaxPriority;
    ::pthread_attr_setschedparam(&attr, &param);
    pthread_t probe;
    const int rc = ::pthread_create(&probe, &attr, ReturnAtOnce, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    ::pthread_join(probe, nullptr);
    return true;
}

bool DecideRealtime() {
    if (ProbeTopFifoPriority()) return true;
    std::fprintf(stderr, "halvik: no permission for real-time scheduling; threads run with normal scheduling\n");
    return false;
}

bool RealtimeAllowed() {
    static const bool allowed = DecideRealtime();
    return allowed;
}

// --- CPU placement --------------------------------------------------------------

// The loop's control and body threads share the real-time CPU, so that a
// tick's release is a switch on one CPU; every other thread the layer starts
// runs on the rest. Worked out once, from the affinity of the thread that
// first asks (the main thread at start-up).
struct Placement {
    bool pin = false;  // false: nothing is pinned
    int realtimeCpu = -1;
    cpu_set_t others;  // the process's CPUs without the real-time one
};

std::once_flag placementWarned;

// One line on standard error, once per process, for a placement that cannot
// be made; the program runs on where the kernel puts its threads.
void WarnPlacement(const char* what, int error) {
    std::call_once(placementWarned, [&] {
        std::fprintf(stderr, "halvik: %s: %s; threads run where the kernel puts them\n", what, std::strerror(error));
    });
}

// The CPUs of `mask` as a list of ranges, "0-3,6".
std::string CpuList(const cpu_set_t& mask) {
    std::string list;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (!CPU_ISSET(i, &mask)) continue;
        int last = i;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &mask)) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(i);
        if (last > i) list += '-' + std::to_string(last);
        i = last;
    }
    return list;
}

// HALVIK_RT_CPU: unset or empty for the default, else the number of a CPU
// this process may run on (digits only). Anything else stops start-up with
// one line and status 2, before any board is touched: a loop placed where
// the operator did not ask for it is an experiment run on other terms.
int ChosenCpu(const cpu_set_t& mask, int fallback) {
    const char* chosen = std::getenv("HALVIK_RT_CPU");
    if (chosen == nullptr || chosen[0] == '\0') return fallback;
    long n = -1;
    if (std::strspn(chosen, "0123456789") == std::strlen(chosen) && std::strlen(chosen) <= 6) n = std::atol(chosen);
    if (n < 0 || n >= CPU_SETSIZE || !CPU_ISSET(n, &mask)) {
        std::fprintf(stderr, "halvik: HALVIK_RT_CPU=\"%s\" is not valid: expected one of the CPUs this process may run on (%s)\n",
                     chosen, CpuList(mask).c_str());
        EndProcess(2);
    }
    return static_cast<int>(n);
}

Placement DecidePlacement() {
    Placement placement;
    CPU_ZERO(&placement.others);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) {
        WarnPlacement("cannot read the CPU affinity", errno);
        return placement;
    }
    int highest = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &mask)) highest = i;  // where isolcpus leaves the free CPU
    const int cpu = ChosenCpu(mask, highest);
    if (CPU_COUNT(&mask) < 2) return placement;  // one CPU: nothing to separate
    placement.pin = true;
    placement.realtimeCpu = cpu;
    placement.others = mask;
    CPU_CLR(cpu, &placement.others);
    if (CPU_COUNT(&placement.others) == 0) placement.others = mask;  // the chosen CPU is the only one
    return placement;
}

const Placement& ThePlacement() {
    static const Placement placement = DecidePlacement();
    return placement;
}

// --- Stacks ----------------------------------------------------------------------

// Memory is locked (mlockall), so every byte of every stack is resident from
// the thread's start: stacks sized to use, not the 8 MiB default.
constexpr std::size_t kStackBytes = kThreadStackBytes;

// Starts `entry` with the native attributes, on the CPUs for the program's
// other threads and with the layer's stack size.
int CreateNative(pthread_t* thread, pthread_attr_t* native, void* (*entry)(void*), void* arg) {
    // A process that runs one thread alone takes no locks: a second thread
    // would race it on every one.
    if (SoleThread()) return EPERM;
    ::pthread_attr_setstacksize(native, kStackBytes);
    const Placement& placement = ThePlacement();
    if (placement.pin) ::pthread_attr_setaffinity_np(native, sizeof placement.others, &placement.others);
    int rc = ::pthread_create(thread, native, entry, arg);
    if (rc == EINVAL && placement.pin) {
        // The kernel refused the CPUs (a cpuset changed since): said once,
        // and the thread starts where the kernel puts it.
        WarnPlacement("cannot place a thread on the CPUs without the loop", rc);
        cpu_set_t any;
        CPU_ZERO(&any);
        for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &any);
        ::pthread_attr_setaffinity_np(native, sizeof any, &any);
        rc = ::pthread_create(thread, native, entry, arg);
    }
    return rc;
}

// --- Signal stacks ---------------------------------------------------------------

// Mapped rather than taken from the heap: it is given back at the thread's
// exit without the allocator, and the leak checker does not count it.
struct SignalStack {
    void* base = nullptr;
    ~SignalStack() {
        if (base == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, kSignalStackBytes);
    }
};
thread_local SignalStack signalStack;

// The layer's threads begin here: their signal stack first, then the entry.
struct Start {
    void* (*entry)(void*);
    void* arg;
};

void* StartWithSignalStack(void* start) {
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    UseSignalStack();
    return s.entry(s.arg);
}

}  // namespace

bool UseSignalStack() {
    if (signalStack.base != nullptr) return true;
    void* base = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        std::fprintf(stderr, "halvik: no signal stack for a thread (mmap: %s)\n", std::strerror(errno));
        return false;
    }
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::fprintf(stderr, "halvik: no signal stack for a thread (sigaltstack: %s)\n", std::strerror(errno));
        ::munmap(base, kSignalStackBytes);
        return false;
    }
    signalStack.base = base;
    return true;
}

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
        const bool fifo = attr->policy == SCHED_FIFO_ && RealtimeAllowed();
        ::pthread_attr_setinheritsched(&native, PTHREAD_EXPLICIT_SCHED);
        ::pthread_attr_setschedpolicy(&native, fifo ? SCHED_FIFO : SCHED_OTHER);
        sched_param param{};
        param.sched_priority = fifo ? attr->priority : 0;
        ::pthread_attr_setschedparam(&native, &param);
    } else {
        ::pthread_attr_setinheritsched(&native, PTHREAD_INHERIT_SCHED);
    }
    pthread_t thread;
    auto* start = new Start{entry, arg};
    const int rc = CreateNative(&thread, &native, StartWithSignalStack, start);
    if (rc != 0) delete start;
    ::pthread_attr_destroy(&native);
    if (rc == 0 && id != nullptr) *id = static_cast<ThreadId>(thread);
    return rc;
}

int pthread_attr_destroy(ThreadAttr* attr) {
    if (attr == nullptr || !attr->initialised) return EINVAL;
    attr->initialised = false;
    return 0;
}

int pthread_setname_np(ThreadId id, const char* name) {
    if (name == nullptr) return EINVAL;
    char cut[16];
    std::snprintf(cut, sizeof cut, "%s", name);
    for (std::size_t n = std::strlen(cut); n > 0 && cut[n - 1] == ' '; --n) cut[n - 1] = '\0';
    return ::pthread_setname_np(static_cast<pthread_t>(id), cut);
}

ThreadId pthread_self() { return static_cast<ThreadId>(::pthread_self()); }

bool RealtimeFallbackUsed() { return !RealtimeAllowed(); }

bool TopFifoPriorityGranted() { return ProbeTopFifoPriority(); }

int RealtimeCpu() {
    const Placement& placement = ThePlacement();
    return placement.pin ? placement.realtimeCpu : -1;
}

int PlaceOnRealtimeCpu(ThreadId id) {
    const Placement& placement = ThePlacement();
    if (!placement.pin) return 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(placement.realtimeCpu, &one);
    const int rc = ::pthread_setaffinity_np(static_cast<pthread_t>(id), sizeof one, &one);
    if (rc != 0) WarnPlacement("cannot place the loop on its CPU", rc);
    return rc;
}

int DescribeThread(ThreadId id, char* text, std::size_t size) {
    int policy = 0;
    sched_param param{};
    int rc = ::pthread_getschedparam(static_cast<pthread_t>(id), &policy, &param);
    if (rc != 0) return std::snprintf(text, size, "unknown (%s)", std::strerror(rc));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    rc = ::pthread_getaffinity_np(static_cast<pthread_t>(id), sizeof cpus, &cpus);
    char list[128] = "";
    std::size_t used = 0;
    for (int cpu = 0; rc == 0 && cpu < CPU_SETSIZE && used + 8 < sizeof list; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        used += static_cast<std::size_t>(std::snprintf(list + used, sizeof list - used, "%s%d", used ? "," : "", cpu));
    }
    const char* name = policy == SCHED_FIFO ? "FIFO" : policy == SCHED_RR ? "RR" : "normal";
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        return std::snprintf(text, size, "%s %d on CPU %s", name, param.sched_priority, rc == 0 ? list : "?");
    }
    return std::snprintf(text, size, "%s scheduling on CPU %s", name, rc == 0 ? list : "?");
}

namespace detail {

void SetUpProgramThreads() {
    // Threads started outside the layer (the simulated rig's) get the same
    // stack size as the layer's own.
    // ThreadSanitizer adds its own room to every stack it starts, and a
    // thread started on these defaults then fails with EINVAL: its builds
    // keep the C library's default for the rig's threads.
#if !defined(__SANITIZE_THREAD__)
    pthread_attr_t defaults;
    ::pthread_attr_init(&defaults);
    ::pthread_attr_setstacksize(&defaults, kStackBytes);
    ::pthread_setattr_default_np(&defaults);
    ::pthread_attr_destroy(&defaults);
#endif
    const Placement& placement = ThePlacement();
    if (!placement.pin) return;
    const int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof placement.others, &placement.others);
    if (rc != 0) WarnPlacement("cannot keep the program's threads off the loop's CPU", rc);
}

}  // namespace detail

}  // namespace platform
