// The stream recorder: decoding, CSV, plot, and the halvik-scope program
// recording a short stream from the stream link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "net/MatlabNet.h"
#include "tests/net/NetTestSupport.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/Options.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/SvgPlot.h"

extern char** environ;

namespace halvik::test {
namespace {

using scope::Record;

// Little-endian bytes of a run of records.
std::vector<unsigned char> Bytes(const std::vector<Record>& records) {
    std::vector<unsigned char> bytes;
    for (const Record& r : records) {
        for (double v : r) {
            const auto bits = std::bit_cast<std::uint64_t>(v);
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
        }
    }
    return bytes;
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
    const std::vector<unsigned char> bytes = Bytes(sent);  // 128 bytes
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
    scope::WriteCsv(csv, records);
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

// The points of each trace path in the SVG, in panel order, and the count of
// separate strokes ("M" commands) in each.
struct Traces {
    std::vector<std::vector<Point>> points;
    std::vector<int> strokes;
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
        for (const Point& p : t.points[s]) {
            ASSERT_GE(p.x, kLeft - 0.01);
            ASSERT_LE(p.x, kRight + 0.01);
            ASSERT_GE(p.y, PanelTop(s) - 0.01) << "panel " << s;
            ASSERT_LE(p.y, PanelTop(s) + scope::kPanelHeight + 0.01) << "panel " << s;
        }
    }
}

TEST(ScopePlot, FourLabelledPanelsWithOnePointPerRecordAndGapsForNonFiniteValues) {
    // 401 records, 0.5 s: aCmd a ramp 0..400, genMomentum flat, pos a sine,
    // phi with a hole of NaN in its middle.
    std::vector<Record> records;
    for (int i = 0; i <= 400; ++i) {
        const double phi = i >= 190 && i < 210 ? std::numeric_limits<double>::quiet_NaN() : 0.01 * i;
        records.push_back({static_cast<double>(i), 2.0, std::sin(i / 40.0), phi});
    }
    std::ostringstream out;
    scope::WriteSvg(out, records);
    const std::string svg = out.str();

    for (const char* label : {"aCmd [rad/s\u00b2]", "genMomentum [-]", "pos [rad]", "phi [rad]", "time [s]"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_NE(svg.find("401 records, 0.501 s"), std::string::npos);
    const Traces t = ParseTraces(svg);
    ExpectTracesInsideTheirPanels(t);
    EXPECT_EQ(t.points[0].size(), 401u);
    EXPECT_EQ(t.points[3].size(), 381u);  // 401 less the 20 NaN
    EXPECT_EQ(t.strokes[0], 1);
    EXPECT_EQ(t.strokes[3], 2);
    // The time axis runs 0..0.5 s (0.5 / 5 = 0.1 per tick) over 860 px: the
    // ramp starts at the left edge and ends at the right edge; its axis is
    // 0..400 (step 100), so 0 is the panel's bottom and 400 its top.
    EXPECT_NEAR(t.points[0].front().x, kLeft, 0.01);
    EXPECT_NEAR(t.points[0].back().x, kRight, 0.01);
    EXPECT_NEAR(t.points[0].front().y, PanelTop(0) + scope::kPanelHeight, 0.01);
    EXPECT_NEAR(t.points[0].back().y, PanelTop(0), 0.01);
}

TEST(ScopePlot, LongRunIsDrawnAsMinimumAndMaximumPerPixelColumn) {
    // Ten minutes at 800 Hz, a square wave of +-1 every 100 records.
    std::vector<Record> records(480000);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const double v = (i / 100) % 2 ? 1.0 : -1.0;
        records[i] = {v, v, v, v};
    }
    std::ostringstream out;
    scope::WriteSvg(out, records);
    const Traces t = ParseTraces(out.str());
    ExpectTracesInsideTheirPanels(t);
    // 480000 records over 860 columns (about 558 each): every column holds
    // both levels, so two points per column.
    EXPECT_EQ(t.points[0].size(), 2u * (kRight - kLeft));
}

TEST(ScopeOptions, ReadsTheCommandLine) {
    struct Case {
        std::vector<const char*> args;
        std::string error;  // "" for a valid line
        std::string host;
        int port;
        double seconds;
    };
    const Case cases[] = {
        {{}, "", "127.0.0.1", 3100, 0.0},
        {{"rig-pc:3200", "--seconds", "2.5"}, "", "rig-pc", 3200, 2.5},
        {{"--host", "10.0.0.7", "--port", "3101"}, "", "10.0.0.7", 3101, 0.0},
        {{"--seconds", "0"}, "--seconds needs a positive number of seconds", "", 0, 0},
        {{"--port", "70000"}, "--port needs a port number from 1 to 65535", "", 0, 0},
        {{"--csv"}, "--csv needs a file name", "", 0, 0},
        {{"--colour"}, "unknown argument \"--colour\"", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"halvik-scope"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        scope::Options o;
        const std::string error = scope::ParseOptions(static_cast<int>(argv.size()), argv.data(), o);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
            EXPECT_EQ(o.seconds, c.seconds);
        }
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs halvik-scope against the stream link while a stand-in loop produces
// records at 800 Hz, and reads back what it wrote.
TEST(ScopeProgram, RecordsAShortStreamToCsvAndSvg) {
    char dir[] = "/tmp/halvik-scope-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string csvPath = std::string(dir) + "/run.csv";
    const std::string svgPath = std::string(dir) + "/run.svg";
    const std::string logPath = std::string(dir) + "/out.txt";

    MatlabNet& link = StreamLink();
    ASSERT_FALSE(link.connected);
    // Cycle k: aCmd = k, genMomentum = -k / 2, pos = k / 1000, phi = k + 0.25.
    long k = 0;
    auto loop = std::make_unique<StandInLoop>(
        [&] {
            ++k;
            streamSignals[0] = static_cast<double>(k);
            streamSignals[1] = -static_cast<double>(k) / 2;
            streamSignals[2] = static_cast<double>(k) / 1000;
            streamSignals[3] = static_cast<double>(k) + 0.25;
            link.Process();
        },
        1250us);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {HALVIK_SCOPE_PATH, "--seconds", "1", "--csv", csvPath.c_str(), "--svg", svgPath.c_str(),
                          nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, HALVIK_SCOPE_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The recorder has gone; the loop runs on until the link notices.
    ASSERT_TRUE(WaitUntil([&] { return !link.connected; }));
    loop.reset();
    ASSERT_TRUE(ended) << "halvik-scope did not stop after --seconds";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(logPath);

    // CSV: the header, then rows numbered from 0 at 1/800 s apart, each
    // holding one whole record, cycles rising.
    std::istringstream csv(ReadFile(csvPath));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "sample,time_s,aCmd_rad_s2,genMomentum,pos_rad,phi_rad");
    long rows = 0;
    double previousCycle = 0;
    while (std::getline(csv, line)) {
        long sample;
        double time, aCmd, genMomentum, pos, phi;
        ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%lf,%lf,%lf,%lf,%lf", &sample, &time, &aCmd, &genMomentum, &pos, &phi),
                  6)
            << line;
        ASSERT_EQ(sample, rows);
        ASSERT_NEAR(time, rows / 800.0, 1e-9);
        ASSERT_GT(aCmd, previousCycle) << line;
        ASSERT_EQ(genMomentum, -aCmd / 2) << line;
        ASSERT_EQ(pos, aCmd / 1000) << line;
        ASSERT_EQ(phi, aCmd + 0.25) << line;
        previousCycle = aCmd;
        ++rows;
    }
    // One second at 800 Hz; the stand-in loop's ticks on a busy machine may
    // come late, so only that a stream was recorded is certain.
    EXPECT_GT(rows, 0);

    const std::string svg = ReadFile(svgPath);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    const Traces t = ParseTraces(svg);
    ExpectTracesInsideTheirPanels(t);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(static_cast<long>(t.points[s].size()), rows) << "panel " << s;

    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("halvik-scope: time is up; " + std::to_string(rows) + " records"), std::string::npos) << log;
    std::remove(csvPath.c_str());
    std::remove(svgPath.c_str());
    std::remove(logPath.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace halvik::test
