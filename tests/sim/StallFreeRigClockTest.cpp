// The rig's clock with the machine's stalls taken out.
#include <gtest/gtest.h>

#include "sim/RigClock.h"

namespace sim::test {
namespace {

constexpr std::uint64_t kPeriod = 1250000;  // ns, 800 Hz
constexpr std::uint64_t kMaxGap = 2500000;

TEST(StallFreeRigClock, IsTheWallClockWhileNothingStalls) {
    ManualRigClock wall(1000);
    StallFreeRigClock rig(wall, kPeriod, kMaxGap);
    for (int cycle = 0; cycle < 5; ++cycle) {
        wall.Advance(kPeriod);
        EXPECT_EQ(rig.SyncEdge(rig.Now()), wall.Now());
        wall.Advance(10000);  // an ADC conversion inside the cycle
        EXPECT_EQ(rig.Now(), wall.Now());
    }
    EXPECT_EQ(rig.Debt(), 0u);
}

TEST(StallFreeRigClock, AStallCountsAsTheLongestGapAndBackToBackCyclesRepayIt) {
    ManualRigClock wall(0);
    StallFreeRigClock rig(wall, kPeriod, kMaxGap);
    rig.SyncEdge(rig.Now());  // rig and wall at 0
    wall.Advance(15000000);   // a 15 ms stall of the machine
    // 2.5 ms of it counted: 12.5 ms owed.
    EXPECT_EQ(rig.Now(), kMaxGap);
    EXPECT_EQ(rig.Debt(), 12500000u);
    // The controller catches up with the ticks it missed: back to back, 100 µs
    // apart; each edge moves the plant one period on from the previous edge.
    std::uint64_t edge = rig.SyncEdge(rig.Now());
    EXPECT_EQ(edge, kMaxGap);  // the first edge after the stall: the gap already moved it
    for (int i = 0; i < 4; ++i) {
        wall.Advance(100000);
        const std::uint64_t next = rig.SyncEdge(rig.Now());
        EXPECT_EQ(next, edge + kPeriod);
        edge = next;
    }
    EXPECT_EQ(rig.Debt(), 12500000u - 4 * (kPeriod - 100000));
    EXPECT_LE(rig.Now(), wall.Now());
}

TEST(StallFreeRigClock, NeverRunsAheadOfTheWallNorBackwards) {
    ManualRigClock wall(0);
    StallFreeRigClock rig(wall, kPeriod, kMaxGap);
    wall.Advance(3000000);  // a short stall: 0.5 ms owed
    std::uint64_t last = rig.Now();
    for (int i = 0; i < 20; ++i) {
        wall.Advance(100000);
        const std::uint64_t t = rig.SyncEdge(rig.Now());
        EXPECT_GE(t, last);
        EXPECT_LE(t, wall.Now());
        last = t;
    }
    EXPECT_EQ(rig.Debt(), 0u);
    EXPECT_EQ(rig.Now(), wall.Now());
}

// Debt left from a stall (or from start-up) must not leak into ordinary
// cycles: a pulse early by the ticks' jitter repays nothing, or the periods the
// controller measures would come out longer than the wall's on average.
TEST(StallFreeRigClock, PulsesEarlyByJitterRepayNothing) {
    ManualRigClock wall(0);
    StallFreeRigClock rig(wall, kPeriod, kMaxGap);
    rig.SyncEdge(rig.Now());
    wall.Advance(10000000);  // 7.5 ms owed
    std::uint64_t last = rig.SyncEdge(rig.Now());
    const std::uint64_t debt = rig.Debt();
    for (std::uint64_t gap : {1200000ull, 1300000ull, 1150000ull, 1350000ull}) {
        wall.Advance(gap);
        const std::uint64_t edge = rig.SyncEdge(rig.Now());
        EXPECT_EQ(edge - last, gap);
        last = edge;
    }
    EXPECT_EQ(rig.Debt(), debt);
}

TEST(StallFreeRigClock, SpendingHoldsTheWallClock) {
    ManualRigClock wall(0);
    StallFreeRigClock rig(wall, kPeriod, kMaxGap);
    rig.SpendUntil(rig.Now() + 1000);
    EXPECT_EQ(wall.Now(), 1000u);
}

}  // namespace
}  // namespace sim::test
