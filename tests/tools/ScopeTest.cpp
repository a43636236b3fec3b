// The stream recorder: decoding, CSV, plot, arrival times, command line, and
// the halvik-scope program recording from a stand-in stream server (its
// live page: ScopeWebTest.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestHelpers.h"
#include "tests/tools/ScopeProcess.h"
#include "tests/tools/TestStreamServer.h"
#include "tools/scope/ArrivalWatch.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/Options.h"
#include "tools/scope/PlotSeries.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/SvgPlot.h"
#include "tools/scope/ViewerFeed.h"

namespace halvik::test {
namespace {

scope::PlotSeries SeriesOf(const std::vector<Record>& records) {
    scope::PlotSeries series;
    for (const Record& r : records) series.Add(r);
    return series;
}

std::string SvgOf(const scope::PlotSeries& series) {
    std::ostringstream out;
    scope::WriteSvg(out, series);
    return out.str();
}

TEST(ScopeDecoder, DecodesLittleEndianDoubles) {
    struct Case {
        unsigned char bytes[8];
        double value;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 1.0},
        {{0, 0, 0, 0, 0, 0, 0x04, 0xC0}, -2.5},
        {{0, 0, 0, 0, 0, 0, 0x29, 0x40}, 12.5},
        {{1, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0x1.0000000000001p0},  // the first byte is the least significant
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scope::DecodeLittleEndianDouble(c.bytes), c.value);
    }
}

TEST(ScopeDecoder, FindsTheSameRecordsWhateverSizeTheReceivesCome) {
    const std::vector<Record> sent = {{1, 2, 3, 4}, {-1, -2, -3, -4}, {0.5, 1e300, -1e-300, 7}, {9, 8, 7, 6}};
    const std::vector<unsigned char> bytes = StreamBytes(sent);  // 128 bytes
    for (std::size_t chunk : {1u, 7u, 31u, 32u, 33u, 100u, 128u}) {
        SCOPED_TRACE(chunk);
        scope::StreamDecoder decoder;
        std::vector<Record> got;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            decoder.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at), got);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(decoder.Pending(), 0u);
    }
    // A record cut off by the end of the stream is held back, not decoded.
    scope::StreamDecoder decoder;
    std::vector<Record> got;
    decoder.Feed(bytes.data(), 40, got);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(decoder.Pending(), 8u);
}

TEST(ScopeCsv, OneRowPerRecordWithSampleNumberAndTimeAt800Hz) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Record> records = {{0.5, -1, 0.001, 0.1}, {nan, inf, -inf, 2}, {3, 0, -0.25, 1e-9}};
    std::ostringstream csv;
    scope::CsvWriter writer(csv);
    for (const Record& r : records) writer.Append(r);
    // Times: 0/800 = 0, 1/800 = 0.00125, 2/800 = 0.0025 s.
    EXPECT_EQ(csv.str(),
              "sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad\n"
              "0,0.00000,0.5,-1,0.001,0.1\n"
              "1,0.00125,nan,inf,-inf,2\n"
              "2,0.00250,3,0,-0.25,1e-09\n");
}

TEST(ScopePlot, AxesSpanTheValuesWithTicksAtOneTwoOrFive) {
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
        const scope::Axis a = scope::NiceAxis(c.min, c.max);
        EXPECT_NEAR(a.lo, c.lo, 1e-12);
        EXPECT_NEAR(a.hi, c.hi, 1e-12);
        EXPECT_NEAR(a.step, c.step, 1e-12);
    }
}

struct Point {
    double x, y;
};

// The points of each trace path in the SVG, in panel order, the count of
// separate strokes ("M" commands) in each, and each panel's dots (points
// without a neighbour).
struct Traces {
    std::vector<std::vector<Point>> points;
    std::vector<int> strokes;
    std::vector<std::vector<Point>> dots;
};

