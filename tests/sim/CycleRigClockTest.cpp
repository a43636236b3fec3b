// The rig's clock locked to the controller's cycles.
#include <gtest/gtest.h>

#include "sim/RigClock.h"

namespace sim::test {
namespace {

constexpr std::uint64_t kPeriod = 1250000;  // ns, 800 Hz

TEST(CycleRigClock, EachSyncEdgeIsOnePeriodAfterThePreviousWhateverTheCycleDid) {
    CycleRigClock rig(kPeriod, 5000);
    EXPECT_EQ(rig.SyncEdge(rig.Now()), 5000u);  // the first edge keeps its time
    // Cycles of different bus time (none, a frame wait, a long one): the
    // accesses move the time on inside the cycle, the next edge comes one
    // period after the last.
    std::uint64_t edge = 5000;
    for (std::uint64_t busNs : {0u, 300000u, 700000u, 1000u}) {
        rig.SpendUntil(rig.Now() + busNs);
        EXPECT_EQ(rig.Now(), edge + busNs);
        const std::uint64_t next = rig.SyncEdge(rig.Now());
        EXPECT_EQ(next, edge + kPeriod);
        EXPECT_EQ(rig.Now(), next);
        edge = next;
    }
    // The time never runs back: a read of an earlier moment moves nothing,
    // and a cycle longer than a period puts its edge where it is.
    rig.SpendUntil(edge - 1);
    EXPECT_EQ(rig.Now(), edge);
    rig.SpendUntil(edge + 2 * kPeriod);
    EXPECT_EQ(rig.SyncEdge(rig.Now()), edge + 2 * kPeriod);
}

}  // namespace
}  // namespace sim::test
