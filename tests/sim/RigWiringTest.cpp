// The rig's wires: encoder and camera against known angles, the amplifier,
// the analog monitors, the held object's release and the trace.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/PortBus.h"
#include "sim/Camera.h"
#include "tests/sim/RigFixture.h"

namespace sim::test {
namespace {

using EncoderWiringTest = RigTest;

TEST_F(EncoderWiringTest, CountIsMinusFloorOfAngleOverQuantumForKnownAngles) {
    // q = 0.012566 / 200 rad; θ in the middle of count bin n gives −n.
    const double q = 0.012566 / 200.0;
    struct Case {
        double n;
        std::int32_t count;
    };
    const Case cases[] = {
        {0, 0},
        {1, -1},
        {-1, 1},
        {2000, -2000},     // θ ≈ 0.12566 rad
        {-2000, 2000},
        {25000, -25000},   // θ ≈ 1.5708 rad, the hand's target region
        {2147483648.0, -2147483647 - 1},  // −2^31 still fits
        {-2147483649.0, -2147483647},     // 2^31 + 1 wraps in 32 bits
    };
    for (const Case& c : cases) {
        PlantState s;
        s.theta = (c.n + 0.5) * q;
        rig.SetPlantState(s);
        EXPECT_EQ(HandCount(), c.count) << "n = " << c.n;
    }
}

// At and beside the bins' edges, where a floor taken any other way than
// std::floor's (a truncation, an edge counted in the bin below) moves the
// count by one; the quotient θ/q lands on whole numbers here too.
TEST_F(EncoderWiringTest, CountIsMinusFloorOfAngleOverQuantumAtTheBinEdges) {
    const double q = 0.012566 / 200.0;
    int differ = 0;
    int whole = 0;
    for (int k = -4000; k <= 4000; ++k) {
        const double edge = k * 0.25 * q;
        for (const double theta : {edge, std::nextafter(edge, -1.0), std::nextafter(edge, 1.0)}) {
            PlantState s;
            s.theta = theta;
            rig.SetPlantState(s);
            const double quotient = theta / q;
            whole += quotient == std::floor(quotient);
            const auto expected =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(-static_cast<std::int64_t>(std::floor(quotient))));
            if (HandCount() != expected && differ++ < 5) ADD_FAILURE() << "theta = " << theta << ": " << HandCount();
        }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(whole, 1000) << "too few angles on a whole quotient to test the edges";
}

TEST(CameraTest, MarkerPositionsForKnownAngles) {
    // x = 1000·(0.08009 − R·sin φ ± 0.05·cos ψ), y = 1000·(R·cos φ ± 0.05·sin ψ),
    // ψ = (R·φ − 0.15·θ) / 0.081, R = 0.231:
    //   φ 0,    θ 0:   ψ 0:         x 130.09 / 30.09,   y 231 / 231
    //   φ 0.1,  θ 0:   ψ 0.285185:  x 105.00896 / 9.04800, y 243.91272 / 215.77920
    //   φ 0,    θ 0.5: ψ −0.925926: x 110.14474 / 50.03526, y 191.04112 / 270.95888
    //   φ −0.2, θ 1.0: ψ −2.422222: x 88.37158 / 163.59365, y 193.44982 / 259.34094
    struct Case {
        double phi, theta;
        double x0, x1, y0, y1;
    };
    const Case cases[] = {
        {0.0, 0.0, 130.09, 30.09, 231.0, 231.0},
        {0.1, 0.0, 105.00896, 9.04800, 243.91272, 215.77920},
        {0.0, 0.5, 110.14474, 50.03526, 191.04112, 270.95888},
        {-0.2, 1.0, 88.37158, 163.59365, 193.44982, 259.34094},
    };
    Plant plant;
    Camera camera(plant, 0.0, 1);
    for (const Case& c : cases) {
        PlantState s;
        s.phi = c.phi;
        s.theta = c.theta;
        const CameraFrame m0 = camera.Capture(s, 0);
        const CameraFrame m1 = camera.Capture(s, 1);
        EXPECT_EQ(m0.id, 0.0);
        EXPECT_EQ(m1.id, 1.0);
        EXPECT_NEAR(m0.xMm, c.x0, 1e-5) << c.phi << " " << c.theta;
        EXPECT_NEAR(m1.xMm, c.x1, 1e-5) << c.phi << " " << c.theta;
        EXPECT_NEAR(m0.yMm, c.y0, 1e-5) << c.phi << " " << c.theta;
        EXPECT_NEAR(m1.yMm, c.y1, 1e-5) << c.phi << " " << c.theta;
        // The controller's estimate from the two markers gives φ back:
        // asin((mean x / 1000 − 0.08009) / −(0.15 + 0.081)).
        const double objX = (m0.xMm + m1.xMm) / 2.0 / 1000.0;
        EXPECT_NEAR(std::asin((objX - 0.08009) / -(0.15 + 0.081)), c.phi, 1e-12);
    }
    PlantState fallen;
    fallen.phi = 1.1;
    fallen.fallen = true;
    EXPECT_EQ(camera.Capture(fallen, 0).id, -1.0);
}

TEST(CameraTest, NoiseHasTheRequestedSpread) {
    Plant plant;
    Camera camera(plant, 0.1, 7);
    double sum = 0.0, squares = 0.0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double e = camera.Capture(PlantState{}, 0).xMm - 130.09;
        sum += e;
        squares += e * e;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.005);
    EXPECT_NEAR(std::sqrt(squares / n), 0.1, 0.005);
}

class AmplifierTest : public RigTest {
protected:
    // Converts analog input `ch` (0 to 7, bank 0) at ±10 V and returns volts.
    double ConvertInput(std::uint8_t ch) {
        Out(0x240, static_cast<std::uint8_t>(0x58 | ch));
        while (In(0x248) & 0x01) {
        }
        int r = In(0x240) | ((In(0x241) & 0x0F) << 8);
        if (r >= 2048) r -= 4096;
        return r / 2048.0 * 10.0;
    }
};

TEST_F(AmplifierTest, CurrentIsMinusVoltsOverSixPointTwoFiveWhileEnabled) {
    struct Case {
        std::uint16_t code;
        std::uint8_t enable;  // port A of 0x304, bit 0
        double amps;
    };
    const Case cases[] = {
        {768, 1, 1.0},    // (768 − 2048) / 2048 × 10 = −6.25 V → +1 A
        {3328, 1, -1.0},  // +6.25 V → −1 A
        {2048, 1, 0.0},
        {768, 0, 0.0},    // disabled: no current whatever the command
        {0, 1, 1.6},      // −10 V, the end of the range: 1.6 A
    };
    DriveWireOutputs();
    for (const Case& c : cases) {
        MotorCode(c.code);
        Out(0x304, c.enable);
        EXPECT_DOUBLE_EQ(rig.MotorCurrent(), c.amps) << c.code << " " << int(c.enable);
        // The current monitor on input 0: 1 V per A, ±10 V range, 4.9 mV codes.
        EXPECT_NEAR(ConvertInput(0), c.amps, 0.0025) << c.code << " " << int(c.enable);
    }
    EXPECT_EQ(rig.StrayAccesses(), 0u);
}

TEST_F(AmplifierTest, HandRateMonitorAndIdleInputs) {
    PlantState s;
    s.fallen = true;
    s.thetaDot = -3.5;  // the hand coasting (friction will slow it a little)
    rig.SetPlantState(s);
    EXPECT_NEAR(ConvertInput(1), -3.5, 0.01);
    for (std::uint8_t ch = 2; ch < 8; ++ch) EXPECT_NEAR(ConvertInput(ch), 0.0, 0.015) << int(ch);
}

TEST_F(AmplifierTest, MotorTurnsTheHandAndTheEncoderFollows) {
    PlantState s;
    s.fallen = true;
    rig.SetPlantState(s);
    DriveWireOutputs();
    MotorCode(768);  // +1 A: 1.959 N·m against 0.1812 N·m of friction
    Out(0x304, 0x01);
    AdvanceMs(200);
    const PlantState now = rig.PlantNow();
    EXPECT_GT(now.thetaDot, 10.0);
    // Counting down as θ grows: −θ / q, read a few µs after the state.
    EXPECT_NEAR(HandCount(), -now.theta / (0.012566 / 200.0), 3.0);
}

class HeldObjectTest : public RigTest {
protected:
    static RigSettings Held() {
        RigSettings s = QuietSettings();
        s.hold = true;
        s.phi0 = 0.05;
        return s;
    }
    HeldObjectTest() : RigTest(Held()) {}
};

TEST_F(HeldObjectTest, HeldUntilMotorEnableRisesThenFreeForGood) {
    AdvanceMs(1000);
    EXPECT_EQ(rig.PlantNow().phi, 0.05);
    DriveWireOutputs();
    Out(0x304, 0x02);  // the sync line alone does not release it
    Out(0x304, 0x00);
    AdvanceMs(100);
    EXPECT_EQ(rig.PlantNow().phi, 0.05);

    Out(0x304, 0x01);  // MOTOR_ENABLE high, 0 V command: released
    Out(0x304, 0x00);  // and low again: it stays free
    AdvanceMs(100);
    // 0.05·cosh(5.263 × 0.1) = 0.0571
    EXPECT_NEAR(rig.PlantNow().phi, 0.0571, 0.0005);
}

class FreeObjectTest : public RigTest {
protected:
    static RigSettings Free() {
        RigSettings s = QuietSettings();
        s.phi0 = 0.05;
        return s;
    }
    FreeObjectTest() : RigTest(Free()) {}
};

TEST_F(FreeObjectTest, FreeObjectStartsFallingAtOnce) {
    AdvanceMs(100);
    EXPECT_NEAR(rig.PlantNow().phi, 0.0571, 0.0005);
}

class TraceTest : public RigTest {
protected:
    static std::string Path() { return "/tmp/halvik_sim_trace_" + std::to_string(::getpid()) + ".csv"; }
    static RigSettings Traced() {
        RigSettings s = QuietSettings();
        s.hold = true;
        s.phi0 = 0.02;
        s.tracePath = Path();
        return s;
    }
    TraceTest() : RigTest(Traced()) {}
    ~TraceTest() override { std::remove(Path().c_str()); }
};

TEST_F(TraceTest, OneRowOfTheTruePlantStatePerSyncPulse) {
    ASSERT_EQ(rig.OpenTrace(), "");
    rig.Start();
    DriveWireOutputs();
    for (int i = 0; i < 3; ++i) {
        AdvanceMs(1.25);
        Out(0x304, 0x02);
        Out(0x304, 0x00);
    }
    Out(0x304, 0x01);  // enable, then one more pulse with the enable line high
    Out(0x304, 0x03);
    rig.Stop();

    std::ifstream file(Path());
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(file, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "time,theta,theta_dot,phi,phi_dot,current,motor_enable,motor_volts");
    double time, theta, thetaDot, phi, phiDot, current;
    int enable;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%d", &time, &theta, &thetaDot, &phi, &phiDot,
                          &current, &enable),
              7);
    // The first pulse: 1.25 ms after start plus the control word's 1 µs.
    EXPECT_NEAR(time, 0.001251, 1e-9);
    EXPECT_EQ(phi, 0.02);
    EXPECT_EQ(enable, 0);
    ASSERT_EQ(std::sscanf(lines[4].c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%d", &time, &theta, &thetaDot, &phi, &phiDot,
                          &current, &enable),
              7);
    EXPECT_EQ(enable, 1);
    EXPECT_EQ(rig.Trace().Dropped(), 0u);
}

