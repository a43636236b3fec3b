// The order of one cycle's port accesses.
#include "tests/control/LoopFixture.h"

namespace halvik::test {
namespace {


std::vector<PortAccess> operator+(std::vector<PortAccess> a, const std::vector<PortAccess>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class CycleOrderTest : public LoopFixture {
protected:
    // What one facade operation puts on the bus, taken on its own.
    template <typename F>
    std::vector<PortAccess> AccessesOf(F operation) {
        bus_->ClearLog();
        operation();
        return bus_->Accesses();
    }
};

// Scan; the frame level; the sync pulse (SYNC_PULSE is bit 1 of 0x304); with
// the camera on the frame wait's read that sees the new level; the fresh
// encoder read; the write of MOTOR_CMD; the output image. The network links
// touch no port.
TEST_F(CycleOrderTest, ScanFrameLevelSyncPulseEncoderCommandOutputs) {
    for (int camera : {0, 1}) {
        loop_->cameraOn = camera;
        // Each operation alone, with the bus as the cycle will find it.
        line_.level = 0;
        const auto scan = AccessesOf([] { HW->ProcessInput(); });
        const auto encoder = AccessesOf([] { HW->ReadEncoder(IoHardware::MOTOR_ENCODER); });
        const auto command = AccessesOf([] { HW->WriteAnalogCh(IoHardware::MOTOR_CMD, 0.0); });
        const auto outputs = AccessesOf([] { HW->ProcessOutput(); });

        std::vector<PortAccess> expected = scan + std::vector{R(kFramePort, 0), W(kMotorBitsPort, 0x02), W(kMotorBitsPort, 0x00)};
        if (camera) {
            SendFrame(0.0, 80.09);
            loop_->marker1X = 80.09;
            expected = expected + std::vector{R(kFramePort, 1)};
            line_.ExpectFrameAfter(0);
        }
        expected = expected + encoder + command + outputs;
        line_.reads = 0;
        bus_->ClearLog();
        RunCycle();
        EXPECT_EQ(ToString(bus_->Accesses()), ToString(expected)) << "camera " << camera;
    }
}

// The vision link's task switches the camera on from another processor, and
// may do so while this cycle's sync pulse is out; it may then also have taken
// this cycle's frame. The cycle goes on as it began, with the camera off, and
// the next cycle waits for its own frame.
TEST_F(CycleOrderTest, CameraSwitchedOnDuringTheSyncPulseCountsFromTheNextCycle) {
    loop_->cameraOn = 0;
    bus_->OnWrite(kMotorBitsPort, [this](std::uint8_t value) {
        if (value & 0x02) loop_->cameraOn = 1;
    });
    line_.level = 0;
    bus_->ClearLog();
    RunCycle();  // no frame is sent: a frame wait here would end the program
    EXPECT_TRUE(bus_->AccessesTo(kFramePort).size() == 2u) << ToString(bus_->AccessesTo(kFramePort));
    EXPECT_EQ(loop_->cameraOn, 1);

    loop_->marker1X = 80.09;
    RunCameraCycle(0.0, 80.09);
    EXPECT_EQ(loop_->marker0X, 80.09);
}

// The operator's c comes at any moment, also while the vision link's task is
// inside a receive of its own: that cycle runs as one with the camera off (no
// frame wait, no receive), and the next takes the link before its sync pulse,
// so that the frame answering the pulse can only be the loop's. A cycle with
// the camera off gives the link back to the task.
TEST_F(CycleOrderTest, CameraCycleTakesTheVisionLinkBeforeItsSyncPulse) {
    loop_->cameraOn = 1;
    VNET->receiver = VisionNet::kTask;
    line_.level = 0;
    bus_->ClearLog();
    RunCycle();  // no frame is sent: a frame wait here would end the program
    EXPECT_EQ(bus_->AccessesTo(kFramePort).size(), 2u) << ToString(bus_->AccessesTo(kFramePort));
    EXPECT_EQ(loop_->trace.camera, 0);
    EXPECT_EQ(loop_->trace.received, 0);

    VNET->receiver = VisionNet::kNobody;  // the task has stored its frame
    int linkAtPulse = -1;
    bus_->OnWrite(kMotorBitsPort, [&linkAtPulse](std::uint8_t value) {
        if (value & 0x02) linkAtPulse = VNET->receiver.load();
    });
    loop_->marker1X = 80.09;
    RunCameraCycle(0.0, 80.09);
    EXPECT_EQ(linkAtPulse, VisionNet::kLoop) << "the link was not the loop's at the sync pulse";
    EXPECT_EQ(loop_->trace.camera, 1);
    EXPECT_EQ(loop_->marker0X, 80.09);

    loop_->cameraOn = 0;
    RunCycle();
    EXPECT_EQ(VNET->receiver, VisionNet::kNobody) << "a cycle with the camera off kept the link";
}

}  // namespace
}  // namespace halvik::test
