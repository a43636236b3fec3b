// A piece of work in a child process of its own, with memory shared across
// the fork for what it leaves behind.
//
// The controller ends itself with exit() on its fatal stops, and a replayed
// crash ends by its signal: run in a child, either ends the child alone, and
// what the work wrote to the shared memory up to that moment stays readable
// by the caller. The caller sees how the child ended (its status) and,
// where asked, everything it printed.
//
// Several threads may each run children at once (a sweep runs its runs so):
// each run has its own memory and its own pipe, and the child holds the
// forking thread alone. A child forked by another thread meanwhile holds
// copies of the pipe's ends too: a kept output then ends for the caller when
// both children have ended, the same output a little later.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace lockstep {

// How a child ended.
struct ChildEnd {
    std::string error;   // the child could not be started (pipe, fork): why; "" when it ran
    int status = 0;      // its wait status
    std::string output;  // what it wrote to its standard output, when kept

    bool Ran() const { return error.empty(); }
    bool Signalled() const;
    int Signal() const;      // the signal that ended it, when Signalled()
    int ExitStatus() const;  // its exit status, when not Signalled()
    // "the <whose>'s process died of signal 11" or "... ended with status 3".
    std::string Why(const char* whose) const;
};

class ChildRun {
public:
    enum class Output {
        kKept,       // collected into ChildEnd::output
        kDiscarded,  // sent to /dev/null
    };

    // Exit status of a child that could not set its standard output up.
    static constexpr int kSetUpFailed = 2;

    // Maps `bytes` of memory shared with the children, zeroed.
    explicit ChildRun(std::size_t bytes);
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // The shared memory; nullptr when it could not be mapped (MapError says why).
    void* Memory() const { return memory_; }
    const std::string& MapError() const { return mapError_; }

    // Runs `body` in a child process and waits for it to end: by leaving
    // `body` (status 0), by exit() or _exit() anywhere inside it, or by a
    // signal. An exit() runs the exit handlers `body` registered, and
    // passes its status on. Only the standard output is redirected: the
    // standard error stays the caller's.
    ChildEnd Run(Output output, const std::function<void()>& body);

private:
    std::size_t bytes_;
    void* memory_ = nullptr;
    std::string mapError_;
};

}  // namespace lockstep
