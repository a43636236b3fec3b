// The simulated vision computer over a real loopback socket: the frame's bytes,
// the order of frame and line, reconnection, and the fallen object.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "tests/sim/ControllerEnd.h"
#include "tests/sim/RigFixture.h"
#include "tests/support/TestHelpers.h"

namespace sim::test {
namespace {

using halvik::test::WaitUntil;

ControllerEnd* server = nullptr;

RigSettings WithVision() {
    RigSettings s = QuietSettings();
    s.vision = true;
    s.visionPort = server->Port();
    s.hold = true;
    s.phi0 = 0.02;
    s.latencyUs = 150;
    return s;
}

class VisionComputerTest : public RigTest {
protected:
    VisionComputerTest() : RigTest(WithVision()) {}

    void SetUp() override {
        rig.Start();
        ASSERT_TRUE(server->Accept(5000));
        ASSERT_TRUE(WaitUntil([this] { return rig.Vision().Connected(); }, std::chrono::seconds(5)));
        DriveWireOutputs();
    }
    void TearDown() override { rig.Stop(); }

    std::uint8_t FrameToggle() { return In(0x305) & 0x01; }
    void Sync() {
        Out(0x304, 0x02);
        Out(0x304, 0x00);
    }

    static void SetUpTestSuite() { server = new ControllerEnd; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
};

TEST_F(VisionComputerTest, AnswersEachSyncWithAFrameThenTogglesTheLineAfterTheLatency) {
    std::uint8_t bytes[64];
    const std::uint8_t before = FrameToggle();
    const std::uint64_t edge = clock.Now();
    Out(0x304, 0x02);
    // The frame is on the wire when the write that raised the sync line ends,
    // while the line still shows its old level.
    ASSERT_EQ(server->Pending(bytes, sizeof bytes), 24);
    EXPECT_EQ(FrameToggle(), before);
    Out(0x304, 0x00);
    clock.SpendUntil(edge + 149'000);
    EXPECT_EQ(FrameToggle(), before);
    clock.SpendUntil(edge + 150'000);
    EXPECT_EQ(FrameToggle(), before ^ 1);

    // Marker 0 of the held object at φ = 0.02, θ = 0, ψ = 0.231 × 0.02 / 0.081:
    // x = 1000·(0.08009 − 0.231·sin 0.02 + 0.05·cos ψ) = 125.38900 mm.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(bytes[k], 0x00) << k;  // 0.0, little-endian
    EXPECT_NEAR(DoubleAt(bytes + 8), 125.38900, 1e-5);
    EXPECT_NEAR(DoubleAt(bytes + 16), 1000.0 * (0.231 * std::cos(0.02) + 0.05 * std::sin(0.231 * 0.02 / 0.081)), 1e-9);

    // The next frame is marker 1; the line goes back.
    clock.Advance(1'000'000);
    Sync();
    ASSERT_EQ(server->Pending(bytes, sizeof bytes), 24);
    const std::uint8_t one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};  // 1.0
    EXPECT_EQ(std::memcmp(bytes, one, 8), 0);
    clock.Advance(150'000);
    EXPECT_EQ(FrameToggle(), before);
    EXPECT_EQ(rig.Vision().FramesSent(), 2u);
}

TEST_F(VisionComputerTest, FallenObjectIsAnsweredWithMarkerMinusOne) {
    PlantState s;
    s.phi = 1.2;
    s.fallen = true;
    rig.SetPlantState(s);
    Sync();
    std::uint8_t bytes[64];
    ASSERT_EQ(server->Pending(bytes, sizeof bytes), 24);
    EXPECT_EQ(DoubleAt(bytes), -1.0);
    clock.Advance(150'000);
    EXPECT_EQ(FrameToggle(), 1);  // still answered: the line toggles
}

TEST_F(VisionComputerTest, SilentVisionComputerSendsNothingAndLeavesTheLineStill) {
    rig.Vision().SetSilent(true);
    Sync();
    clock.Advance(1'000'000);
    std::uint8_t bytes[64];
    EXPECT_EQ(server->Pending(bytes, sizeof bytes), 0);
    EXPECT_EQ(FrameToggle(), 0);
    EXPECT_EQ(rig.Vision().Unanswered(), 1u);
}

TEST_F(VisionComputerTest, ConnectsAgainAfterTheControllerClosesTheConnection) {
    Sync();
    server->CloseClient();
    ASSERT_TRUE(server->Accept(5000));
    ASSERT_TRUE(WaitUntil([this] { return rig.Vision().Connections() == 2 && rig.Vision().Connected(); }, std::chrono::seconds(5)));
    clock.Advance(1'000'000);
    Sync();
    std::uint8_t bytes[64];
    ASSERT_EQ(server->Pending(bytes, sizeof bytes), 24);
    EXPECT_EQ(DoubleAt(bytes), 0.0);  // a new connection starts with marker 0
}

class NoVisionTest : public RigTest {};

TEST_F(NoVisionTest, WithoutAConnectionSyncPulsesGoUnanswered) {
    DriveWireOutputs();
    for (int i = 0; i < 3; ++i) {
        Out(0x304, 0x02);
        Out(0x304, 0x00);
        clock.Advance(1'250'000);
        EXPECT_EQ(In(0x305) & 0x01, 0);
    }
    EXPECT_EQ(rig.Vision().Unanswered(), 3u);
}

TEST(VisionComputerStartTest, FirstAttemptWaitsForTheDelay) {
    ControllerEnd own;
    ManualRigClock clock;
    RigSettings s = QuietSettings();
    s.vision = true;
    s.visionPort = own.Port();
    s.visionAfterMs = 60000;
    Rig rig(clock, s, nullptr);
    rig.Start();
    EXPECT_FALSE(own.Accept(300));
    rig.Stop();  // ends the waiting thread at once
}

// The connection is made as soon as the controller listens, before its link
// accepts it. Frames sent then would pile up unread, and the link takes one
// receive for one frame: the camera starts only a moment after connecting.
TEST(VisionComputerStartTest, ConnectionIsAnsweredOnlyOnceTheCameraHasStarted) {
    ControllerEnd own;
    ManualRigClock clock;
    RigSettings s = QuietSettings();
    s.vision = true;
    s.visionPort = own.Port();
    Rig rig(clock, s, nullptr);
    rig.Start();
    ASSERT_TRUE(own.Accept(5000));
    rig.Bus().out8(0x307, 0x8B);  // the analog output board's 82C55: port A out
    rig.Bus().out8(0x304, 0x02);  // a sync pulse at once: nobody answers it yet
    rig.Bus().out8(0x304, 0x00);
    std::uint8_t bytes[64];
    EXPECT_EQ(own.Pending(bytes, sizeof bytes), 0);
    EXPECT_FALSE(rig.Vision().Connected());
    ASSERT_TRUE(WaitUntil([&] { return rig.Vision().Connected(); }, std::chrono::seconds(5)));
    rig.Bus().out8(0x304, 0x02);
    EXPECT_EQ(own.Pending(bytes, sizeof bytes), 24);
    rig.Stop();
}

}  // namespace
}  // namespace sim::test
