// The balance law as the loop asks it: in camera cycles only, with the pose,
// the period and the operator's values as the cycle read them, its time and
// name kept by the flight recorder.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "blackbox/BoxReader.h"
#include "console/userInterface.h"
#include "control/BalanceLaw.h"
#include "framework/platform/Platform.h"
#include "tests/control/LoopFixture.h"

namespace halvik::test {
namespace {

// Keeps what it was given; its command is the operator's Kp, which it says
// it reads. `spinNs`: it takes at least that long.
class RecordingLaw final : public BalanceLaw {
public:
    RecordingLaw() : BalanceLaw("recording", HALVIK_LAW_READS_KP) {}
    double Command(const halvik_law_input& in) noexcept override {
        const std::uint64_t start = platform::RawClockCycles();
        while (platform::RawClockCycles() - start < spinNs) {
        }
        last = in;
        ++calls;
        return in.kp;
    }
    halvik_law_input last{};
    int calls = 0;
    std::uint64_t spinNs = 0;
};

class LawSeam : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        loop_->law = &law_;
        loop_->cameraOn = 1;
        loop_->marker1X = 80.09;
    }

    // The console's command `command` with the operator's lines `input`.
    static void Console(char command, std::string input) {
        std::FILE* in = fmemopen(input.data(), input.size(), "r");
        ASSERT_NE(in, nullptr);
        SetConsoleInput(in);
        char buffer[kLineBufferSize];
        MainProcessCommand(command, buffer);
        SetConsoleInput(nullptr);
        std::fclose(in);
    }

    RecordingLaw law_;
};

// The operator's g and f reach the law in the very next camera cycle.
TEST_F(LawSeam, GAndFChangeWhatTheLawIsGivenWithinOneCycle) {
    RunCameraCycle(0.0, 80.09);
    EXPECT_EQ(loop_->aCmd, 350.0);
    EXPECT_EQ(num[0], 350.0);

    Console('g', "500\n2.5\n7\n");
    RunCameraCycle(0.0, 80.09);
    EXPECT_EQ(law_.last.kp, 500.0);
    EXPECT_EQ(law_.last.kd, 2.5);
    EXPECT_EQ(law_.last.ki, 7.0);
    EXPECT_EQ(loop_->aCmd, 500.0);
    EXPECT_EQ(num[0], 500.0);

    Console('f', "0.05\n");
    RunCameraCycle(0.0, 80.09);
    EXPECT_EQ(law_.last.i_cmd_input, 0.05);
}

// The law sees the pose this cycle estimated and the period it measured; a
// cycle without the camera does not ask it, and aCmd is held.
TEST_F(LawSeam, TheLawIsGivenThisCyclesPoseAndPeriodInCameraCyclesOnly) {
    SetEncoderCount(-2000);
    RunCameraCycle(0.0, 80.09 - 23.1);
    ASSERT_EQ(law_.calls, 1);
    EXPECT_EQ(law_.last.phi, loop_->phi);
    EXPECT_NE(law_.last.phi, 0.0);
    EXPECT_EQ(law_.last.phi_dot, state_.phiDot);
    EXPECT_EQ(law_.last.hand_angle, loop_->handAngle);
    EXPECT_EQ(law_.last.hand_vel, loop_->handVel);
    EXPECT_NE(law_.last.hand_vel, 0.0);
    EXPECT_EQ(law_.last.period, loop_->period);
    EXPECT_EQ(law_.last.period, 0.00125);

    loop_->cameraOn = 0;
    Console('g', "600\n\n\n");
    RunCycle();
    EXPECT_EQ(law_.calls, 1);
    EXPECT_EQ(loop_->aCmd, 350.0);
}

// The box names the law and keeps each camera cycle's law time; the values
// the cycle gave the law are the ones it records.
TEST_F(LawSeam, TheBoxNamesTheLawAndKeepsItsTime) {
    const std::string path = ::testing::TempDir() + "law-seam-" + std::to_string(getpid()) + ".blackbox";
    std::string error;
    ASSERT_TRUE(controller_->Record(path, 0.005, "test", &error, false)) << error;
    law_.spinNs = 20000;
    RunCameraCycle(0.0, 80.09);
    loop_->cameraOn = 0;
    RunCycle();
    ASSERT_TRUE(controller_->recorder.Flush());
    blackbox::Box box;
    ASSERT_TRUE(blackbox::ReadBox(path, &box, &error)) << error;
    controller_->recorder.Disarm();
    unlink(path.c_str());
    EXPECT_STREQ(box.header.law, "recording");
    EXPECT_EQ(box.header.version, blackbox::kVersion);
    ASSERT_EQ(box.cycles.size(), 2u);
    EXPECT_GE(box.cycles[0].lawNs, 20000);
    EXPECT_EQ(box.cycles[1].lawNs, 0);
    EXPECT_EQ(box.cycles[0].Kp, law_.last.kp);
}

}  // namespace
}  // namespace halvik::test
