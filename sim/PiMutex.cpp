/*
 * Builds the pthread mutex with the priority-inheritance protocol; the attribute object is needed
 * only for init, so it is destroyed right after.
 */
#include "sim/PiMutex.h"

namespace sim {

PiMutex::PiMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

PiMutex::~PiMutex() { pthread_mutex_destroy(&mutex_); }

}  // namespace sim
