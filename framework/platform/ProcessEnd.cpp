#include "framework/platform/ProcessEnd.h"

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

void FinishEnd() { std::exit(claimedStatus.load()); }

void EndProcess(int status) {
    if (!ClaimEnd(status)) WaitForEnd();
    FinishEnd();
}

}  // namespace platform