Traces ParseTraces(const std::string& svg) {
    Traces t;
    const std::string tag = "<path class=\"trace\"";
    for (std::size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
        const std::size_t begin = svg.find(" d=\"", at) + 4;
        const std::string d = svg.substr(begin, svg.find('"', begin) - begin);
        t.points.emplace_back();
        t.strokes.push_back(0);
        // "M x,y L x,y L x,y M x,y ...": a command letter, then a point.
        for (const char* p = d.c_str(); *p != '\0';) {
            while (*p == ' ') ++p;
            const char command = *p++;
            char* end = nullptr;
            const double x = std::strtod(p, &end);
            if (end == p || *end != ',') break;  // not a point: the count checks will tell
            const double y = std::strtod(end + 1, &end);
            p = end;
            t.points.back().push_back({x, y});
            if (command == 'M') ++t.strokes.back();
        }
        t.dots.emplace_back();
        const std::size_t panelEnd = svg.find("</g>", at);
        const std::string dot = "<circle class=\"dot\" cx=\"";
        for (std::size_t c = svg.find(dot, at); c < panelEnd; c = svg.find(dot, c + 1)) {
            const double x = std::strtod(svg.c_str() + c + dot.size(), nullptr);
            const double y = std::strtod(svg.c_str() + svg.find("cy=\"", c) + 4, nullptr);
            t.dots.back().push_back({x, y});
        }
    }
    return t;
}

// Inner plot width: 1000 - 110 - 30 = 860 px.
constexpr double kLeft = scope::kPlotLeft;
constexpr double kRight = scope::kPlotWidth - scope::kPlotRight;

double PanelTop(int s) { return scope::kPlotTop + s * (scope::kPanelHeight + scope::kPanelGap); }

void ExpectTracesInsideTheirPanels(const Traces& t) {
    ASSERT_EQ(t.points.size(), 4u);
    for (int s = 0; s < 4; ++s) {
        std::vector<Point> all = t.points[s];
        all.insert(all.end(), t.dots[s].begin(), t.dots[s].end());
        for (const Point& p : all) {
            ASSERT_GE(p.x, kLeft - 0.01);
            ASSERT_LE(p.x, kRight + 0.01);
            ASSERT_GE(p.y, PanelTop(s) - 0.01) << "panel " << s;
            ASSERT_LE(p.y, PanelTop(s) + scope::kPanelHeight + 0.01) << "panel " << s;
        }
    }
}

