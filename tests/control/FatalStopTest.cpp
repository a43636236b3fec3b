// Every fatal stop of the loop: the motor stop first, then the report, and
// status 0. The child's standard output goes to its standard error, which the
// death-test matcher reads. A witness on port 0x304 shows the enable line's
// write (MOTOR_ENABLE is bit 0) with motorOn as it was at that moment; at the
// exit the witness shows what was last written to MOTOR_CMD in the fatal cycle,
// motorOn, and the MOTOR_CMD image as the next output write would send it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "control/BalanceLaw.h"
#include "tests/control/LoopFixture.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {

class FatalStop;
FatalStop* witnessed = nullptr;

class FatalStop : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        EnableMotor();
    }

    // In the child, before the fatal cycle.
    void Witness() {
        StdoutToStderr();
        witnessed = this;
        bus_->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
            if ((v & 0x01) == 0) std::printf("MOTOR_ENABLE low, motorOn=%d\n", HW->motorOn.load());
        });
        std::atexit([] { witnessed->ReportAtExit(); });
        bus_->ClearLog();
    }

    void ReportAtExit() {
        const std::string fatalCycleWrites = LastAnalogCode(0) == -1 ? "none" : std::to_string(LastAnalogCode(0));
        bus_->OnWrite(kMotorBitsPort, {});
        HW->ProcessOutput();
        std::printf("exit: MOTOR_CMD writes %s, motorOn=%d, image code %d\n", fatalCycleWrites.c_str(),
                    HW->motorOn.load(), LastAnalogCode(0));
    }
};

// What every stop must leave behind, after its own lines: 0 V written to
// the board by the stop itself, before its report.
const std::string kStopped = "exit: MOTOR_CMD writes 2048, motorOn=0, image code 2048\n";
const std::string kEnableLow = "MOTOR_ENABLE low, motorOn=1\n";

TEST_F(FatalStop, FrameNotSignalledWithin625Reads) {
    loop_->cameraOn = 1;
    SendFrame(0.0, 100.0);
    EXPECT_EXIT(
        {
            Witness();
            line_.ExpectFrameAfter(625);
            RunCycle();
        },
        ::testing::ExitedWithCode(0),
        "^" + kEnableLow + "Error: Frame not received - [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$");
}

// The line toggled but the frame did not come within the receive's bound.
TEST_F(FatalStop, FrameSignalledButNotReceived) {
    loop_->cameraOn = 1;
    EXPECT_EXIT(
        {
            Witness();
            line_.ExpectFrameAfter(0);
            RunCycle();
        },
        ::testing::ExitedWithCode(0),
        "^" + kEnableLow + "Error: Frame not received - [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$");
}

TEST_F(FatalStop, NothingReceivedIsAnObjectLost) {
    loop_->cameraOn = 1;
    controller_->vnet.ServeByLoop(-1);  // no vision computer connected
    EXPECT_EXIT(
        {
            Witness();
            line_.ExpectFrameAfter(0);
            RunCycle();
        },
        ::testing::ExitedWithCode(0),
        "^" + kEnableLow + "roi-vnum\\[0\\]:-99\nError: Object lost - [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$");
}

// Identifiers 2.0 and -1.0 name no marker, nor does one no int can hold (shown
// as INT_MIN); a marker at 1000 mm puts the object's centre (0.5 m) beyond the
// reach of the hand (|0.5 - 0.08009| > 0.231).
TEST_F(FatalStop, ImpossibleMarkerOrPositionIsAnObjectLost) {
    const struct {
        double id, xMm;
        const char* shown;
    } cases[] = {{2.0, 50.0, "2"},
                 {-1.0, 50.0, "-1"},
                 {std::numeric_limits<double>::quiet_NaN(), 50.0, "-2147483648"},
                 {1e10, 50.0, "-2147483648"},
                 {0.0, 1000.0, "0"},
                 {1.0, -400.0, "1"}};
    loop_->cameraOn = 1;
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                Witness();
                RunCameraCycle(c.id, c.xMm);
            },
            ::testing::ExitedWithCode(0),
            "^" + kEnableLow + "roi-vnum\\[0\\]:" + c.shown + "\nError: Object lost - [0-9]+ SampleLoopTask.cpp\n" +
                kStopped + "$")
            << "id " << c.id << " x " << c.xMm;
    }
}

