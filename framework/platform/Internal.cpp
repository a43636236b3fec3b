/*
 * Sets up the layer's mutexes and condition variables through temporary attribute objects,
 * destroyed once the object has taken their settings.
 */
#include "framework/platform/Internal.h"

namespace platform::detail {

void InitPiMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    ::pthread_mutex_init(mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
}

// Timed waits on this condition take absolute deadlines on CLOCK_MONOTONIC, the clock Now() reads.
void InitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    ::pthread_condattr_init(&attr);
    ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    ::pthread_cond_init(cond, &attr);
    ::pthread_condattr_destroy(&attr);
}

}  // namespace platform::detail