TEST(ScopePlot, FourLabelledPanelsWithOnePointPerRecordAndGapsForNonFiniteValues) {
    // 401 records, 0.5 s: aCmd a ramp 0..400, genMomentum flat, pos a sine,
    // phi with a hole of NaN in its middle and one lone value inside it.
    std::vector<Record> records;
    for (int i = 0; i <= 400; ++i) {
        const double phi = i >= 190 && i < 210 && i != 200 ? std::numeric_limits<double>::quiet_NaN() : 0.01 * i;
        records.push_back({static_cast<double>(i), 2.0, std::sin(i / 40.0), phi});
    }
    const std::string svg = SvgOf(SeriesOf(records));

    for (const char* label : {"aCmd [rad/s\u00b2]", "genMomentum [-]", "pos [rad]", "phi [rad]", "time [s]"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_NE(svg.find("401 records, 0.501 s"), std::string::npos);
    const Traces t = ParseTraces(svg);
    ExpectTracesInsideTheirPanels(t);
    EXPECT_EQ(t.points[0].size(), 401u);
    EXPECT_EQ(t.points[3].size(), 381u);  // 401 less the 19 NaN and the lone value
    EXPECT_EQ(t.strokes[0], 1);
    EXPECT_EQ(t.strokes[3], 2);
    ASSERT_EQ(t.dots[3].size(), 1u);  // the lone value at record 200, 0.25 s: the middle
    EXPECT_NEAR(t.dots[3][0].x, (kLeft + kRight) / 2, 0.01);
    EXPECT_TRUE(t.dots[0].empty());
    // The time axis runs 0..0.5 s (0.5 / 5 = 0.1 per tick) over 860 px: the
    // ramp starts at the left edge and ends at the right edge; its axis is
    // 0..400 (step 100), so 0 is the panel's bottom and 400 its top.
    EXPECT_NEAR(t.points[0].front().x, kLeft, 0.01);
    EXPECT_NEAR(t.points[0].back().x, kRight, 0.01);
    EXPECT_NEAR(t.points[0].front().y, PanelTop(0) + scope::kPanelHeight, 0.01);
    EXPECT_NEAR(t.points[0].back().y, PanelTop(0), 0.01);
}

TEST(ScopePlot, ARunOfOneRecordDrawsADotInEachPanel) {
    const Traces t = ParseTraces(SvgOf(SeriesOf({{1.5, -2, 0, 1e-9}})));
    ExpectTracesInsideTheirPanels(t);
    for (int s = 0; s < 4; ++s) {
        EXPECT_TRUE(t.points[s].empty()) << "panel " << s;
        ASSERT_EQ(t.dots[s].size(), 1u) << "panel " << s;
        EXPECT_NEAR(t.dots[s][0].x, kLeft, 0.01);  // at time 0
        EXPECT_NEAR(t.dots[s][0].y, PanelTop(s) + scope::kPanelHeight / 2.0, 0.01);  // a flat range: its middle
    }
}

TEST(ScopePlot, ExtremeRangesStayOnTheirAxes) {
    // Each panel's two records: its lowest value, then its highest.
    const double max = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double smallest = std::numeric_limits<double>::min();
    struct Case {
        double lo, hi;
    };
    const Case cases[][4] = {
        {{-1.7e308, 1.7e308}, {-max, max}, {tiny, 4 * tiny}, {-3 * tiny, tiny}},
        {{0, max}, {-smallest, smallest}, {1e300, 1.7e308}, {-tiny, 0}},
    };
    for (const auto& panels : cases) {
        SCOPED_TRACE(testing::Message() << panels[0].lo << ".." << panels[0].hi);
        std::vector<Record> records(2);
        for (int s = 0; s < 4; ++s) {
            records[0][s] = panels[s].lo;
            records[1][s] = panels[s].hi;
        }
        const std::string svg = SvgOf(SeriesOf(records));
        const Traces t = ParseTraces(svg);
        ExpectTracesInsideTheirPanels(t);
        for (int s = 0; s < 4; ++s) {
            ASSERT_EQ(t.points[s].size(), 2u) << "panel " << s;
            // The higher value is drawn higher, and the two span most of the panel.
            EXPECT_GT(t.points[s][0].y - t.points[s][1].y, scope::kPanelHeight / 3.0) << "panel " << s;
        }
        // Every tick is labelled with a finite number.
        const std::string tick = "<text class=\"tick\"";
        for (std::size_t at = svg.find(tick); at != std::string::npos; at = svg.find(tick, at + 1)) {
            const std::size_t begin = svg.find('>', at) + 1;
            const std::string label = svg.substr(begin, svg.find('<', begin) - begin);
            char* end = nullptr;
            const double value = std::strtod(label.c_str(), &end);
            EXPECT_TRUE(*end == '\0' && std::isfinite(value)) << label;
        }
    }
}

TEST(ScopePlot, LongRunIsDrawnAsMinimumAndMaximumPerPixelColumn) {
    // Ten minutes at 800 Hz, a square wave of +-1 every 100 records.
    std::vector<Record> records(480000);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const double v = (i / 100) % 2 ? 1.0 : -1.0;
        records[i] = {v, v, v, v};
    }
    const Traces t = ParseTraces(SvgOf(SeriesOf(records)));
    ExpectTracesInsideTheirPanels(t);
    // 480000 records over 860 columns (about 558 each): every column holds
    // both levels, so two points per column.
    EXPECT_EQ(t.points[0].size(), 2u * (kRight - kLeft));
}

TEST(ScopePlot, AnHoursSummaryKeepsItsSizeAndEverySpike) {
    // An hour at 800 Hz of zeros, but for one spike per signal, up for aCmd
    // and down for phi, each one record long.
    constexpr std::uint64_t kHour = 3600 * 800;
    scope::PlotSeries series;
    for (std::uint64_t i = 0; i < kHour; ++i) {
        Record r{0, 0, 0, 0};
        if (i == 1234567) r[0] = 5.0;
        if (i == kHour - 1) r[3] = -5.0;
        series.Add(r);
        ASSERT_LE(series.Buckets().size(), scope::PlotSeries::kBuckets);
    }
    EXPECT_GE(series.Buckets().size(), scope::PlotSeries::kBuckets / 2);
    const Traces t = ParseTraces(SvgOf(series));
    ExpectTracesInsideTheirPanels(t);
    auto highest = [](const std::vector<Point>& points) {
        double y = 1e9;
        for (const Point& p : points) y = std::min(y, p.y);
        return y;
    };
    auto lowest = [](const std::vector<Point>& points) {
        double y = -1e9;
        for (const Point& p : points) y = std::max(y, p.y);
        return y;
    };
    EXPECT_NEAR(highest(t.points[0]), PanelTop(0), 0.01);                       // 5 is aCmd's top
    EXPECT_NEAR(lowest(t.points[3]), PanelTop(3) + scope::kPanelHeight, 0.01);  // -5 is phi's bottom
}

TEST(ScopeArrivals, GapsAreTicksWithoutARecordThatNoLateRecordMakesUp) {
    constexpr double kTick = 1.0 / 800;
    // Record i arrives at when(i); records come in order, so a late one holds
    // back those behind it. `every` records are read together.
    struct Case {
        const char* name;
        std::function<double(int)> when;
        int records;
        int every;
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
            const double at = std::max(previous, c.when(i));
            if (pending > 0 && at > previous && pending % c.every == 0) {
                watch.Arrived(previous, static_cast<std::uint64_t>(pending));
                pending = 0;
            }
            previous = at;
            ++pending;
        }
        watch.Arrived(previous, static_cast<std::uint64_t>(pending));
        EXPECT_EQ(watch.Records(), static_cast<std::uint64_t>(c.records));
        EXPECT_EQ(watch.Gaps(), c.gaps);
        EXPECT_EQ(watch.MissingTicks(), c.missing);
        if (c.gaps == 0) {
            EXPECT_NEAR(watch.Rate(), 800.0, 800.0 * 0.05);
        }
    }
}

