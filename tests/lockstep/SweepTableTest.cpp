// A sweep's aggregate over its runs, and the row a run writes for a sweep
// split over processes or machines.
#include "tools/sim/SweepTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lockstep/Sweep.h"

namespace halvik::simtool {
namespace {

lockstep::SweepPoint Balanced(double value, double settle, double maxError) {
    lockstep::SweepPoint p{};
    p.value = value;
    p.summary.ending = lockstep::Ending::kRanToEnd;
    p.summary.settle1Percent = settle;
    p.summary.maxError = maxError;
    return p;
}

// Nearest rank over the runs that balanced: of nine settling times 1..9 s
// the median is the 5th (rank 4.5 rounded up), the 90th percentile the 9th
// (8.1); a run that stopped counts among the runs alone.
TEST(SweepAggregate, PercentilesOverTheRunsThatBalanced) {
    std::vector<lockstep::SweepPoint> points;
    for (int i = 9; i >= 1; --i) points.push_back(Balanced(i, i, i * 1e-3));
    lockstep::SweepPoint stopped{};
    stopped.summary.ending = lockstep::Ending::kStoppedItself;
    points.push_back(stopped);
    EXPECT_EQ(lockstep::AggregateLine(points),
              "aggregate: 10 runs, 9 balanced; settled to 1%: median 5.000, p90 9.000, max 9.000 s; "
              "hand error after settling: median 5.000, p90 9.000, max 9.000 mrad");
}

TEST(SweepRow, ReadsBackExactlyWhatItWrote) {
    lockstep::Summary s;
    s.ending = lockstep::Ending::kStoppedItself;
    s.message = "MOTOR RUNS TOO FAST";
    s.endTime = 0.1 + 0.2;
    s.peakCurrent = 1.0 / 3.0;
    lockstep::Summary up;
    up.ending = lockstep::Ending::kRanToEnd;
    up.settle1Percent = 2.155;
    up.fellAt = 1.0215;
    for (const lockstep::Summary& summary : {s, up}) {
        const std::string row = FormatRow(lockstep::SweepSetting::kLatencyUs, 626, summary, summary.message.empty());
        lockstep::SweepSetting setting = lockstep::SweepSetting::kPhi0;
        lockstep::SweepPoint p{};
        ASSERT_EQ(ParseRow(row, &setting, &p), "") << row;
        EXPECT_EQ(setting, lockstep::SweepSetting::kLatencyUs);
        EXPECT_EQ(p.value, 626.0);
        EXPECT_EQ(p.summary.ending, summary.ending);
        EXPECT_EQ(p.summary.message, summary.message);
        EXPECT_EQ(p.summary.endTime, summary.endTime);
        EXPECT_EQ(p.summary.peakCurrent, summary.peakCurrent);
        EXPECT_EQ(std::isnan(p.summary.settle1Percent), std::isnan(summary.settle1Percent));
        if (!std::isnan(summary.settle1Percent)) {
            EXPECT_EQ(p.summary.settle1Percent, summary.settle1Percent);
        }
        EXPECT_EQ(p.summary.Balanced(), summary.Balanced());
        EXPECT_EQ(p.traceFailed, summary.message.empty());
    }
    lockstep::SweepSetting setting;
    lockstep::SweepPoint p{};
    EXPECT_NE(ParseRow("balanced at 1.000 s", &setting, &p), "");
}

}  // namespace
}  // namespace halvik::simtool
