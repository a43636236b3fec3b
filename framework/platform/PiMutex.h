// A mutex with priority inheritance, for the short locks between the sample
// loop and lower-priority threads (the I/O facade's board locks, the simulated
// rig's bus).
//
// While a low-priority thread holds it and the loop waits for it, the holder
// runs at the loop's priority, so a thread of middle priority cannot keep the
// holder (and with it the loop) off the processor. std::mutex cannot ask for
// that protocol, hence pthread's mutex with PTHREAD_PRIO_INHERIT.
//
// A process that runs one thread alone (a lock-step run, forked from its
// caller, where one thread drives the loop and the whole rig) has no other
// thread to contend any of these locks: once it has said so with
// DeclareSoleThread, lock and unlock only mark the lock held, so that a
// signal handler that tries the lock still finds it taken by the code it
// interrupted.
#pragma once

#include <pthread.h>

#include <atomic>

namespace platform {

// From now on this process runs the calling thread alone: every PiMutex takes
// no lock, and the layer starts no thread (pthread_create fails with EPERM).
// False, and nothing changes, when the process has another thread already.
// Declare it before any PiMutex is taken: a lock held when it is declared is
// released as if it were unheld.
bool DeclareSoleThread();
// Whether DeclareSoleThread has been called and accepted.
namespace detail {
inline std::atomic<bool> soleThread{false};
}
inline bool SoleThread() { return detail::soleThread.load(std::memory_order_relaxed); }

class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    // BasicLockable, for std::lock_guard. Lock and unlock allocate nothing.
    // Alone, the compiler fences keep the accesses made under the lock
    // between the marks, where a signal handler of the thread sees them.
    void lock() {
        if (SoleThread()) {
            LockAlone();
            return;
        }
        LockShared();
    }
    void unlock() {
        if (SoleThread()) {
            UnlockAlone();
            return;
        }
        UnlockShared();
    }
    // Lock and unlock for a caller that knows that SoleThread() holds: the
    // marks alone, without asking again.
    void LockAlone() {
        held_.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    void UnlockAlone() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        held_.store(false, std::memory_order_relaxed);
    }
    // False when another thread - or the calling one (from a signal handler)
    // - holds it.
    bool try_lock();

    // False only where the system refused the inheriting protocol and the lock
    // fell back to a plain mutex.
    bool PriorityInheriting() const { return inheriting_; }

private:
    void LockShared();
    void UnlockShared();

    pthread_mutex_t mutex_;
    bool inheriting_ = false;
    // Held, in a process that runs one thread alone; read by a signal
    // handler of that thread.
    std::atomic<bool> held_{false};
};

}  // namespace platform
