#include "framework/FatalExit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<void (*)()> fatalStop{nullptr};
}

void SetFatalStop(void (*stop)()) { fatalStop.store(stop); }

void FatalExit() {
    std::fflush(stdout);
    if (void (*stop)() = fatalStop.load(); stop != nullptr) stop();
    std::exit(1);
}
