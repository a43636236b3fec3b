// The console's banner, menu and commands, driven through its input stream.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/console/ConsoleFixture.h"

namespace halvik::test {
namespace {

using Console = ConsoleFixture;

TEST_F(Console, BannerMenuAndQuit) {
    EXPECT_EQ(RunConsole("q\n"), kBanner + Menu(false, false) + kCommand);
}

TEST_F(Console, EnterPrintsTheMenuAgainAndQuitEndsOnAnyLineStartingWithQ) {
    EXPECT_EQ(RunConsole("\nquit\n"), kBanner + Menu(false, false) + kCommand + Menu(false, false) + kCommand);
}

// Commands are case-sensitive; a character that names no command changes
// nothing and prints only its line.
TEST_F(Console, UnknownCommandIsReportedAndChangesNothing) {
    EXPECT_EQ(RunConsole("Q\nx\n \nq\n"), kBanner + Menu(false, false) + kCommand + "Bad command Q.  Try 'h'.\n" +
                                             kCommand + "Bad command x.  Try 'h'.\n" + kCommand +
                                             "Bad command  .  Try 'h'.\n" + kCommand);
    EXPECT_EQ(loop_->cameraOn, 0);
    EXPECT_EQ(HW->motorOn, 0);
    EXPECT_EQ(loop_->Kp, 350.0);
}

// "c" only flips the flag; the next menu shows the line for the new state.
TEST_F(Console, CameraCommandFlipsTheFlagAndTheMenuFollows) {
    EXPECT_EQ(RunConsole("c\nh\ncamera\nh\nq\n"), kBanner + Menu(false, false) + kCommand + "camera is ON.\n" +
                                                      kCommand + Menu(true, false) + kCommand + "camera is OFF.\n" +
                                                      kCommand + Menu(false, false) + kCommand);
    EXPECT_EQ(loop_->cameraOn, 0);
}

// "m" drives MOTOR_ENABLE (port 0x304 bit 0) before it sets the flag.
TEST_F(Console, MotorToggleDrivesTheEnableLine) {
    const std::string printed = RunConsole("m\nh\nm\nq\n");
    EXPECT_EQ(printed, kBanner + Menu(false, false) + kCommand + "motor is ON.\n" + kCommand + Menu(false, true) +
                           kCommand + "motor is OFF.\n" + kCommand);
    EXPECT_EQ(ToString(bus_->AccessesTo(0x304)), ToString({W(0x304, 0x01), W(0x304, 0x00)}));
    EXPECT_EQ(HW->motorOn, 0);
}

// A stop that begins while "m" switches the motor on, here while the
// console's raise of the line is on the bus: the facade's stop (which waits
// for the switch) or the crash stop (which waits for nothing, and is let end
// before the switch goes on). Either way the console's flag and the line end
// as the stop leaves them, off, the console does not say "motor is ON.", and
// a later "m" changes and says nothing.
struct StopDuringSwitch {
    const char* name;
    void (*stop)();
    bool stopEndsFirst;
};

class MotorSwitch : public ConsoleFixture, public ::testing::WithParamInterface<StopDuringSwitch> {};

TEST_P(MotorSwitch, AStopDuringTheSwitchLeavesTheFlagAndTheLineOff) {
    std::thread stopper;
    std::atomic<bool> fired{false};
    bus_->OnWrite(0x304, [&](std::uint8_t value) {
        if ((value & 0x01) == 0 || fired.exchange(true)) return;
        stopper = std::thread(GetParam().stop);
        if (GetParam().stopEndsFirst) {
            stopper.join();
            return;
        }
        for (int i = 0; i < 2000 && !HW->MotorStopBegun(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    const std::string printed = RunConsole("m\nm\nq\n");
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(printed, kBanner + Menu(false, false) + kCommand + kCommand + kCommand);
    EXPECT_EQ(HW->motorOn, 0);
    EXPECT_EQ(bus_->LastWrite(0x304) & 0x01, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, MotorSwitch,
    ::testing::Values(StopDuringSwitch{"FacadeStop", [] { HW->StopMotor(); }, false},
                      StopDuringSwitch{"CrashStop", [] { HW->StopMotorFromSignal(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, MenuFollowsBothStatesAtStart) {
    loop_->cameraOn = 1;
    HW->motorOn = 1;
    EXPECT_EQ(RunConsole("q\n"), kBanner + Menu(true, true) + kCommand);
}

// Each question shows the field's current value; an empty answer keeps it,
// and each field is stored as soon as its own question is answered.
TEST_F(Console, GainsKeepTheirValueOnEnter) {
    const std::string q = "Value Kp =? [350.000000] Value Kd =? [  1.000000] Value Ki =? [  0.000000] ";
    EXPECT_EQ(RunConsole("g\n\n\n\nq\n"), kBanner + Menu(false, false) + kCommand + q + kCommand);
    EXPECT_EQ(loop_->Kp, 350.0);
    EXPECT_EQ(loop_->Kd, 1.0);
    EXPECT_EQ(loop_->Ki, 0.0);
    RunConsole("gain\n\n2.5\n\nq\n");
    EXPECT_EQ(loop_->Kp, 350.0);
    EXPECT_EQ(loop_->Kd, 2.5);
    EXPECT_EQ(loop_->Ki, 0.0);
    EXPECT_EQ(RunConsole("g\n400\n20000\n3\n\nq\n"),
              kBanner + Menu(false, false) + kCommand + "Value Kp =? [350.000000] Value Kd =? [  2.500000] " +
                  "Value must be between 0.000000 and 10000.000000.\nValue Kd =? [  2.500000] Value Ki =? [  0.000000] " +
                  kCommand);
    EXPECT_EQ(loop_->Kp, 400.0);
    EXPECT_EQ(loop_->Kd, 3.0);
}

TEST_F(Console, CurrentValueIsAskedAgainUntilWithinItsRange) {
    EXPECT_EQ(RunConsole("f\n0.2\n-0.1\nf\n\nq\n"),
              kBanner + Menu(false, false) + kCommand +
                  "Value iCmd =? [  0.000000] Value must be between -0.100000 and 0.100000.\n"
                  "Value iCmd =? [  0.000000] " +
                  kCommand + "Value iCmd =? [ -0.100000] " + kCommand);
    EXPECT_EQ(loop_->iCmdInput, -0.1);
}

// The overrun count as a decimal integer; reading it does not reset it.
TEST_F(Console, OverrunCountIsShownWithoutBeingReset) {
    loop_->overrunCount = 3;
    EXPECT_EQ(RunConsole("o\no\nq\n"), kBanner + Menu(false, false) + kCommand + "SampleLoop Overrun = 3\n" +
                                           kCommand + "SampleLoop Overrun = 3\n" + kCommand);
}

// Analog input: the default is the channel of the previous "a" (0 at first).
// Channel 5 of bank 0 (result at 0x240/0x241) reads code 0x400 = 1024 of
// +-10 V: 1024 / 2048 * 10 = 5.0 V. Each reading is followed by a second's pause.
TEST_F(Console, AnalogInputRemembersTheChannel) {
    bus_->SetDefault(0x240, 0x00);
    bus_->SetDefault(0x241, 0x04);
    EXPECT_EQ(RunConsole("a\n16\n5\na\n\nq\n"),
              kBanner + Menu(false, false) + kCommand +
                  "Analog Channel =? [0] Value must be between 0 and 15.\nAnalog Channel =? [0] ch 5 : 5.0000 V\n" +
                  kCommand + "Analog Channel =? [5] ch 5 : 5.0000 V\n" + kCommand);
    // Both conversions were started on channel 5 of bank 0 (low bits of the
    // command written to 0x240).
    int started = 0;
    for (const auto& a : bus_->AccessesTo(0x240))
        if (a.kind == PortAccess::WRITE) {
            EXPECT_EQ(a.value & 0x07, 5);
            ++started;
        }
    EXPECT_EQ(started, 2);
}

// 0 s is shorter than one sample: the test ends at once with nominal values.
TEST_F(Console, TimingTestShorterThanOneSample) {
    EXPECT_EQ(RunConsole("t\n0\nq\n"), kBanner + Menu(false, false) + kCommand + "Test duration [s] =? [ 10.000000] " +
                                           "1250.000000 1250.000000\n"
                                           "mean 1250.000000 us\nstd 0.000000 us\n"
                                           "max 1250.000000 us at -1\nmin 1250.000000 us at -1\n" +
                                           kCommand);
}

// Enter takes 10 s: 8000 cycles at 800 Hz, fed here by a stand-in for the
// loop; the console waits until the last one.
TEST_F(Console, TimingTestOfTheDefaultDurationWaitsForItsCycles) {
    std::atomic<int> fed{0};
    std::thread loop([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fed < 8000 && std::chrono::steady_clock::now() < deadline) {
            if (!loop_->timingOn) {
                std::this_thread::yield();
                continue;
            }
            loop_->period = (fed % 2 == 0) ? 0.00125 : 0.0013;
            loop_->TimingProcess();
            ++fed;
        }
    });
    const std::string printed = RunConsole("t\n\nq\n");
    loop.join();
    EXPECT_EQ(fed, 8000);
    EXPECT_NE(printed.find("Test duration [s] =? [ 10.000000] 1250.000000 1250.000000\nmean "), std::string::npos);
    EXPECT_NE(printed.find("max 1300.000000 us at 2\nmin 1250.000000 us at -1\n" + kCommand), std::string::npos);
}

// End of input at any question: the numeric questions take their defaults,
// the command question quits, and ui returns.
TEST_F(Console, EndOfInputLeavesThroughQuit) {
    EXPECT_EQ(RunConsole("g\n100\n"), kBanner + Menu(false, false) + kCommand +
                                          "Value Kp =? [350.000000] Value Kd =? [  1.000000] Value Ki =? [  0.000000] " +
                                          kCommand);
    EXPECT_EQ(loop_->Kp, 100.0);
    EXPECT_EQ(loop_->Kd, 1.0);
    EXPECT_EQ(RunConsole(""), kBanner + Menu(false, false) + kCommand);
}

// Only the first character of a command line counts, however long the line:
// the rest of a 200-character line is never taken as further commands.
TEST_F(Console, OverLongCommandLineIsOneCommand) {
    const std::string line = "c" + std::string(199, 'm');
    EXPECT_EQ(RunConsole(line + "\nq\n"), kBanner + Menu(false, false) + kCommand + "camera is ON.\n" + kCommand);
    EXPECT_EQ(HW->motorOn, 0);
}

}  // namespace
}  // namespace halvik::test
