#include "framework/platform/ProcessEnd.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

std::atomic<bool> claimed{false};
std::atomic<int> claimedStatus{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the claim is made from signal handlers too");

}  // namespace

bool ClaimEnd(int status) {
    bool expected = false;
    if (!claimed.compare_exchange_strong(expected, true)) return false;
    claimedStatus.store(status);
    return true;
}

bool EndClaimed() { return claimed.load(); }

void WaitForEnd() {
    for (;;) pause();
}

// The exit handlers run on the ending thread. Ended from the loop's control
// thread, that is a FIFO thread on the real-time CPU, above the loop's body
// there: a handler that needs the other threads to run while it waits for
// them (the leak checker stops every thread at exit, and yields while it
// does) would wait for ever. The ending thread takes normal scheduling first;
// the motor is safe by then, and nothing of the loop runs after it.
void FinishEnd() {
    const sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);  // 0: the calling thread
    std::exit(claimedStatus.load());
}

namespace test {

void ForgetEnd() {
    claimedStatus.store(0);
    claimed.store(false);
}

}  // namespace test

void EndProcess(int status) {
    if (!ClaimEnd(status)) WaitForEnd();
    FinishEnd();
}

}  // namespace platform