TEST(ScopeFeed, EachViewerGetsEveryRecordUntilItFallsBehindThenLosesItsOldest) {
    scope::ViewerFeed feed(100, 2);  // queues of 100 records, two viewers at most
    auto publish = [&](int from, int to) {
        std::vector<Record> run;
        for (int k = from; k < to; ++k) run.push_back({static_cast<double>(k), 0, 0, 0});
        feed.Publish(static_cast<std::uint64_t>(from), run);
    };
    std::uint64_t dropped = 0;  // as the last take told
    auto take = [&](scope::ViewerFeed::Viewer& v, std::size_t most) {
        scope::RecordRun run;
        scope::LinkStatus status;
        EXPECT_TRUE(feed.Take(v, 0, most, run, status));
        for (std::size_t i = 0; i < run.records.size(); ++i) EXPECT_EQ(run.records[i][0], run.first + i);
        dropped = run.dropped;
        return std::make_pair(run.first, run.records.size());
    };
    publish(0, 50);
    auto slow = feed.Join();  // starts with the 50 records so far
    auto quick = feed.Join();
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(feed.Join(), nullptr);  // the third is refused
    EXPECT_EQ(take(*quick, 1000), std::make_pair(std::uint64_t{0}, std::size_t{50}));
    publish(50, 150);
    // The quick viewer's queue had room for all 100 and it takes them in
    // parts; the slow one, which took nothing, held 150 and kept the newest 100.
    EXPECT_EQ(take(*quick, 30), std::make_pair(std::uint64_t{50}, std::size_t{30}));
    EXPECT_EQ(take(*quick, 1000), std::make_pair(std::uint64_t{80}, std::size_t{70}));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(take(*slow, 1000), std::make_pair(std::uint64_t{50}, std::size_t{100}));
    EXPECT_EQ(dropped, 50u);
    feed.Leave(slow);
    auto late = feed.Join();  // room again; the history is the newest 100
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(take(*late, 1000), std::make_pair(std::uint64_t{50}, std::size_t{100}));
    feed.Close();
    scope::RecordRun run;
    scope::LinkStatus status;
    EXPECT_FALSE(feed.Take(*late, 1000, 10, run, status));
}

