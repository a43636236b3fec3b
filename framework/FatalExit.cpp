#include "framework/FatalExit.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "framework/platform/ProcessEnd.h"

namespace {
std::atomic<void (*)()> fatalStop{nullptr};
}

void SetFatalStop(void (*stop)()) { fatalStop.store(stop); }

void FatalExit(const char* format, ...) {
    platform::BeginEnd(1, [] {
        if (void (*stop)() = fatalStop.load(); stop != nullptr) stop();
    });
    char report[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(report, sizeof report, format, arguments);
    va_end(arguments);
    platform::NoteEndReport(report);
    std::fputs(report, stdout);
    std::fflush(stdout);
    platform::FinishEnd();
}
