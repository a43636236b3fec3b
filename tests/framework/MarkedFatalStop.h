// The framework's fatal paths in a death test: the stop that the program would
// register writes "motor stopped" to standard error instead, where the reports
// go as well, so that a test sees the report and the stop in their order.
#pragma once

#include <unistd.h>

#include "framework/FatalExit.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {

// The stand-in for the program's motor stop; runs on a failing thread, so it
// only writes.
inline void MarkStop() {
    static const char text[] = "motor stopped\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
}

// First in a death statement: reports to standard error, MarkStop as the stop.
inline void MarkFatalStops() {
    StdoutToStderr();
    SetFatalStop(MarkStop);
}

}  // namespace halvik::test
