// A mutex with priority inheritance: a normal-priority thread of the rig (the
// vision computer's connector, the interrupt pulser, the console) that holds
// it while the 800 Hz loop waits is raised to the loop's priority for that
// time, so a port access never waits behind a preempted low-priority thread.
#pragma once

#include <pthread.h>

namespace sim {

class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace sim
