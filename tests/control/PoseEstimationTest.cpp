// The vision branch of the cycle: frame wait, frame, pose estimate.
#include <cmath>

#include "tests/control/LoopFixture.h"

namespace halvik::test {
namespace {

class PoseEstimation : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        loop_->cameraOn = 1;
    }
};

// objX = ((100 + 0) / 2) / 1000 = 0.05 m: the marker not yet seen counts as 0 mm.
TEST_F(PoseEstimation, FirstFrameWithTheOtherMarkerUnseen) {
    RunCameraCycle(0.0, 100.0);
    EXPECT_EQ(loop_->marker0X, 100.0);
    EXPECT_EQ(loop_->marker1X, 0.0);
    EXPECT_DOUBLE_EQ(loop_->objX, 0.05);
}

TEST_F(PoseEstimation, MarkerIdentifierIsTruncatedTowardZero) {
    const struct {
        double id;
        bool marker1;
    } cases[] = {{1.7, true}, {-0.5, false}, {0.9, false}, {1.0, true}, {0.0, false}};
    double x = 40.0;
    for (const auto& c : cases) {
        x += 1.0;
        RunCameraCycle(c.id, x);
        EXPECT_EQ(c.marker1 ? loop_->marker1X : loop_->marker0X, x) << "id " << c.id;
        EXPECT_NE(c.marker1 ? loop_->marker0X : loop_->marker1X, x) << "id " << c.id;
    }
}

// phi = asin((objX - 0.08009) / -0.231): a centre at the camera x of the hand
// gives 0; 0.08009 - 0.0231 gives asin(0.1) = 0.1001674 rad.
TEST_F(PoseEstimation, ObjectAngleFromTheCentresCameraX) {
    const struct {
        double xMm, phi;
    } cases[] = {{80.09, 0.0}, {80.09 - 23.1, std::asin(0.1)}};
    for (const auto& c : cases) {
        loop_->marker1X = c.xMm;
        RunCameraCycle(0.0, c.xMm);
        EXPECT_NEAR(loop_->phi, c.phi, 1e-12) << "x " << c.xMm;
    }
}

// count -2000: handAngle = 2000 * 0.012566 / 50 / 4 = 0.12566 rad. Rates over
// one tick of 1.25 ms, filtered 0.038 new / 0.962 old:
//   handVel = 0.038 * 0.12566 / 0.00125 = 3.820064 rad/s, then with the hand
//   still 0.962 * 3.820064 = 3.674902 rad/s.
TEST_F(PoseEstimation, HandAngleAndFilteredRateFromTheScannedCount) {
    SetEncoderCount(-2000);
    loop_->marker1X = 80.09;
    RunCameraCycle(0.0, 80.09);
    EXPECT_NEAR(loop_->handAngle, 0.12566, 1e-15);
    EXPECT_NEAR(loop_->handVel, 3.820064, 1e-9);
    RunCameraCycle(1.0, 80.09);
    EXPECT_NEAR(loop_->handVel, 3.674902, 1e-6);
    EXPECT_NEAR(loop_->prevHandAngle, 0.12566, 1e-15);
}

// The object jumps from 0 to asin(0.1) = 0.1001674 in one tick, the hand stays:
//   phiDot = 0.038 * 0.1001674 / 0.00125 = 3.045090 rad/s
//   rollRate = 0.15 * 3.045090 = 0.456763 m/s
//   genMomentum = 0.5051508 * 0.456763 = 0.230734
// and the four MATLAB signals carry aCmd, genMomentum, pos and phi.
TEST_F(PoseEstimation, RatesAndGeneralisedMomentumReachTheStream) {
    loop_->marker1X = 56.99;
    RunCameraCycle(0.0, 56.99);
    EXPECT_NEAR(loop_->rollRate, 0.456763, 1e-6);
    EXPECT_NEAR(loop_->genMomentum, 0.230734, 1e-6);
    EXPECT_EQ(num[0], loop_->aCmd);
    EXPECT_EQ(num[1], loop_->genMomentum);
    EXPECT_EQ(num[2], loop_->pos);
    EXPECT_EQ(num[3], loop_->phi);
    EXPECT_NEAR(num[3], 0.1001674, 1e-7);
}

TEST_F(PoseEstimation, FrameSeenAtTheLastAllowedReadIsAccepted) {
    SendFrame(0.0, 100.0);
    line_.ExpectFrameAfter(624);
    RunCycle();
    EXPECT_EQ(loop_->marker0X, 100.0);
    EXPECT_EQ(state_.pollCount, 0);
    EXPECT_EQ(bus_->AccessesTo(kFramePort).size(), 2u + 625u);
}

TEST_F(PoseEstimation, CameraOffRunsNoEstimateAndWaitsForNoFrame) {
    RunCameraCycle(0.0, 56.99);
    const double phi = loop_->phi, handVel = loop_->handVel, aCmd = loop_->aCmd;
    loop_->cameraOn = 0;
    SendFrame(1.0, 80.0);
    SetEncoderCount(-100);  // 5 rad/s from the last cycle, below the speed cut-out
    bus_->ClearLog();
    RunCycle();
    EXPECT_EQ(bus_->AccessesTo(kFramePort).size(), 2u);  // the scan and the frame level
    EXPECT_EQ(loop_->phi, phi);
    EXPECT_EQ(loop_->handVel, handVel);
    EXPECT_EQ(loop_->aCmd, aCmd);
    EXPECT_EQ(loop_->marker1X, 0.0);
    EXPECT_EQ(num[3], phi);
    EXPECT_NE(num[2], 0.0);  // the hand's position is fresh every cycle
}

}  // namespace
}  // namespace halvik::test
