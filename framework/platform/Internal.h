// What the services of the platform layer share: the monotonic clock they
// all run on, and the priority-inheriting locks of their tables. Internal to
// framework/platform; the program sees Platform.h only.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace platform::detail {

constexpr long kNsPerSec = 1000000000L;
// A shorter tick or timer interval would swamp the machine.
constexpr unsigned long kMinTickNs = 10000;

// The one clock of the layer: timers, sleeps, time-outs and ClockCycles.
inline timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

inline std::int64_t ToNs(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec; }

inline timespec FromNs(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    t.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return t;
}

// A mutex that lends its holder the priority of whoever waits for it, and a
// condition variable that measures its time-outs on the monotonic clock.
void InitPiMutex(pthread_mutex_t* mutex);
void InitMonotonicCond(pthread_cond_t* cond);

class Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { ::pthread_mutex_lock(mutex_); }
    ~Lock() { ::pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// Keeps the calling thread, and every thread it starts from now on, off the
// loop's CPU, and gives threads started outside the layer the layer's stack
// size. ThreadCtl calls it at start-up, before the simulated rig starts its
// threads.
void SetUpProgramThreads();

}  // namespace platform::detail

namespace platform {
struct AccessTap;
namespace detail {
// The installed access tap (AccessTap.h), or nullptr.
const AccessTap* InstalledTap();
}  // namespace detail
}  // namespace platform
