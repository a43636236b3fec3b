// Fault injection on the rig: the schedule of HALVIK_RIG_FAULT, and what the
// vision computer's faults put on the wire and the frame line, seen from the
// controller's end of a loopback connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "sim/Camera.h"
#include "tests/sim/ControllerEnd.h"
#include "tests/sim/RigFixture.h"
#include "tests/support/TestHelpers.h"

namespace sim::test {
namespace {

using halvik::test::WaitUntil;

// ---------------------------------------------------------------------------
// HALVIK_RIG_FAULT and HALVIK_RIG_FAULT_AFTER_MS

RigSettingsResult Parse(const std::map<std::string, std::string>& env) {
    return ParseRigSettings([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(RigFaultSettings, EachNameSelectsItsFaultAtTheGivenTime) {
    const RigFault faults[] = {RigFault::kAdcBusy,      RigFault::kEncoderUnstable, RigFault::kVisionSilent,
                               RigFault::kVisionLate,   RigFault::kVisionNoFrame,   RigFault::kVisionDrop,
                               RigFault::kVisionShort,  RigFault::kVisionOversized, RigFault::kVisionNonFinite};
    for (RigFault fault : faults) {
        const RigSettingsResult r = Parse({{"HALVIK_RIG_FAULT", RigFaultName(fault)}, {"HALVIK_RIG_FAULT_AFTER_MS", "2500"}});
        EXPECT_EQ(r.error, "") << RigFaultName(fault);
        EXPECT_EQ(r.settings.fault, fault) << RigFaultName(fault);
        EXPECT_EQ(r.settings.faultAfterMs, 2500u);
    }
    const RigSettingsResult none = Parse({{"HALVIK_RIG_FAULT", ""}});
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.settings.fault, RigFault::kNone);
    EXPECT_EQ(none.settings.faultAfterMs, 0u);
    EXPECT_EQ(Parse({{"HALVIK_RIG_FAULT", "vision-drop"}}).settings.faultAfterMs, 0u) << "at once by default";
}

TEST(RigFaultSettings, UnknownNamesAndTimesWithoutAFaultAreRefused) {
    const std::string names =
        "adc-busy, encoder-unstable, vision-silent, vision-late, vision-no-frame, vision-drop, vision-short, "
        "vision-oversized, vision-nonfinite";
    struct Case {
        std::map<std::string, std::string> env;
        std::string error;
    };
    const Case cases[] = {
        {{{"HALVIK_RIG_FAULT", "ADC-BUSY"}}, "HALVIK_RIG_FAULT=\"ADC-BUSY\" is not valid: expected one of " + names},
        {{{"HALVIK_RIG_FAULT", "none"}}, "HALVIK_RIG_FAULT=\"none\" is not valid: expected one of " + names},
        {{{"HALVIK_RIG_FAULT", "vision-drop "}}, "HALVIK_RIG_FAULT=\"vision-drop \" is not valid: expected one of " + names},
        {{{"HALVIK_RIG_FAULT_AFTER_MS", "5"}},
         "HALVIK_RIG_FAULT_AFTER_MS=\"5\" is not valid: expected HALVIK_RIG_FAULT naming the fault it schedules"},
        {{{"HALVIK_RIG_FAULT", "adc-busy"}, {"HALVIK_RIG_FAULT_AFTER_MS", "1.5"}},
         "HALVIK_RIG_FAULT_AFTER_MS=\"1.5\" is not valid: expected a whole number of milliseconds, 0 to 86400000"},
        {{{"HALVIK_RIG_FAULT", "adc-busy"}, {"HALVIK_RIG_FAULT_AFTER_MS", "86400001"}},
         "HALVIK_RIG_FAULT_AFTER_MS=\"86400001\" is not valid: expected a whole number of milliseconds, 0 to 86400000"},
        {{{"HALVIK_RIG_FAULT", "adc-busy"}, {"HALVIK_RIG_FAULT_AFTER_MS", "-1"}},
         "HALVIK_RIG_FAULT_AFTER_MS=\"-1\" is not valid: expected a whole number of milliseconds, 0 to 86400000"},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.env).error, c.error);
}

// ---------------------------------------------------------------------------
// The schedule: the first sync pulse at or after faultAfterMs of rig time.

RigSettings WithFault(RigFault fault, std::uint64_t afterMs) {
    RigSettings s = QuietSettings();
    s.fault = fault;
    s.faultAfterMs = afterMs;
    return s;
}

class ScheduledFaultTest : public RigTest {
protected:
    ScheduledFaultTest() : RigTest(WithFault(RigFault::kAdcBusy, 5)) {}

    void SetUp() override { DriveWireOutputs(); }
    void Sync() {
        Out(0x304, 0x02);
        Out(0x304, 0x00);
    }
    // Bank 0's busy bit 100 µs after a conversion of channel 0 was started
    // (command 0x58: start, 10 V span, bipolar).
    bool BusyLongAfterAStart() {
        Out(0x240, 0x58);
        AdvanceMs(0.1);
        return (In(0x248) & 0x01) != 0;
    }
};

TEST_F(ScheduledFaultTest, InjectedAtTheFirstSyncPulseAtOrAfterItsTime) {
    // The rig started at the clock's 1 s; every access adds 1 µs.
    AdvanceMs(4.9);
    Sync();  // about 4.9 ms: too early
    EXPECT_EQ(rig.InjectedFault(), RigFault::kNone);
    EXPECT_FALSE(BusyLongAfterAStart());

    AdvanceMs(1.0);  // about 6 ms, but no sync pulse yet
    EXPECT_FALSE(BusyLongAfterAStart());
    Sync();
    EXPECT_EQ(rig.InjectedFault(), RigFault::kAdcBusy);
    EXPECT_TRUE(BusyLongAfterAStart());
    AdvanceMs(100.0);
    EXPECT_TRUE(BusyLongAfterAStart()) << "a fault stays once injected";
}

using BoardFaultTest = RigTest;

// The hand stands still at count 0: a stable counter reads 0x00 in byte 1
// every time; the unstable one changes it at each read.
TEST_F(BoardFaultTest, EncoderFaultScramblesTheHandCounterOnly) {
    EXPECT_EQ(In(0x401), In(0x401));
    rig.InjectFault(RigFault::kEncoderUnstable);
    EXPECT_EQ(rig.InjectedFault(), RigFault::kEncoderUnstable);
    const std::uint8_t first = In(0x401);
    EXPECT_NE(In(0x401), first);
    EXPECT_EQ(In(0x405), In(0x405)) << "channel 1 is not the hand's";
}

TEST_F(BoardFaultTest, NoFaultInjectsNothing) {
    rig.InjectFault(RigFault::kNone);
    EXPECT_EQ(rig.InjectedFault(), RigFault::kNone);
    Out(0x240, 0x58);
    AdvanceMs(0.1);
    EXPECT_EQ(In(0x248) & 0x01, 0);
}

// ---------------------------------------------------------------------------
// The vision computer's faults, over a real loopback connection.


ControllerEnd* controller = nullptr;

class VisionFaultTest : public RigTest {
protected:
    VisionFaultTest() : RigTest(Settings()) {}

    static RigSettings Settings() {
        RigSettings s = QuietSettings();
        s.vision = true;
        s.visionPort = controller->Port();
        s.hold = true;  // the object stays where it is: every frame of a marker alike
        s.phi0 = 0.02;
        s.latencyUs = 150;
        return s;
    }

    void SetUp() override {
        rig.Start();
        ASSERT_TRUE(controller->Accept(5000));
        ASSERT_TRUE(WaitUntil([this] { return rig.Vision().Connected(); }, std::chrono::seconds(5)));
        DriveWireOutputs();
    }
    void TearDown() override { rig.Stop(); }

    std::uint8_t FrameToggle() { return In(0x305) & 0x01; }
    // One sync pulse, then 1 ms for the answer (the latency is 150 µs).
    void SyncAndWait() {
        Out(0x304, 0x02);
        Out(0x304, 0x00);
        AdvanceMs(1.0);
    }
    // The frame the camera gives of `marker` of the held object, as encoded.
    void Expected(int marker, std::uint8_t (&bytes)[VisionComputer::kFrameBytes]) {
        Plant plant;
        Camera camera(plant, 0.0, 1);
        VisionComputer::Encode(camera.Capture(rig.PlantNow(), marker), bytes);
    }

    static void SetUpTestSuite() { controller = new ControllerEnd; }
    static void TearDownTestSuite() {
        delete controller;
        controller = nullptr;
    }
};

struct LengthCase {
    int asked;  // SetFrameBytes
    int sent;   // what goes on the wire
};

class FrameLengthTest : public VisionFaultTest, public ::testing::WithParamInterface<LengthCase> {};

// Short frames are the frame's first bytes; long ones the whole frame and a
// trailer of 0xFF bytes. The controller takes at most 128 bytes a receive,
// so 256 is a frame the link cannot take in one.
TEST_P(FrameLengthTest, FrameGoesOutCutShortOrWithATrailer) {
    const LengthCase& c = GetParam();
    rig.Vision().SetFrameBytes(c.asked);
    const std::uint8_t before = FrameToggle();
    SyncAndWait();
    std::uint8_t bytes[512];
    ASSERT_EQ(controller->Receive(bytes, sizeof bytes), c.sent);
    std::uint8_t frame[VisionComputer::kFrameBytes];
    Expected(0, frame);
    const int head = std::min(c.sent, VisionComputer::kFrameBytes);
    EXPECT_EQ(std::memcmp(bytes, frame, static_cast<std::size_t>(head)), 0);
    for (int k = head; k < c.sent; ++k) ASSERT_EQ(bytes[k], 0xFF) << k;
    EXPECT_EQ(FrameToggle(), before ^ 1);
    EXPECT_EQ(rig.Vision().FramesSent(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameLengthTest,
                         ::testing::Values(LengthCase{kShortFrameBytes, 12}, LengthCase{1, 1}, LengthCase{0, 1},
                                           LengthCase{24, 24}, LengthCase{kOversizedFrameBytes, 64},
                                           LengthCase{256, 256}, LengthCase{1000, 256}));

TEST_F(VisionFaultTest, NonFiniteFrameKeepsTheMarkerAndSendsNaNCoordinates) {
    rig.InjectFault(RigFault::kVisionNonFinite);
    SyncAndWait();
    SyncAndWait();
    std::uint8_t bytes[64];
    ASSERT_EQ(controller->Receive(bytes, sizeof bytes), 48);
    double values[6];
    std::memcpy(values, bytes, sizeof values);  // little-endian doubles, as x86-64 keeps them
    EXPECT_EQ(values[0], 0.0);
    EXPECT_TRUE(std::isnan(values[1]) && std::isnan(values[2]));
    EXPECT_EQ(values[3], 1.0);
    EXPECT_TRUE(std::isnan(values[4]) && std::isnan(values[5]));
}

TEST_F(VisionFaultTest, ToggleOnlyAnnouncesFramesThatNeverCome) {
    rig.InjectFault(RigFault::kVisionNoFrame);
    const std::uint8_t before = FrameToggle();
    SyncAndWait();
    EXPECT_EQ(FrameToggle(), before ^ 1);
    SyncAndWait();
    EXPECT_EQ(FrameToggle(), before);
    std::uint8_t bytes[64];
    EXPECT_EQ(controller->Receive(bytes, sizeof bytes), -1) << "nothing sent, and the connection stays";
    EXPECT_EQ(rig.Vision().FramesSent(), 0u);
    EXPECT_EQ(rig.Vision().Unanswered(), 2u);
}

// 2 ms after the sync pulse: the line is still at its old level when the
// controller's frame wait of 625 reads (0.625 ms) has ended.
TEST_F(VisionFaultTest, LateVisionComputerChangesTheLineTwoMillisecondsAfterThePulse) {
    rig.InjectFault(RigFault::kVisionLate);
    const std::uint8_t before = FrameToggle();
    Out(0x304, 0x02);
    Out(0x304, 0x00);
    std::uint8_t bytes[64];
    EXPECT_EQ(controller->Receive(bytes, sizeof bytes), 24) << "the frame itself is on time";
    for (int i = 0; i < 625; ++i) ASSERT_EQ(FrameToggle(), before) << i;
    AdvanceMs(1.4);
    EXPECT_EQ(FrameToggle(), before ^ 1);
}

TEST_F(VisionFaultTest, DroppedConnectionEndsWhereTheFrameWasDueAndIsMadeAgain) {
    rig.InjectFault(RigFault::kVisionDrop);
    const std::uint8_t before = FrameToggle();
    SyncAndWait();
    std::uint8_t bytes[64];
    EXPECT_TRUE(WaitUntil([&] { return controller->Receive(bytes, sizeof bytes) == 0; }, std::chrono::seconds(5)))
        << "the controller sees the end of the connection, no frame";
    EXPECT_EQ(FrameToggle(), before ^ 1) << "the line still announces the frame";

    // Once: the new connection carries frames again, from marker 0.
    ASSERT_TRUE(controller->Accept(5000));
    ASSERT_TRUE(WaitUntil([this] { return rig.Vision().Connections() == 2 && rig.Vision().Connected(); }, std::chrono::seconds(5)));
    SyncAndWait();
    ASSERT_EQ(controller->Receive(bytes, sizeof bytes), 24);
    EXPECT_EQ(bytes[7], 0x00) << "marker 0.0";
    EXPECT_EQ(FrameToggle(), before);
}

TEST_F(VisionFaultTest, SilentVisionComputerIsTheSilentFault) {
    rig.InjectFault(RigFault::kVisionSilent);
    const std::uint8_t before = FrameToggle();
    SyncAndWait();
    std::uint8_t bytes[64];
    EXPECT_EQ(controller->Receive(bytes, sizeof bytes), -1);
    EXPECT_EQ(FrameToggle(), before);
}

}  // namespace
}  // namespace sim::test