TEST(ScopeOptions, ReadsTheCommandLine) {
    struct Case {
        std::vector<const char*> args;
        std::string error;  // "" for a valid line
        std::string host;
        int port;
        double seconds;
        std::string serveHost = "";
        int servePort = 0;
    };
    const std::string badServe = "--serve needs [ADDRESS:]PORT";
    const Case cases[] = {
        {{}, "", "127.0.0.1", 3100, 0.0},
        {{"rig-pc:3200", "--seconds", "2.5"}, "", "rig-pc", 3200, 2.5},
        {{"--host", "10.0.0.7", "--port", "3101"}, "", "10.0.0.7", 3101, 0.0},
        {{"::1"}, "", "::1", 3100, 0.0},
        {{"fe80::1:2"}, "", "fe80::1:2", 3100, 0.0},
        {{"[::1]:3200"}, "", "::1", 3200, 0.0},
        {{"[::1]"}, "", "::1", 3100, 0.0},
        {{"[::1"}, "address must be HOST, HOST:PORT or [IPv6]:PORT, not \"[::1\"", "", 0, 0},
        {{"rig-pc:"}, "address must be HOST, HOST:PORT or [IPv6]:PORT, not \"rig-pc:\"", "", 0, 0},
        {{"--serve", "8080"}, "", "127.0.0.1", 3100, 0.0, "127.0.0.1", 8080},
        {{"--serve", "0"}, "", "127.0.0.1", 3100, 0.0, "127.0.0.1", 0},
        {{"--serve", "0.0.0.0:8080"}, "", "127.0.0.1", 3100, 0.0, "0.0.0.0", 8080},
        {{"--serve", "[::1]:8081", "[::1]:3200"}, "", "::1", 3200, 0.0, "::1", 8081},
        {{"--serve", "lab-pc"}, badServe, "", 0, 0},
        {{"--serve", "::1"}, badServe, "", 0, 0},
        {{"--serve", "70000"}, badServe, "", 0, 0},
        {{"--serve"}, badServe, "", 0, 0},
        {{"--seconds", "0"}, "--seconds needs a positive number of seconds", "", 0, 0},
        {{"--port", "70000"}, "--port needs a port number from 1 to 65535", "", 0, 0},
        {{"--port", "0"}, "--port needs a port number from 1 to 65535", "", 0, 0},
        {{"--csv"}, "--csv needs a file name", "", 0, 0},
        {{"--colour"}, "unknown argument \"--colour\"", "", 0, 0},
        // The plot over the CSV, under another spelling of the name too.
        {{"--csv", "run.out", "--svg", "run.out"}, "--svg run.out is the same file as the output --csv run.out: not written",
         "", 0, 0},
        {{"--csv", "run.out", "--svg", "./run.out"},
         "--svg ./run.out is the same file as the output --csv run.out: not written", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"halvik-scope"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        scope::Options o;
        const std::string error = scope::ParseOptions(static_cast<int>(argv.size()), argv.data(), o);
        SCOPED_TRACE(testing::Message() << (argv.size() > 1 ? argv[1] : "(none)") << " "
                                        << (argv.size() > 2 ? argv[2] : ""));
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
            EXPECT_EQ(o.seconds, c.seconds);
            EXPECT_EQ(o.serveHost, c.serveHost);
            EXPECT_EQ(o.servePort, c.servePort);
        }
    }
}

// The recorder at each way of naming the controller's address, recording a
// stream that the controller ends.
TEST(ScopeProgram, RecordsAWholeStreamToCsvAndSvg) {
    struct Case {
        std::string listen;
        std::vector<std::string> args;  // "P" stands for the server's port
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1:P"}},
        {"::1", {"[::1]:P"}},
        {"::1", {"::1", "--port", "P"}},
        {"::1", {"--host", "::1", "--port", "P"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TestStreamServer server(c.listen);
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a.find('P') != std::string::npos) a.replace(a.find('P'), 1, std::to_string(server.Port()));
        }
        ScopeProcess scope(args);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send(Numbered(400)));
        server.CloseClient();
        ASSERT_EQ(scope.Wait(), 0) << scope.Read("out") << scope.Read("err");

        ExpectNumberedCsv(scope.Read("csv"), 400);
        const std::string svg = scope.Read("svg");
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
        const Traces t = ParseTraces(svg);
        ExpectTracesInsideTheirPanels(t);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(t.points[s].size(), 400u) << "panel " << s;
        EXPECT_NE(scope.Read("out").find("halvik-scope: the controller ended the stream; 400 records"),
                  std::string::npos)
            << scope.Read("out");
    }
}

