/*
 * Ends the process after a framework failure: it claims the end, runs the registered motor stop,
 * reports, and exits with status 1.
 */
#include "framework/FatalExit.h"

#include <atomic>
#include <cstdarg>

#include "framework/platform/ProcessEnd.h"

namespace {
std::atomic<void (*)()> fatalStop{nullptr};
}

void SetFatalStop(void (*stop)()) { fatalStop.store(stop); }

void FatalExit(const char* format, ...) {
    platform::BeginEnd(1, [] {
        if (void (*stop)() = fatalStop.load(); stop != nullptr) stop();
    });
    va_list arguments;
    va_start(arguments, format);
    platform::ReportEndV(format, arguments);
}
