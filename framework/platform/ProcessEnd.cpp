#include "framework/platform/ProcessEnd.h"

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::atomic<bool> claimed{false};
std::atomic<int> claimedStatus{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the claim is made from signal handlers too");

// Written by the claim's winner alone, before FinishEnd reads it.
char endReport[256] = "";
std::atomic<int> endSignal{0};
std::atomic<EndHook> endHook{nullptr};
// The hook runs once, whichever end reaches it first.
std::atomic<bool> hookRan{false};

void RunEndHook(int status, int signo, const char* report) {
    EndHook hook = endHook.load();
    if (hook == nullptr || hookRan.exchange(true)) return;
    hook(status, signo, report);
}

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
    RunEndHook(claimedStatus.load(), endSignal.load(), endReport);
    const sched_param normal{};
    sched_setscheduler(0, SCHED_OTHER, &normal);  // 0: the calling thread
    std::exit(claimedStatus.load());
}

namespace test {

void ForgetEnd() {
    claimedStatus.store(0);
    claimed.store(false);
    endReport[0] = '\0';
    endSignal.store(0);
    hookRan.store(false);
}

}  // namespace test

void NoteEndReport(const char* line) {
    std::size_t n = 0;
    while (n + 1 < sizeof endReport && line[n] != '\0' && line[n] != '\n') {
        endReport[n] = line[n];
        ++n;
    }
    endReport[n] = '\0';
}

void NoteEndSignal(int signo) { endSignal.store(signo); }

namespace {

// The report's tail, for every end that reports.
[[noreturn]] void ReportAndFinish(void (*before)(void*), void* context, const char* format, va_list arguments) {
    flockfile(stdout);
    if (before != nullptr) before(context);
    char report[sizeof endReport];
    std::vsnprintf(report, sizeof report, format, arguments);
    NoteEndReport(report);
    std::fputs(report, stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    FinishEnd();
}

}  // namespace

void ReportEnd(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ReportAndFinish(nullptr, nullptr, format, arguments);
}

void ReportEndV(const char* format, va_list arguments) { ReportAndFinish(nullptr, nullptr, format, arguments); }

void ReportEndAfter(void (*before)(void*), void* context, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ReportAndFinish(before, context, format, arguments);
}

void SetEndHook(EndHook hook) {
    endHook.store(hook);
    hookRan.store(false);
}

void CrashEnd(int signo) { RunEndHook(-1, signo, ""); }

namespace {

// The thread id of the first crash, or 0.
std::atomic<int> crashingThread{0};

static_assert(std::atomic<int>::is_always_lock_free, "the crash is claimed from signal handlers");

sigset_t crashSignals;

// A crash signal sent to a thread of the process that has not taken it yet
// (the thread waits for a processor, or has it blocked for a moment): the
// pending sets of every thread and of the process, as the system lists them.
bool CrashSignalPending() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool pending = false;
    for (dirent* task; !pending && (task = readdir(tasks)) != nullptr;) {
        if (task->d_name[0] == '.') continue;
        char path[sizeof "/proc/self/task//status" + sizeof task->d_name];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/status", task->d_name);
        FILE* status = std::fopen(path, "r");
        if (status == nullptr) continue;
        char line[128];
        while (!pending && std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "SigPnd:", 7) != 0 && std::strncmp(line, "ShdPnd:", 7) != 0) continue;
            const unsigned long long bits = std::strtoull(line + 7, nullptr, 16);
            for (int signo = 1; signo < 64 && !pending; ++signo)
                pending = (bits >> (signo - 1) & 1) != 0 && sigismember(&crashSignals, signo) == 1;
        }
        std::fclose(status);
    }
    closedir(tasks);
    return pending;
}

// Either the exit's last handler sees the crash claimed and waits for it, or
// the crash is claimed after the exit handlers are all done. A crash signal
// already sent and not yet taken is waited for as well, for at most 200 ms
// (a thread that keeps it blocked does not hold the exit).
void WaitForACrash() {
    constexpr int kPendingWaitMs = 200;
    for (int waited = 0; crashingThread.load() == 0; ++waited) {
        if (waited >= kPendingWaitMs || !CrashSignalPending()) return;
        const timespec millisecond{0, 1000000};
        ::nanosleep(&millisecond, nullptr);
    }
    for (;;) pause();
}

}  // namespace

bool ClaimCrash() {
    const int self = static_cast<int>(::gettid());
    int none = 0;
    if (crashingThread.compare_exchange_strong(none, self)) return true;
    if (none == self) return false;
    // The first crash ends the process; its signal ends this thread too.
    for (;;) pause();
}

void HoldExitForCrashes(const sigset_t& signals) {
    crashSignals = signals;
    std::atexit(WaitForACrash);
}

void EndProcess(int status) {
    if (!ClaimEnd(status)) WaitForEnd();
    FinishEnd();
}

}  // namespace platform
