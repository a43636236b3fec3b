// The rig's time base.
//
// Every board model and the plant take their time from one RigClock, so that a
// test can drive the rig's time by hand while the program runs on the
// processor's cycle counter. Times are nanoseconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

class RigClock {
public:
    virtual ~RigClock() = default;
    // The rig's time now, in ns.
    virtual std::uint64_t Now() = 0;
    // Lets the calling thread's time run on until `t`: a port access holds the
    // bus for its duration this way. Returns at once when `t` has passed.
    virtual void SpendUntil(std::uint64_t t) = 0;
};

// The program's clock: platform::ClockCycles (CLOCK_MONOTONIC_RAW in ns).
// SpendUntil busy-waits: an ISA I/O cycle holds the processor, it does not
// sleep, and no sleep on these machines is shorter than tens of microseconds.
class SystemRigClock final : public RigClock {
public:
    std::uint64_t Now() override;
    void SpendUntil(std::uint64_t t) override;
};

// A clock that moves only when told to, or when a port access spends time.
// Safe to read and advance from several threads.
class ManualRigClock final : public RigClock {
public:
    explicit ManualRigClock(std::uint64_t start = 0) : now_(start) {}

    std::uint64_t Now() override { return now_.load(std::memory_order_acquire); }
    void SpendUntil(std::uint64_t t) override;
    void Advance(std::uint64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }

private:
    std::atomic<std::uint64_t> now_;
};

}  // namespace sim
