// The rig's time base.
//
// Every board model and the plant take their time from one RigClock, so that a
// test can drive the rig's time by hand while the program runs on the
// processor's cycle counter. Times are nanoseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/platform/PiMutex.h"

namespace sim {

class RigClock {
public:
    virtual ~RigClock() = default;
    // The rig's time now, in ns.
    virtual std::uint64_t Now() = 0;
    // Lets the calling thread's time run on until `t`: a port access holds the
    // bus for its duration this way. Returns at once when `t` has passed.
    virtual void SpendUntil(std::uint64_t t) = 0;
    // Called at each rising edge of the controller's sync line, at rig time
    // `now`; returns the rig time of that edge. The plain clocks keep `now`.
    virtual std::uint64_t SyncEdge(std::uint64_t now) { return now; }
};

// The processor's clock: platform::RawClockCycles (CLOCK_MONOTONIC in ns).
// SpendUntil busy-waits: an ISA I/O cycle holds the processor, it does not
// sleep, and no sleep on these machines is shorter than tens of microseconds.
class SystemRigClock final : public RigClock {
public:
    std::uint64_t Now() override;
    void SpendUntil(std::uint64_t t) override;
};

// The wall clock with the machine's stalls taken out.
//
// A shared virtual machine stalls now and then for tens of ms. On the plain
// wall clock the plant moves on meanwhile, while the whole machine, the
// controller included, stands still: a balancing run would end on a stall of
// the host, not on a fault of the controller. So a gap of more than
// `maxGapNs` between two readings of the clock (the controller reads the rig
// hundreds of times per cycle) counts as `maxGapNs`, and the rig owes the rest
// of it to the wall. The debt is repaid at sync pulses that come back to back
// (less than half a sample period after the previous one): cycles that the
// controller runs back to back to catch up with its ticks move the plant on
// one period each, as they would on a real-time machine, and the rig's time
// never runs ahead of the wall. Pulses a little early by the ordinary jitter
// of the ticks repay nothing, so the periods the controller measures stay
// true on average. Ticks that the controller
// skips as overruns leave the debt standing: those periods the plant did not
// live through either. Without stalls the rig's time is the wall clock's.
// The rig installs this clock as the controller's cycle counter, so that the
// controller's periods and rates are measured in the same time.
class StallFreeRigClock final : public RigClock {
public:
    StallFreeRigClock(RigClock& wall, std::uint64_t periodNs, std::uint64_t maxGapNs);

    std::uint64_t Now() override;
    void SpendUntil(std::uint64_t t) override;
    std::uint64_t SyncEdge(std::uint64_t now) override;
    // Wall time taken out so far and not yet repaid, ns.
    std::uint64_t Debt();

private:
    std::uint64_t NowLocked();

    RigClock& wall_;
    const std::uint64_t period_;
    const std::uint64_t maxGap_;
    // Held for a reading of the clock and a few sums, by the loop, the
    // console and the rig's threads alike: priority-inheriting, so that the
    // loop never waits behind a preempted console thread.
    platform::PiMutex mutex_;
    std::uint64_t lastWall_;
    std::uint64_t debt_ = 0;
    bool synced_ = false;
    std::uint64_t lastEdge_ = 0;
};

// The rig's time locked to the controller's cycles: each rising edge of the
// sync line comes exactly one sample period after the previous one, and in
// between only the port accesses move the time on (1 µs each, so the frame
// wait and the conversions take their rig time as on the bus). How fast the
// machine runs the loop then touches nothing the plant lives through: a late
// tick, a stall of the host or a tick the loop skips as an overrun costs the
// plant no time, and every period the controller measures is the nominal one
// give or take the bus time of its cycles. For runs that are not about
// timing; the time is that of the cycles run, not of the wall.
class CycleRigClock final : public RigClock {
public:
    CycleRigClock(std::uint64_t periodNs, std::uint64_t start) : period_(periodNs), now_(start) {}

    std::uint64_t Now() override { return now_.load(std::memory_order_acquire); }
    // Moves the time on to `t` at once: nothing waits for the wall.
    void SpendUntil(std::uint64_t t) override;
    // One period after the previous edge (the first edge keeps `now`), or
    // `now` if a cycle's accesses ever took longer than that.
    std::uint64_t SyncEdge(std::uint64_t now) override;

private:
    const std::uint64_t period_;
    std::atomic<std::uint64_t> now_;
    // Only the write that raises the sync line calls SyncEdge, under the
    // rig's bus lock: these two need no lock of their own.
    bool synced_ = false;
    std::uint64_t lastEdge_ = 0;
};

// A clock that moves only when told to, or when a port access spends time.
// Safe to read and advance from several threads.
class ManualRigClock final : public RigClock {
public:
    explicit ManualRigClock(std::uint64_t start = 0) : now_(start) {}

    std::uint64_t Now() override { return now_.load(std::memory_order_acquire); }
    void SpendUntil(std::uint64_t t) override {
        // A process that runs one thread alone has no other advance that a
        // plain store could lose.
        if (platform::SoleThread()) {
            SpendAlone(t);
            return;
        }
        SpendUntilShared(t);
    }
    // Now and SpendUntil for a caller that knows that platform::SoleThread()
    // holds.
    std::uint64_t NowAlone() const { return now_.load(std::memory_order_relaxed); }
    void SpendAlone(std::uint64_t t) {
        if (now_.load(std::memory_order_relaxed) < t) now_.store(t, std::memory_order_release);
    }
    void Advance(std::uint64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }

private:
    void SpendUntilShared(std::uint64_t t);

    std::atomic<std::uint64_t> now_;
};

}  // namespace sim