// The machine's clock with a sync edge that can be held: a write that raises
// SYNC_PULSE stops there, after its port write and before its trace row.
class HeldSyncClock final : public RigClock {
public:
    std::uint64_t Now() override { return inner_.Now(); }
    void SpendUntil(std::uint64_t t) override { inner_.SpendUntil(t); }
    std::uint64_t SyncEdge(std::uint64_t now) override {
        if (hold) {
            inEdge = true;
            while (hold) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return now;
    }
    std::atomic<bool> hold{false}, inEdge{false};

private:
    ManualRigClock inner_{1'000'000'000};
};

// The motor enabled, then a sync pulse: a trace row with the enable high.
void EnableThenPulse(platform::PortBus& bus) {
    bus.out8(0x307, 0x8B);
    bus.out8(0x304, 0x01);
    bus.out8(0x304, 0x03);
    bus.out8(0x304, 0x01);
}

// The trace a crash left: the header, the row of the pulse before the crash
// (the motor enabled) and the crash's own row (the enable low).
void ExpectTheEnabledPulseThenTheCrashsRow(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), 3u) << "header, the pulse before the crash and the crash's row";
    auto enable = [](const std::string& line) {
        double values[6];
        int on = -1;
        std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%d", &values[0], &values[1], &values[2], &values[3],
                    &values[4], &values[5], &on);
        return on;
    };
    EXPECT_EQ(enable(lines[1]), 1);
    EXPECT_EQ(enable(lines[2]), 0);
}

