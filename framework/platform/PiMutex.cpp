#include "framework/platform/PiMutex.h"

namespace platform {

PiMutex::PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    inheriting_ = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
                  pthread_mutex_init(&mutex_, &attr) == 0;
    if (!inheriting_) pthread_mutex_init(&mutex_, nullptr);
    pthread_mutexattr_destroy(&attr);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

// A default-type mutex used as a lock_guard pairs only fails for misuse
// (relocking in the same thread), which the facade's structure rules out.
void PiMutex::lock() { pthread_mutex_lock(&mutex_); }

void PiMutex::unlock() { pthread_mutex_unlock(&mutex_); }

bool PiMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

}  // namespace platform