// A recorder that is killed leaves the CSV of what it had received a second
// before.
TEST(ScopeProgram, CsvIsOnDiskWhileTheRunGoesOn) {
    TestStreamServer server;
    ScopeProcess scope({"--port", std::to_string(server.Port())});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send(Numbered(100)));
    const std::string last = scope::CsvRow(99, Numbered(100)[99]);
    EXPECT_TRUE(WaitUntil([&] { return scope.Read("csv").find(last) != std::string::npos; }, 30s))
        << "the CSV holds " << scope.Read("csv").size() << " bytes";
    scope.Kill();
    ExpectNumberedCsv(scope.Read("csv"), 100);
}

// A full disk under either file: one line names it and the reason, the
// other file is still written whole, nothing says "wrote", and the status is
// 1. A CSV that fails is said at its next flush, while the stream goes on.
TEST(ScopeProgram, AFileThatCannotBeWrittenIsSaidOnceAndEndsNonZero) {
    for (const std::string flag : {"--csv", "--svg"}) {
        SCOPED_TRACE(flag);
        TestStreamServer server;
        ScopeProcess scope({"--port", std::to_string(server.Port()), flag, "/dev/full"});
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send(Numbered(400)));
        const std::string line = "halvik-scope: cannot write /dev/full: No space left on device\n";
        if (flag == "--csv") {
            EXPECT_TRUE(WaitUntil([&] { return scope.Read("err") == line; }, 30s)) << scope.Read("err");
        }
        server.CloseClient();
        EXPECT_EQ(scope.Wait(), 1) << scope.Read("out");
        EXPECT_EQ(scope.Read("err"), line);
        EXPECT_EQ(scope.Read("out").find("wrote"), std::string::npos) << scope.Read("out");
        if (flag == "--csv") {
            EXPECT_EQ(ParseTraces(scope.Read("svg")).points.at(0).size(), 400u);
        } else {
            ExpectNumberedCsv(scope.Read("csv"), 400);
        }
    }
}

// The controller serves one client at a time; a recorder that connects
// meanwhile waits in its queue, where no record comes (the stand-in server
// that has not accepted it). The recorder says so, and ends with status 1 and
// no file if nothing ever came; once it is served it records as any other.
TEST(ScopeProgram, WaitingBehindAnotherClientIsSaidAndNoRecordIsNoSuccess) {
    const std::string behind = "another client may hold the stream; waiting behind it\n";
    {
        TestStreamServer server;
        ScopeProcess scope({"--port", std::to_string(server.Port())});
        EXPECT_TRUE(WaitUntil([&] { return scope.Read("out").find(behind) != std::string::npos; }, 30s))
            << scope.Read("out");
        scope.Signal(SIGTERM);
        EXPECT_EQ(scope.Wait(), 1) << scope.Read("out") << scope.Read("err");
        EXPECT_NE(scope.Read("out").find("halvik-scope: stopped; no record came (another client may hold the stream); "
                                         "nothing written\n"),
                  std::string::npos)
            << scope.Read("out");
        EXPECT_EQ(::access(scope.Path("csv").c_str(), F_OK), -1);
        EXPECT_EQ(::access(scope.Path("svg").c_str(), F_OK), -1);
    }
    TestStreamServer server;
    ScopeProcess scope({"--port", std::to_string(server.Port())});
    EXPECT_TRUE(WaitUntil([&] { return scope.Read("out").find(behind) != std::string::npos; }, 30s))
        << scope.Read("out");
    ASSERT_TRUE(server.Accept());  // the other client has gone
    ASSERT_TRUE(server.Send(Numbered(100)));
    server.CloseClient();
    EXPECT_EQ(scope.Wait(), 0) << scope.Read("out") << scope.Read("err");
    ExpectNumberedCsv(scope.Read("csv"), 100);
}


TEST(ScopeProgram, AHostThatCannotBeResolvedEndsAtOnceWithOneLine) {
    ScopeProcess scope({"no-such-host.invalid:3100"});
    EXPECT_EQ(scope.Wait(), 2);
    const std::string err = scope.Read("err");
    EXPECT_EQ(err.rfind("halvik-scope: cannot resolve host no-such-host.invalid: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(scope.Read("out"), "");
}

}  // namespace
}  // namespace halvik::test