// A crash stop's first access while another thread's sync pulse is between
// its port write and its row (the drivers' gate waits for such a write only
// so long): that row, taken after the crash stop's enable low, would show it
// under the time of the pulse before it. The trace ends with the rows taken
// before the crash stop's first access - the motor enabled in the last - and
// the crash stop's own row.
TEST(CrashTraceTest, RowsTakenAfterTheCrashStopsFirstAccessAreLeftOut) {
    const std::string path = "/tmp/halvik_crash_trace_" + std::to_string(::getpid()) + ".csv";
    RigSettings settings = QuietSettings();
    settings.tracePath = path;
    HeldSyncClock clock;
    {
        Rig rig(clock, settings, [](int) {});
        ASSERT_EQ(rig.OpenTrace(), "");
        platform::PortBus& bus = rig.Bus();
        EnableThenPulse(bus);
        clock.hold = true;
        std::thread loop([&] { bus.out8(0x304, 0x03); });
        while (!clock.inEdge) std::this_thread::sleep_for(std::chrono::microseconds(100));
        bus.TryOut8(0x304, 0x00);  // the crash stop's enable low
        clock.hold = false;
        loop.join();
        bus.Crashed();
    }
    ExpectTheEnabledPulseThenTheCrashsRow(path);
}

// A crash stop's gate stops waiting for a writer preempted inside its write
// (beyond the bound), clears the enable bit in the port's image, and that
// writer, back on its processor before the stop's own access, writes the
// image with its sync pulse: the enable goes low by the writer's byte, in a
// row of its own. Rows from the crash's beginning on are left out all the
// same: the trace ends with the pulse before the crash and the crash's row.
TEST(CrashTraceTest, RowsTakenAfterTheCrashBeganAreLeftOut) {
    const std::string path = "/tmp/halvik_crash_begins_" + std::to_string(::getpid()) + ".csv";
    RigSettings settings = QuietSettings();
    settings.tracePath = path;
    ManualRigClock clock{1'000'000'000};
    {
        Rig rig(clock, settings, [](int) {});
        ASSERT_EQ(rig.OpenTrace(), "");
        platform::PortBus& bus = rig.Bus();
        EnableThenPulse(bus);
        bus.CrashBegins();
        bus.out8(0x304, 0x02);  // the late writer: its pulse, the stop's enable low
        bus.TryOut8(0x304, 0x00);  // the crash stop's own enable low
        bus.Crashed();
    }
    ExpectTheEnabledPulseThenTheCrashsRow(path);
}

// The crash's last trace line is built on the row pushed last: all zeros
// before any, then always the newest, whether or not the rows before it
// have been written out.
TEST(TraceWriterTest, LastRowIsTheRowPushedLast) {
    const std::string path = "/tmp/halvik_trace_last_" + std::to_string(::getpid()) + ".csv";
    TraceWriter trace;
    ASSERT_EQ(trace.Open(path), "");
    EXPECT_EQ(trace.LastRow().time, 0.0);
    for (int i = 1; i <= 3; ++i) trace.Push({0.00125 * i, 0.1 * i, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(trace.LastRow().time, 0.00125 * 3);
    EXPECT_EQ(trace.LastRow().theta, 0.1 * 3);
    trace.Flush();
    trace.Push({0.005, 0.4, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(trace.LastRow().time, 0.005);
    EXPECT_EQ(trace.LastRow().motorEnable, 0);
    trace.Close();
    std::remove(path.c_str());
}

// Every number of a row reads back to the very bits the rig had: the
// lab's tools load the trace as the run's own data. Tiny, huge, negative
// zero, the subnormals and numbers of 17 digits, and random bit patterns.
TEST(TraceWriterTest, EveryNumberReadsBackToTheSameBits) {
    std::vector<double> values = {0.0, -0.0, 0.1, 1.0 / 3.0, -2.0 / 3.0, 0.0012510000000000001, 1e-300, -5e-324,
                                  2.2250738585072009e-308, 1.7976931348623157e308, -1.5712782231832574, 123456789.125};
    std::mt19937_64 bits(7);
    while (values.size() < 12 + 6000) {
        const double v = std::bit_cast<double>(bits());
        if (std::isfinite(v)) values.push_back(v);
    }
    char text[kMaxRowText];
    for (std::size_t i = 0; i + 7 <= values.size(); i += 7) {
        const TraceRow row{values[i], values[i + 1], values[i + 2], values[i + 3], values[i + 4], values[i + 5], 1,
                           values[i + 6]};
        const std::string line(text, FormatTraceRow(row, text));
        ASSERT_LE(line.size(), kMaxRowText);
        ASSERT_EQ(line.back(), '\n');
        std::vector<double> read;
        const char* p = line.c_str();
        for (int column = 0; column < 8; ++column) {
            char* end = nullptr;
            read.push_back(std::strtod(p, &end));
            ASSERT_TRUE(*end == ',' || *end == '\n') << line;
            p = end + 1;
        }
        const double expected[] = {row.time, row.theta, row.thetaDot, row.phi, row.phiDot, row.current, 1.0,
                                   row.motorVolts};
        for (int column = 0; column < 8; ++column)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(read[column]), std::bit_cast<std::uint64_t>(expected[column]))
                << "column " << column << ": " << line;
    }
}

// A file that takes its header and then no more (the process's file size
// limit stands for a disk that fills up): the first failed write is said once
// on standard error, with the file and the reason, the rows after it are
// dropped, and the writer reports it to its owner. A file that cannot take
// even the header is refused by Open, which says nothing itself.
TEST(TraceWriterTest, AFailedWriteIsSaidOnceAndReported) {
    TraceWriter full;
    EXPECT_EQ(full.Open("/dev/full"), "No space left on device");
    EXPECT_FALSE(full.Failed());

    const std::string path = "/tmp/halvik_trace_limit_" + std::to_string(::getpid()) + ".csv";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    rlimit small = saved;
    small.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    TraceWriter trace;
    ASSERT_EQ(trace.Open(path), "");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) trace.Push({0.00125 * i, 0.1, 0.2, 0.02, 0.3, 0.4, 0, 0.5});
    trace.Flush();
    EXPECT_TRUE(trace.Failed());
    trace.Push({1, 0, 0, 0.02, 0, 0, 0, 0});
    trace.Flush();
    trace.Close();
    const std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);
    EXPECT_NE(err.find(": cannot write the trace " + path + ": File too large\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(trace.Dropped(), 11u);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace sim::test
