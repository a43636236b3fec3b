#include "framework/FatalExit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "framework/platform/ProcessEnd.h"

namespace {
std::atomic<void (*)()> fatalStop{nullptr};
}

void SetFatalStop(void (*stop)()) { fatalStop.store(stop); }

void FatalExit() {
    const bool first = platform::ClaimEnd(1);
    if (void (*stop)() = fatalStop.load(); stop != nullptr) stop();
    if (!first) platform::WaitForEnd();
    std::fflush(stdout);
    platform::FinishEnd();
}
