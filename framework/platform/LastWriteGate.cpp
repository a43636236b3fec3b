#include "framework/platform/LastWriteGate.h"

#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// The system's id of the calling thread, asked once per thread.
int ThisThread() {
    thread_local const int id = static_cast<int>(::gettid());
    return id;
}

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the gate is shut from signal handlers");

}  // namespace

// The writer announces itself before it looks at the gate, the handler shuts
// the gate before it looks for a writer (both in one total order): either the
// writer sees the gate shut, or the handler sees the writer and waits.
bool LastWriteGate::Enter() {
    writer_.store(ThisThread());
    if (!shut_.load()) return true;
    writer_.store(0);
    return false;
}

void LastWriteGate::Leave() { writer_.store(0); }

void LastWriteGate::ShutFromSignal() {
    shut_.store(true);
    // gettid() itself, not the cached id: the first call of a thread-local's
    // initialiser is no business of a signal handler.
    const int self = static_cast<int>(::gettid());
    constexpr long kPauseNs = 20000;
    for (long waited = 0; waited < kWaitNs; waited += kPauseNs) {
        const int writer = writer_.load();
        if (writer == 0 || writer == self) return;
        // A sleep, not a spin: the writer may be waiting for this processor.
        const timespec pause{0, kPauseNs};
        ::nanosleep(&pause, nullptr);
    }
    abandoned_.store(writer_.load());
}

// The writers of a board are kept apart by the facade's lock, so the id
// changes only when the abandoned writer leaves: no other writer gets in.
bool LastWriteGate::LateWriterLeft() {
    const int late = abandoned_.load();
    if (late == 0 || writer_.load() == late) return false;
    abandoned_.store(0);
    return true;
}

}  // namespace platform
