// The generalised momentum the stream carries while the hand turns: the roll
// rate is the object's rate relative to the hand's, so a hand that moves
// changes it even where the object keeps still.
#include <ostream>
#include <string>

#include "tests/control/LoopFixture.h"

namespace halvik::test {
namespace {

struct Turning {
    const char* what;
    double xMm;
    double rollRate, genMomentum;
};

void PrintTo(const Turning& t, std::ostream* os) { *os << t.what; }

class StreamedMomentum : public LoopFixture, public ::testing::WithParamInterface<Turning> {};

// One camera cycle from a still start: the hand turns from count 0 to -2000
// in one tick of 1.25 ms (handAngle 0.12566 rad), the object's centre is at
// the hand's camera x (phi 0) or 23.1 mm beside it (phi = asin(0.1)).
//   handVel = 0.038 * 0.12566 / 0.00125 = 3.820064 rad/s
//   phiDot  = 0.038 * phi / 0.00125: 0, or 3.0450896 rad/s
//   rollRate = (phiDot - handVel) * 0.15: -0.5730096, or -0.1162462 m/s
//   genMomentum = 0.5051508 * rollRate + 0.05937162 * handVel: -0.0626529, or 0.1680815
TEST_P(StreamedMomentum, HandThatTurnsEntersTheRollRateAgainstTheObjectsRate) {
    const Turning& c = GetParam();
    loop_->cameraOn = 1;
    loop_->marker1X = c.xMm;
    SetEncoderCount(-2000);
    RunCameraCycle(0.0, c.xMm);
    EXPECT_NEAR(loop_->handVel, 3.820064, 1e-9);
    EXPECT_NEAR(loop_->rollRate, c.rollRate, 1e-7);
    EXPECT_NEAR(num[1], c.genMomentum, 1e-7) << "streamed genMomentum";
}

INSTANTIATE_TEST_SUITE_P(Hand, StreamedMomentum,
                         ::testing::Values(Turning{"ObjectStillOnTheTurningHand", 80.09, -0.5730096, -0.0626529},
                                           Turning{"ObjectAndHandTurning", 80.09 - 23.1, -0.1162462, 0.1680815}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace halvik::test