TEST_F(FatalStop, HandTooFastStopsWithoutDiagnostic) {
    for (double rate : {7.000001, -7.5}) {
        loop_->handVel = rate;
        EXPECT_EXIT(
            {
                Witness();
                RunCycle();
            },
            ::testing::ExitedWithCode(0),
            "^" + kEnableLow + "Error: MOTOR RUNS TOO FAST [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$")
            << rate;
    }
}

// 150 * 1e-15 = 1.5e-13 A beyond the exact limit (see
// MotorCommand.CurrentOfExactlyTheLimitPasses): pCmd = 0.001/800 + prevPCmd = 0.010043903, vCmd 0.001,
// feedforwardVal = calcI(0.001, 0) = (0.1812 + 0.0000361) / 1.959 = 0.0925146.
// With the camera off, handVel is stale; the encoder's own rate between the
// fresh reads of two cycles, filtered as handVel is (a new rate weighs 0.038),
// meets the same limit in every cycle. The hand
// follows the trajectory exactly (the count is set to where this cycle's
// command puts it), so the current stays small: at 7 rad/s and 100 rad/s^2
// the motor model asks for 0.7 A, and 1.6 A only at about 57 rad/s.
class SpeedCutOut : public FatalStop {
protected:
    // Runs up to `cycles` cycles; "still running at <vCmd>" once the command
    // has passed `beyond` rad/s, "runs on" at the end.
    void FollowTheTrajectory(int cycles, double beyond) {
        constexpr double kRadPerCount = 0.012566 / 50.0 / 4.0;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const double next = loop_->vCmd / 800.0 + loop_->pCmd + loop_->aCmd * 0.5 / 640000.0;
            SetEncoderCount(static_cast<std::int32_t>(std::lround(-next / kRadPerCount)));
            if (std::fabs(loop_->vCmd) > beyond) {
                std::printf("still running at %f rad/s\n", loop_->vCmd);
                std::exit(1);
            }
            RunCycle();
        }
        std::printf("runs on\n");
        std::exit(0);
    }
};

const std::string kTooFast = "^" + kEnableLow + "Error: MOTOR RUNS TOO FAST [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$";

TEST_F(SpeedCutOut, SteadyEncoderRateAboveTheLimitWithTheCameraOffStops) {
    const struct {
        double rate;
        bool stops;
    } cases[] = {{6.9, false}, {-6.9, false}, {7.1, true}, {-7.1, true}};
    for (const auto& c : cases) {
        loop_->vCmd = c.rate;
        state_.prevVCmd = c.rate;
        EXPECT_EXIT(
            {
                Witness();
                FollowTheTrajectory(300, 100.0);
            },
            ::testing::ExitedWithCode(0), c.stops ? kTooFast : std::string("^runs on\nexit: "))
            << c.rate;
    }
}

