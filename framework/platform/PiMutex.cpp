#include "framework/platform/PiMutex.h"

#include <dirent.h>

namespace platform {

namespace {

// The threads of this process, from the kernel's list of its tasks; 0 when
// the list cannot be read.
int ThreadsNow() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int n = 0;
    while (const dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
    closedir(tasks);
    return n;
}

}  // namespace

// ThreadSanitizer runs a thread of its own in the process, which takes none
// of the program's locks.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

bool DeclareSoleThread() {
    if (ThreadsNow() > 1 + kSanitizerThreads) return false;
    detail::soleThread.store(true, std::memory_order_relaxed);
    return true;
}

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
void PiMutex::LockShared() { pthread_mutex_lock(&mutex_); }

void PiMutex::UnlockShared() { pthread_mutex_unlock(&mutex_); }

bool PiMutex::try_lock() {
    if (SoleThread()) {
        if (held_.load(std::memory_order_relaxed)) return false;
        held_.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return true;
    }
    return pthread_mutex_trylock(&mutex_) == 0;
}

}  // namespace platform
