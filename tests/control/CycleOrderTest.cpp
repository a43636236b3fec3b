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

}  // namespace
}  // namespace halvik::test
