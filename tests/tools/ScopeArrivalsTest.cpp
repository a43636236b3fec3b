// The recorder's watch on the records' arrival: rate, gaps and missing ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "tools/scope/ArrivalWatch.h"

namespace halvik::test {
namespace {

// Records arrive at 800 per second, one tick each. A gap is a jump in arrival time that stays
// behind the tick count. A record that is only late, or held back behind a late one, does not make
// a gap.
TEST(ScopeArrivals, GapsAreTicksWithoutARecordThatNoLateRecordMakesUp) {
    // One tick at 800 Hz is 1.25 ms.
    constexpr double kTick = 1.0 / 800;
    // Record i arrives at when(i); records come in order, so a late one holds
    // back those behind it. `every` records are read together.
    struct Case {
        const char* name;
        std::function<double(int)> when;
        int records;
        int every;
        // Each case gives the number of gaps it expects and the total count of missing ticks
        // across them.
        std::uint64_t gaps, missing;
    };
    const Case cases[] = {
        {"on time", [](int i) { return i * kTick; }, 2000, 1, 0, 0},
        {"read in batches", [](int i) { return i * kTick; }, 2000, 40, 0, 0},
        {"every tenth 3 ms late", [](int i) { return i * kTick + (i % 10 == 0 ? 0.003 : 0.0); }, 2000, 1, 0, 0},
        {"a 20 ms stall, then all at once", [](int i) { return i < 800 || i > 816 ? i * kTick : 816 * kTick; }, 2000,
         1, 0, 0},
        {"160 ticks lost", [](int i) { return (i < 800 ? i : i + 160) * kTick; }, 2000, 1, 1, 160},
        {"two ticks lost, twice", [](int i) { return (i < 500 ? i : i < 1500 ? i + 2 : i + 4) * kTick; }, 2000, 1, 2, 4},
        {"the recorder held up as the stream pauses",
         [](int i) { return i < 760 ? i * kTick : i < 800 ? 800 * kTick + 0.06 : (i + 200) * kTick; }, 2000, 1, 1, 200},
        {"lost and late", [](int i) { return (i < 800 ? i : i + 40) * kTick + (i % 7 == 0 ? 0.002 : 0.0); }, 2000, 1, 1,
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scope::ArrivalWatch watch;
        double previous = 0.0;
        int pending = 0;
        for (int i = 0; i < c.records; ++i) {
            // A record cannot come before the one ahead of it. In "every tenth 3 ms late", record
            // 10 comes at 0.0125 + 0.003 = 0.0155 s, so record 11, due at 0.01375 s, is also taken
            // at 0.0155 s.
            const double at = std::max(previous, c.when(i));
            // Pending records are handed over together at their shared time. This happens only
            // once time moves on and the batch is a whole multiple of `every`, so records with
            // equal times always share one call.
            if (pending > 0 && at > previous && pending % c.every == 0) {
                watch.Arrived(previous, static_cast<std::uint64_t>(pending));
                pending = 0;
            }
            previous = at;
            ++pending;
        }
        // The last batch is never followed by a later time, so it is handed over here.
        watch.Arrived(previous, static_cast<std::uint64_t>(pending));
        EXPECT_EQ(watch.Records(), static_cast<std::uint64_t>(c.records));
        EXPECT_EQ(watch.Gaps(), c.gaps);
        EXPECT_EQ(watch.MissingTicks(), c.missing);
        // The rate is checked only for runs without gaps, to within 5% of 800.
        if (c.gaps == 0) {
            EXPECT_NEAR(watch.Rate(), 800.0, 800.0 * 0.05);
        }
    }
}

}  // namespace
}  // namespace halvik::test
