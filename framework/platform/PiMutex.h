// A mutex with priority inheritance, for the short locks between the sample
// loop and lower-priority threads (the I/O facade's board locks, the simulated
// rig's bus).
//
// While a low-priority thread holds it and the loop waits for it, the holder
// runs at the loop's priority, so a thread of middle priority cannot keep the
// holder (and with it the loop) off the processor. std::mutex cannot ask for
// that protocol, hence pthread's mutex with PTHREAD_PRIO_INHERIT.
#pragma once

#include <pthread.h>

namespace platform {

class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    // BasicLockable, for std::lock_guard. Lock and unlock allocate nothing.
    void lock();
    void unlock();
    // False when another thread - or the calling one - holds it.
    bool try_lock();

    // False only where the system refused the inheriting protocol and the lock
    // fell back to a plain mutex.
    bool PriorityInheriting() const { return inheriting_; }

private:
    pthread_mutex_t mutex_;
    bool inheriting_ = false;
};

}  // namespace platform
