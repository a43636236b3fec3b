#include "framework/FatalExit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "framework/platform/ProcessEnd.h"

namespace {
std::atomic<void (*)()> fatalStop{nullptr};
}

void SetFatalStop(void (*stop)()) { fatalStop.store(stop); }

// The report has been printed already; the program's standard output is
// line-buffered, so the flush sends nothing more that could wait.
void FatalExit() {
    std::fflush(stdout);
    const bool first = platform::ClaimEnd(1);
    if (void (*stop)() = fatalStop.load(); stop != nullptr) stop();
    if (!first) platform::WaitForEnd();
    platform::FinishEnd();
}
