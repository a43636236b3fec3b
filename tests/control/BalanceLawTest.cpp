// The balance law on its own: aCmd from phi, phiDot, handAngle and handVel.
#include <gtest/gtest.h>

#include "control/SampleLoopTask.h"

namespace {

struct LawCase {
    const char* what;
    double phi, phiDot, handAngle, handVel;
    double aCmd;
};

// kSig = 27.697681254, kSig * COEFF_sig3 = 5.9951691026.
//  - hand at 0, object on top: sigma = -0.21645 * 1.571296 = -0.340107,
//    vSigma = -1296 * sigma = 440.779, aCmd = 440.779 / 5.99517 = 73.5224.
//  - phi 0.1 on target: sigma 0.1, sigmaDdot = kSig sin 0.1 = 2.765154,
//    vSigma = -216 * 2.765154 - 1296 * 0.1 = -726.873; numerator
//    kSig cos 0.1 * (-2.765154) - 726.873; over 5.99517 cos 0.1: -134.6269.
//  - the same with phiDot 0.5: sigmaDot 0.5, sigmaDddot = kSig cos 0.1 * 0.5
//    = 13.779653, vSigma = -1489.585, and phiDot also enters the numerator:
//    (kSig cos 0.1 - 0.5) * (-2.765154) - 1489.585 over 5.96522 = -262.2550.
TEST(BalanceLaw, AccelerationCommandOfWorkedCases) {
    const LawCase cases[] = {
        {"at rest on target", 0.0, 0.0, TARGET_THETAH, 0.0, 0.0},
        {"hand at 0", 0.0, 0.0, 0.0, 0.0, 73.5223861},
        {"object off centre", 0.1, 0.0, TARGET_THETAH, 0.0, -134.6269326},
        {"object moving", 0.1, 0.5, TARGET_THETAH, 0.0, -262.2549744},
    };
    for (const auto& c : cases) {
        SampleLoopTask loop;
        SampleLoopTask::LoopState s;
        loop.phi = c.phi;
        s.phiDot = c.phiDot;
        loop.handAngle = c.handAngle;
        loop.handVel = c.handVel;
        loop.BalanceLaw(s);
        EXPECT_NEAR(loop.aCmd, c.aCmd, 1e-6) << c.what;
    }
}

// sigmaDot = phiDot - COEFF_sig3 * handVel: a hand turning at 1 rad/s on target
// gives sigmaDot = -0.216450, vSigma = 864 * 0.216450 = 187.0130, aCmd =
// 187.0130 / 5.99517 = 31.19395.
TEST(BalanceLaw, HandRateEntersThroughSigmaDot) {
    SampleLoopTask loop;
    SampleLoopTask::LoopState s;
    loop.handAngle = TARGET_THETAH;
    loop.handVel = 1.0;
    loop.BalanceLaw(s);
    EXPECT_NEAR(loop.aCmd, 31.19395, 1e-5);
}

}  // namespace
