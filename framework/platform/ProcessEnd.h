// The one way out of the program.
//
// A quit, a signal's shutdown and every fatal stop (of the loop, the I/O
// facade and the framework) may come from different threads at nearly the
// same time, and two threads in exit() at once is undefined behaviour. Each of
// them claims the end here and makes the motor safe on the boards: the first
// claim wins and fixes the exit status; a later claimant stops the motor too,
// then only waits for the winner's exit, without a report of its own.
#pragma once

#include <signal.h>

#include <cstdarg>

namespace platform {

// Claims the end of the process for `status`; true for the first caller only.
// Async-signal-safe and lock-free.
bool ClaimEnd(int status);

// True once some thread has claimed the end.
bool EndClaimed();

// The caller lost the claim: it waits for the winner to end the process.
[[noreturn]] void WaitForEnd();

// The winner, after its report: ends the process through exit() with the
// status it claimed (the exit handlers run once, on this thread).
[[noreturn]] void FinishEnd();

// ClaimEnd, then FinishEnd for the winner and WaitForEnd for any later caller.
// The caller makes the motor safe before it.
[[noreturn]] void EndProcess(int status);

// How every end begins, in this order: the claim for `status`; `stop`, which
// makes the motor safe, whoever won the claim; and for a later claimant, the
// wait for the first end's exit (this then never returns). Returns to the
// first claimant only, with the motor safe: it reports, waits what it waits,
// and calls FinishEnd. The claim comes first, so that an end keeps its status
// whatever ends begin while its motor is being stopped; the stop comes before
// any wait, so that a later end finds the motor safe even when the first one
// is held up in its report.
template <typename Stop>
void BeginEnd(int status, Stop&& stop) {
    const bool first = ClaimEnd(status);
    stop();
    if (!first) WaitForEnd();
}

// The first claimant's report, and the end: the line made from `format` (as
// printf's; at most 255 characters) is noted for the recorder
// (NoteEndReport), printed on standard output, which is flushed, and
// FinishEnd ends the process. ReportEndAfter runs `before(context)` first,
// with standard output locked until the line is printed, so that what it
// prints (the failing values) and the line stay together, no other thread's
// line between them.
[[noreturn]] void ReportEnd(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void ReportEndV(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
[[noreturn]] void ReportEndAfter(void (*before)(void*), void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// How the run ended, for whoever records it (the flight recorder). The
// winner of the claim notes its report line, as printed, before FinishEnd,
// and a shutdown by a signal notes the signal. Async-signal-safe.
void NoteEndReport(const char* line);
void NoteEndSignal(int signo);

// Runs once: in FinishEnd, on the ending thread, before the exit handlers
// (`status` the exit status, `signo` a noted signal or 0, `report` the
// noted line or ""), or in a crash handler through CrashEnd (`status` -1,
// `signo` the crash signal). It must be async-signal-safe. nullptr: none.
using EndHook = void (*)(int status, int signo, const char* report);
void SetEndHook(EndHook hook);
// For a handler of a crash signal, before the process ends without its exit
// handlers. Async-signal-safe.
void CrashEnd(int signo);

// A crash against the other ends. The handler of a crash signal claims the
// crash first: the first crashing thread gets true, makes the motor safe and
// ends the process by its signal. A crash of another thread meanwhile waits
// here for that end, and never returns: its signal's action is not put back
// to the default while the first one's stop is under way, so that nothing
// ends the process before the motor is safe. Async-signal-safe.
bool ClaimCrash();

// Installs the exit handler that runs last of all: an exit under way (a
// quit, a signal's shutdown, a fatal stop) that finds a crash claimed waits
// there for the crash to end the process, so that a crash ends as that
// crash, also during another end's report and exit handlers. One of
// `crashSignals` sent to a thread and not yet taken is waited for too (at
// most 200 ms). A crash claimed once that handler has run (the exit handlers
// all done, the process in its last microseconds) ends with the exit's
// status. Call before any other exit handler is registered; once.
void HoldExitForCrashes(const sigset_t& crashSignals);

}  // namespace platform