// With the motor off, the operator may turn the hand by hand (the check
// before the motor is first enabled): the encoder's rate is not a runaway
// motor then, and stops nothing, however fast the hand turns. The same rate
// with the motor enabled stops it (the steady-rate test above).
TEST_F(SpeedCutOut, HandTurnedFastByHandWithTheMotorOffRunsOn) {
    HW->SwitchMotor(false);
    constexpr double kRadPerCount = 0.012566 / 50.0 / 4.0;
    for (double rate : {7.1, -7.1, 30.0}) {
        EXPECT_EXIT(
            {
                StdoutToStderr();
                for (int cycle = 1; cycle <= 300; ++cycle) {
                    SetEncoderCount(static_cast<std::int32_t>(std::lround(-rate * cycle / 800.0 / kRadPerCount)));
                    RunCycle();
                }
                std::printf("runs on\n");
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "^runs on\n$")
            << rate;
    }
}

// The camera switched off while the motor runs: the held aCmd keeps speeding
// the trajectory up. The filter's lag of about 26 cycles lets the hand pass
// 7 rad/s by some 3 rad/s before the stop, far below the 57 rad/s at which
// the current limit would stop it.
TEST_F(SpeedCutOut, HeldAccelerationWithTheCameraOffStopsAtTheSpeedLimit) {
    loop_->aCmd = 100.0;
    EXPECT_EXIT(
        {
            Witness();
            FollowTheTrajectory(1000, 11.0);
        },
        ::testing::ExitedWithCode(0), kTooFast);
}

TEST_F(FatalStop, CurrentBeyondTheLimitStopsWithDiagnostic) {
    for (double side : {1.0, -1.0}) {
        state_.prevVCmd = side * 0.001;
        state_.prevPCmd = side * (0.010042652671431004 + 1e-15);
        const std::string sign = side > 0 ? "" : "-";
        EXPECT_EXIT(
            {
                Witness();
                RunCycle();
            },
            ::testing::ExitedWithCode(0),
            "^" + kEnableLow + "iCmd:" + sign + "1.600000, pCmd:" + sign + "0.010044, pos:-?0.000000, vCmd:" + sign +
                "0.001000, vel:-?0.000000, aCmd:0.000000 feedforwardVal:" + sign +
                "0.092515 cnt:1\nError: MOTOR CURRENT TOO HIGH [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$")
            << side;
    }
}

// A non-finite command passes both comparisons with the limit; it must not
// reach the amplifier. NaN aCmd with the motor on; an infinite aCmd with the
// motor off (iCmd 0, but the held aCmd would enter the trajectory).
TEST_F(FatalStop, NonFiniteCommandIsACurrentOutOfRange) {
    const struct {
        double aCmd;
        int motorOn;
        const char* line;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 1,
         "iCmd:-?nan, pCmd:-?nan, pos:-?0.000000, vCmd:-?nan, vel:-?0.000000, aCmd:-?nan feedforwardVal:-?nan cnt:1\n"},
        {std::numeric_limits<double>::infinity(), 0,
         "iCmd:0.000000, pCmd:0.000000, pos:-?0.000000, vCmd:0.000000, vel:-?0.000000, aCmd:inf feedforwardVal:0.000000 "
         "cnt:0\n"},
    };
    for (const auto& c : cases) {
        loop_->aCmd = c.aCmd;
        HW->motorOn = c.motorOn;
        const std::string enable = c.motorOn ? kEnableLow : "MOTOR_ENABLE low, motorOn=0\n";
        EXPECT_EXIT(
            {
                Witness();
                RunCycle();
            },
            ::testing::ExitedWithCode(0),
            "^" + enable + c.line + "Error: MOTOR CURRENT TOO HIGH [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$")
            << c.aCmd;
    }
}

// `stop` is tested before the first cycle: the loop ends at once with the
// empty err_msg text.
TEST_F(FatalStop, StopFlagEndsTheLoopWithTheEmptyMessage) {
    loop_->stop = 1;
    EXPECT_EXIT(
        {
            Witness();
            loop_->Task();
        },
        ::testing::ExitedWithCode(0), "^" + kEnableLow + "Error:  [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$");
}

// Another thread prints while the loop stops: the vision link's task reports
// the connection's end as the loop finds no marker. Here a thread starts
// printing such a line every half millisecond from the moment the stop drops
// the enable line; none of them may fall between the loop's two lines, ten
// milliseconds apart.
TEST_F(FatalStop, AnotherThreadsLineDoesNotSplitTheMarkerLineFromTheReport) {
    loop_->cameraOn = 1;
    EXPECT_EXIT(
        {
            StdoutToStderr();
            static std::atomic<bool> stopped{false};
            bus_->OnWrite(kMotorBitsPort, [](std::uint8_t v) {
                if ((v & 0x01) == 0) stopped = true;
            });
            std::thread([] {
                while (!stopped) std::this_thread::yield();
                for (int i = 0; i < 60; ++i) {
                    std::printf("VisionNet: The connection is closed.\n");
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }).detach();
            RunCameraCycle(2.0, 50.0);
        },
        ::testing::ExitedWithCode(0), "roi-vnum\\[0\\]:2\nError: Object lost - [0-9]+ SampleLoopTask.cpp\n");
}

// A law that gives no finite number stops the motor in the cycle that asked
// it, with its own report, before the value reaches the trajectory: the
// motor's command is never written in that cycle but as the stop's 0 V.
TEST_F(FatalStop, NonFiniteLawOutputStopsWithItsOwnReport) {
    class FixedLaw final : public BalanceLaw {
    public:
        explicit FixedLaw(double value) : BalanceLaw("fixed", 0), value_(value) {}
        double Command(const halvik_law_input&) noexcept override { return value_; }

    private:
        double value_;
    };
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        FixedLaw law(value);
        loop_->law = &law;
        loop_->cameraOn = 1;
        loop_->marker1X = 80.09;
        EXPECT_EXIT(
            {
                Witness();
                RunCameraCycle(0.0, 80.09);
            },
            ::testing::ExitedWithCode(0),
            "^" + kEnableLow + "Error: BALANCE LAW GAVE NO NUMBER [0-9]+ SampleLoopTask.cpp\n" + kStopped + "$")
            << value;
    }
}

}  // namespace
}  // namespace halvik::test
