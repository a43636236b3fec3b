// The plots' axes: ranges rounded out to ticks at 1, 2 or 5 x 10^k.
#include <gtest/gtest.h>

#include "tools/plot/Axis.h"

namespace halvik::test {
namespace {

TEST(PlotAxis, AxesSpanTheValuesWithTicksAtOneTwoOrFive) {
    struct Case {
        double min, max;
        double lo, hi, step;
    };
    const Case cases[] = {
        {0.0, 1.0, 0.0, 1.0, 0.2},         // span 1 / 5 = 0.2: a 2 x 10^-1 step
        {-3.7, 12.1, -5.0, 15.0, 5.0},     // 15.8 / 5 = 3.16: 5; ends rounded out to -5 and 15
        {0.0, 0.0, -1.0, 1.0, 0.5},        // flat at zero: widened to -1..1; 2 / 5 = 0.4: 0.5
        {4.0, 4.0, 3.6, 4.4, 0.2},         // flat at 4: 4 +- 0.4; 0.8 / 5 = 0.16: 0.2; both ends on ticks
        {-0.03, 0.01, -0.03, 0.01, 0.01},  // 0.04 / 5 = 0.008: 0.01; both ends on ticks
        {0.013, 0.987, 0.0, 1.0, 0.2},     // 0.974 / 5 = 0.195: 0.2; ends rounded out to 0 and 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
        const plot::Axis a = plot::NiceAxis(c.min, c.max);
        EXPECT_NEAR(a.lo, c.lo, 1e-12);
        EXPECT_NEAR(a.hi, c.hi, 1e-12);
        EXPECT_NEAR(a.step, c.step, 1e-12);
    }
}

}  // namespace
}  // namespace halvik::test
