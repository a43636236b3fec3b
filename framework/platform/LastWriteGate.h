// Lets a crash handler make the last write of a board's registers.
//
// A register write of the boards may take several port accesses (an analog
// output: low byte, channel, high nibble, strobe). A crash handler that
// writes the safe value while a thread on another processor is inside such a
// sequence would see its own bytes mixed with that thread's, and that
// thread's later bytes land last. The drivers' writers pass this gate, one at
// a time (the facade's lock of the board keeps them apart); the handler shuts
// it, waits for a writer on another thread to leave, and writes after it. No
// writer passes once it is shut.
#pragma once

#include <atomic>

namespace platform {

class LastWriteGate {
public:
    // A writer of the board, before its first access: true to go on, false
    // once the gate is shut (write nothing). Leave() after the last access,
    // whatever Enter() returned.
    bool Enter();
    void Leave();

    // From a crash handler: shuts the gate, then waits until no writer on
    // another thread is inside, at most kWaitNs (a writer that is not running
    // - preempted on the handler's processor - is not waited for beyond it).
    // The calling thread's own write, if the signal interrupted one, is
    // abandoned: that thread never goes back to it. Async-signal-safe.
    void ShutFromSignal();

    // From the crash handler, after its write: true when the shut stopped
    // waiting for a writer that has left since. That writer got its
    // processor back after the handler's bytes and wrote its own after them
    // (a stale enable bit, the rest of an analog code and its strobe): the
    // handler writes its safe value again. Async-signal-safe.
    bool LateWriterLeft();

    static constexpr long kWaitNs = 2000000;

private:
    std::atomic<int> writer_{0};  // the thread id of the writer inside, or 0
    std::atomic<bool> shut_{false};
    std::atomic<int> abandoned_{0};  // the writer the shut stopped waiting for, or 0
};

}  // namespace platform
