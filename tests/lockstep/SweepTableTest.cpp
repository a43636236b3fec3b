// A sweep's aggregate over its runs, and the row a run writes for a sweep
// split over processes or machines.
#include "tools/sim/SweepTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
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

// A crossed sweep's runs, (value, crossValue, settling time; 0 for a run
// the controller stopped), as the sweep reports them.
std::vector<lockstep::SweepPoint> Crossed(const std::vector<std::vector<double>>& runs) {
    std::vector<lockstep::SweepPoint> points;
    for (const std::vector<double>& r : runs) {
        lockstep::SweepPoint p = Balanced(r[0], r[2], r[2] * 1e-3);
        p.crossValue = r[1];
        if (r[2] == 0) {
            p.summary = {};
            p.summary.ending = lockstep::Ending::kStoppedItself;
        }
        points.push_back(p);
    }
    return points;
}

// A line per value of the first setting over its own runs: the catch region
// is the reach from the value of the second nearest 0 to the first gap on
// each side (0.4 balances again beyond the stop at 0.3, and is no part of
// it), the percentiles those of the runs that balanced.
TEST(SweepDesign, ALinePerValueOverItsOwnRuns) {
    const std::vector<lockstep::SweepPoint> points = Crossed({
        {0.0, -0.2, 0}, {0.0, -0.1, 3}, {0.0, 0.0, 1}, {0.0, 0.1, 2}, {0.0, 0.2, 4}, {0.0, 0.3, 0}, {0.0, 0.4, 5},
        {0.5, -0.1, 0}, {0.5, 0.0, 0}, {0.5, 0.1, 7},
        {1.0, 0.0, 9},
    });
    using lockstep::SweepSetting;
    const std::vector<lockstep::DesignFigures> design = lockstep::DesignOf(SweepSetting::kPhi0, points);
    ASSERT_EQ(design.size(), 3u);
    const char* lines[] = {
        "noise-mm 0: 7 runs, 5 balanced; catch region phi0 from -0.1 to 0.2 rad; settled to 1%: median 3.000, "
        "p90 5.000 s; hand error after settling: median 3.000, p90 5.000 mrad",
        "noise-mm 0.5: 3 runs, 1 balanced; catch region none (the run nearest phi0 = 0 did not balance); "
        "settled to 1%: median 7.000, p90 7.000 s; hand error after settling: median 7.000, p90 7.000 mrad",
        "noise-mm 1: 1 runs, 1 balanced; catch region phi0 from 0 to 0 rad; settled to 1%: median 9.000, "
        "p90 9.000 s; hand error after settling: median 9.000, p90 9.000 mrad",
    };
    for (std::size_t i = 0; i < design.size(); ++i)
        EXPECT_EQ(lockstep::DesignLine(SweepSetting::kNoiseMm, SweepSetting::kPhi0, design[i]), lines[i]);

    // Along seeds there is no reach; along a setting with an order, how far
    // up it balances; with none balanced, no percentiles.
    const std::vector<lockstep::SweepPoint> seeds = Crossed({{6, 1, 2}, {6, 2, 0}, {6, 3, 4}});
    EXPECT_EQ(lockstep::DesignLine(SweepSetting::kPhi0, SweepSetting::kSeed,
                                   lockstep::DesignOf(SweepSetting::kSeed, seeds).at(0)),
              "phi0 6: 3 runs, 2 balanced; catch region - (seeds have no order); settled to 1%: median 2.000, "
              "p90 4.000 s; hand error after settling: median 2.000, p90 4.000 mrad");
    const std::vector<lockstep::SweepPoint> noise = Crossed({{1, 0, 2}, {1, 0.5, 3}, {1, 1, 0}, {2, 0, 0}});
    const std::vector<lockstep::DesignFigures> up = lockstep::DesignOf(SweepSetting::kNoiseMm, noise);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(lockstep::DesignLine(SweepSetting::kSeed, SweepSetting::kNoiseMm, up[0]).rfind(
                  "seed 1: 3 runs, 2 balanced; catch region noise-mm up to 0.5;", 0),
              0u);
    EXPECT_EQ(lockstep::DesignLine(SweepSetting::kSeed, SweepSetting::kNoiseMm, up[1]),
              "seed 2: 1 runs, 0 balanced; catch region none (the run nearest noise-mm = 0 did not balance); "
              "settled to 1%: -; hand error after settling: -");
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

std::string Row(lockstep::SweepSetting setting, double value, const char* ending = "ran-to-end") {
    lockstep::Summary s;
    s.ending = std::string(ending) == "ran-to-end" ? lockstep::Ending::kRanToEnd : lockstep::Ending::kStoppedItself;
    s.message = s.ending == lockstep::Ending::kStoppedItself ? "MOTOR RUNS TOO FAST" : "";
    s.endTime = 2.0;
    s.peakCurrent = 1.25;
    return FormatRow(setting, value, s, false);
}

// A crossed sweep's rows: both settings and values read back; each pair of
// values once, rows of one pair of settings, each value as its option takes
// it, and two settings.
TEST(SweepRows, CrossedRowsNameBothValues) {
    using lockstep::SweepSetting;
    lockstep::Summary s;
    s.ending = lockstep::Ending::kRanToEnd;
    s.endTime = 2.0;
    auto row = [&](double value, double crossValue, SweepSetting cross = SweepSetting::kSeed) {
        return FormatCrossedRow(SweepSetting::kNoiseMm, value, cross, crossValue, s, false) + "\n";
    };
    std::istringstream good(row(0.5, 2) + row(0.5, 1) + row(0.25, 1));
    SweepRows rows;
    ASSERT_EQ(ReadRows(good, "rows", &rows), "");
    EXPECT_TRUE(rows.crossed);
    EXPECT_EQ(rows.setting, SweepSetting::kNoiseMm);
    EXPECT_EQ(rows.crossSetting, SweepSetting::kSeed);
    ASSERT_EQ(rows.points.size(), 3u);
    EXPECT_EQ(rows.points[0].value, 0.5);
    EXPECT_EQ(rows.points[0].crossValue, 2.0);
    EXPECT_EQ(rows.points[2].crossValue, 1.0);

    std::string swapped = row(1, 2);
    swapped.replace(swapped.find("noise-mm"), 8, "seed");
    swapped.replace(swapped.rfind("seed"), 4, "noise-mm");
    const struct {
        const char* name;
        std::string text;
        std::string said;
    } cases[] = {
        {"a pair given twice", row(0.5, 1) + row(0.5, 2) + row(0.5, 1),
         "rows:3: a second row of noise-mm 0.5, seed 1 (the first: rows:1)"},
        {"a row of one setting among crossed rows", row(0.5, 1) + Row(SweepSetting::kNoiseMm, 0.5),
         "rows:2: a row of noise-mm among rows of noise-mm crossed with seed"},
        {"a crossed row among rows of one setting", Row(SweepSetting::kNoiseMm, 0.5) + "\n" + row(0.5, 1),
         "rows:2: a row of noise-mm crossed with seed among rows of noise-mm"},
        {"the settings the other way round", row(0.5, 1) + swapped,
         "rows:2: a row of seed crossed with noise-mm among rows of noise-mm crossed with seed"},
        {"another second setting", row(0.5, 1) + row(0.5, 0.1, SweepSetting::kPhi0),
         "rows:2: a row of noise-mm crossed with phi0 among"},
        {"one setting twice", row(0.5, 1, SweepSetting::kNoiseMm), "rows:1: a second sweep of noise-mm"},
        {"a second value its option refuses", row(0.5, 1.5), "rows:1: seed 1.5: expected a whole number"},
        {"a second value not finite", row(0.5, NAN), "rows:1: seed nan: expected"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        SweepRows bad;
        const std::string said = ReadRows(in, "rows", &bad);
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << c.name << ": " << said;
    }
    // No more rows than a crossed sweep's runs: after as many from earlier
    // files, the next is refused.
    SweepRows all;
    all.crossed = true;
    all.setting = SweepSetting::kNoiseMm;
    all.crossSetting = SweepSetting::kSeed;
    for (std::size_t i = 0; i < lockstep::kMaxCrossedRuns; ++i) {
        lockstep::SweepPoint p{};
        p.value = 0.5;
        p.crossValue = static_cast<double>(i);
        all.points.push_back(p);
        all.where.push_back("earlier:" + std::to_string(i + 1));
    }
    std::istringstream next(row(0.5, 1e6));
    EXPECT_EQ(ReadRows(next, "rows", &all), "rows:1: more rows than the 100000 runs a crossed sweep may make");
    EXPECT_EQ(all.points.size(), lockstep::kMaxCrossedRuns);

    // A reader of single rows takes no crossed one.
    SweepSetting setting;
    lockstep::SweepPoint p{};
    EXPECT_EQ(ParseRow(row(0.5, 1).substr(0, row(0.5, 1).size() - 1), &setting, &p), "a row of a crossed sweep");
}

// A row with one field written over: its setting's value (field 2), a
// figure, the trace's flag or the message.
std::string RowWith(std::size_t field, const std::string& text) {
    std::string row = Row(lockstep::SweepSetting::kPhi0, 0.05);
    std::size_t begin = 0;
    for (std::size_t f = 0; f < field; ++f) begin = row.find('\t', begin) + 1;
    const std::size_t end = row.find('\t', begin);
    return row.replace(begin, (end == std::string::npos ? row.size() : end) - begin, text);
}

// Rows merged from files that came from other machines, or were put
// together by hand: each is taken as a run of halvik-sim gives it, or the
// file and line of the first that is not are named.
TEST(SweepRows, BadRowIsNamedByFileAndLine) {
    const lockstep::SweepSetting phi0 = lockstep::SweepSetting::kPhi0;
    const std::string a = Row(phi0, -0.05) + "\n";
    const std::string b = Row(phi0, 0.05, "stopped-itself") + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::string said;  // "" when taken
    };
    const Case cases[] = {
        {"two rows", a + b, ""},
        {"CR LF line ends", a.substr(0, a.size() - 1) + "\r\n" + b.substr(0, b.size() - 1) + "\r\n", ""},
        {"blank lines at the end", a + b + "\n\r\n  \n", ""},
        {"no LF at the end", a + b.substr(0, b.size() - 1), ""},
        {"a row given twice", a + b + a, "rows:3: a second row of phi0 -0.050000000000000003 (the first: rows:1)"},
        {"a blank line among the rows", a + "\n" + b, "rows:2: a blank line among the rows"},
        {"phi0 nan", a + RowWith(2, "nan"), "rows:2: phi0 nan: expected an angle in rad from -1 to 1"},
        {"phi0 inf", a + RowWith(2, "inf"), "rows:2: phi0 inf: expected"},
        {"phi0 1e400", RowWith(2, "1e400"), "rows:1: phi0 1e400: expected"},
        {"phi0 5", RowWith(2, "5"), "rows:1: phi0 5: expected an angle in rad from -1 to 1"},
        {"latency of a fraction of a us",
         Row(lockstep::SweepSetting::kLatencyUs, 150) + "\n" + Row(lockstep::SweepSetting::kLatencyUs, 150.5),
         "rows:2: latency-us 150.5: expected a whole number"},
        {"seed beyond 32 bits", Row(lockstep::SweepSetting::kSeed, 4294967296.0), "rows:1: seed 4294967296: expected"},
        {"an infinite end time", RowWith(5, "inf"), "rows:1: the end time: not a figure of a run: inf"},
        {"no end time", RowWith(5, "nan"), "rows:1: the end time: not a figure of a run: nan"},
        {"an overflowing settling time", RowWith(6, "1e400"), "rows:1: the settling time to 1%: not a figure"},
        {"a negative peak current", RowWith(10, "-1"), "rows:1: the peak current: not a figure of a run: -1"},
        {"the trace's flag", RowWith(12, "2"), "rows:1: the trace's failure: expected 0 or 1, not 2"},
        {"a control character in the message", RowWith(13, "STOP\x1b[2J"), "rows:1: a control character"},
        {"an ending a terminal would obey", RowWith(3, "end\x1b[2J\r"), "rows:1: unknown ending end?[2J?"},
        {"a row of another setting", a + Row(lockstep::SweepSetting::kSeed, 3),
         "rows:2: a row of seed among rows of phi0"},
        {"an endless line", a + std::string(100000, 'x'), "rows:2: a line longer than any row"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        SweepRows rows;
        const std::string said = ReadRows(in, "rows", &rows);
        if (c.said.empty()) {
            EXPECT_EQ(said, "") << c.name;
            ASSERT_EQ(rows.points.size(), 2u) << c.name;
            EXPECT_EQ(rows.points[0].value, -0.05) << c.name;
            EXPECT_EQ(rows.points[1].summary.message, "MOTOR RUNS TOO FAST") << c.name;
            EXPECT_EQ(rows.where[1], "rows:2") << c.name;
        } else {
            EXPECT_EQ(said.rfind(c.said, 0), 0u) << c.name << ": " << said;
            EXPECT_EQ(said.find('\n'), std::string::npos) << c.name;
        }
    }
    // A run's row in a second file, given again in a third.
    SweepRows rows;
    std::istringstream first(a), second(b), third(b);
    ASSERT_EQ(ReadRows(first, "one", &rows), "");
    ASSERT_EQ(ReadRows(second, "two", &rows), "");
    EXPECT_EQ(ReadRows(third, "three", &rows),
              "three:1: a second row of phi0 0.050000000000000003 (the first: two:1)");
}

}  // namespace
}  // namespace halvik::simtool
