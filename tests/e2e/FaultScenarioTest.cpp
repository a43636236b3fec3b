// Faults, end to end: the built controller on the simulated rig while the rig
// injects a fault (HALVIK_RIG_FAULT), a stream client misbehaves, or the
// program is ended from outside. For each: what the program prints and whether
// it runs on, that the motor is left disabled at 0 V whenever the program ends
// (the rig's last trace row, taken at exit), and that trouble on the network
// side does not cost the loop its ticks (the console's overrun count).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Checks.h"
#include "tests/e2e/HalvikProcess.h"
#include "tests/e2e/StreamClient.h"

namespace halvik::e2e {
namespace {

// How far from the balance φ and θ − target may stay while trouble goes on,
// once the object has settled (2.2 s after the release on a quiet machine).
// Beside other builds on a shared machine a run without any trouble wobbles
// by up to 0.025 rad of the hand; an object that is lost falls past 1 rad,
// and a hand whose loop has stopped turns freely.
constexpr double kHeldTolerance = 0.05;

// Faults that end the run are injected this long (rig time, which leaves out
// the machine's stalls) after start-up: the camera comes on within a few
// hundred ms and the motor half a second later, so the fault finds the hand
// driven and the object balancing, with seconds to spare on a loaded machine.
constexpr const char* kFaultAfterMs = "5000";

// An overrun is a tick that found the loop still in its previous cycle. A loop
// that waited for the network would miss every tick of the wait: 800 for each
// second of it. Trouble that a loop could wait on for seconds must therefore
// leave the count far below 800 per second of trouble; what remains is the
// machine's own stalls: 32 ticks for the worst wake-up of 40 ms that
// cyclictest shows on the shared machines, and a few a second on a loaded one.

// The enabled part of the trace: the motor was first enabled (and the object
// released) at `releasedAt`, last enabled at `lastEnabled`; `worst` is the row
// farthest from the balance (|φ| or |θ − target|) from `settle` s after the
// release on.
struct Balance {
    double releasedAt = NAN;
    double lastEnabled = NAN;
    double worstOff = 0.0;  // rad
    TraceRow worst{};
};

Balance Analyse(const std::vector<TraceRow>& trace, double settle = 4.0) {
    Balance b;
    for (const auto& row : trace) {
        if (row.enable < 0.5) continue;
        if (std::isnan(b.releasedAt)) b.releasedAt = row.t;
        b.lastEnabled = row.t;
        const double off = std::max(std::fabs(row.phi), std::fabs(row.theta - kTargetTheta));
        if (row.t >= b.releasedAt + settle && off > b.worstOff) {
            b.worstOff = off;
            b.worst = row;
        }
    }
    return b;
}

// The motor stayed enabled for the `seconds` the test let it balance before
// it ended the program (the shutdown drops the enable line itself, and the
// process may take a while to end after that, under a sanitizer half a
// second).
void ExpectShutDownWhileDriven(const std::vector<TraceRow>& trace, double seconds) {
    ASSERT_FALSE(trace.empty());
    const Balance b = Analyse(trace);
    ASSERT_FALSE(std::isnan(b.lastEnabled)) << "the motor was never enabled";
    EXPECT_GE(b.lastEnabled - b.releasedAt, seconds - 0.5) << "the motor was not enabled until the end";
}

// The row before the exit row is the last sync pulse: the motor was still
// enabled then, so the fatal stop found it driven.
void ExpectEndedWhileDriven(const std::vector<TraceRow>& trace) {
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2].enable, 1.0) << "the motor was not enabled when the run ended";
}

// Every number in the trace is finite: no NaN or infinity reached the
// amplifier's command or the current. (ReadTrace would skip such a row.)
void ExpectOnlyFiniteValues(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.find("nan"), std::string::npos);
    EXPECT_EQ(all.find("inf"), std::string::npos);
}

// The bytes the controller has sent or queued to the stream client on local
// port `clientPort` that the client has not yet taken, from this network
// namespace's table of TCP connections; -1 when the connection is not there.
long ControllerSendQueue(int clientPort) {
    constexpr unsigned kStreamPort = 3100;
    constexpr unsigned kEstablished = 1;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        // "  0: 0100007F:0C1C 0100007F:E4A2 01 00005848:00000000 ..."
        unsigned localPort = 0, remotePort = 0, state = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x %lx:%lx", &localPort, &remotePort, &state, &tx, &rx) ==
                5 &&
            localPort == kStreamPort && remotePort == static_cast<unsigned>(clientPort) && state == kEstablished)
            return static_cast<long>(tx);
    }
    return -1;
}

class FaultScenario : public TracedScenario {
protected:
    FaultScenario() : TracedScenario("fault-trace") {}

    // Waits for the camera, lets the loop see both markers for an operator's
    // reaction time, then enables the motor.
    void EnableMotor(HalvikProcess& halvik) {
        ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
        EnableMotorOnceCameraIsOn(halvik);
    }
    void EnableMotorOnceCameraIsOn(HalvikProcess& halvik) {
        std::this_thread::sleep_for(500ms);
        halvik.Send("m");
        ASSERT_TRUE(halvik.WaitFor("motor is ON.")) << halvik.Output();
    }

    void QuitAndExpectSafe(HalvikProcess& halvik) {
        halvik.Send("q");
        EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
        EXPECT_EQ(halvik.Output().find("Error:"), std::string::npos) << halvik.Output();
        ExpectMotorSafe(ReadTrace(tracePath));
    }

    // The object stayed on top and the hand at its target from 4 s after the
    // release to the last enabled row, `runSeconds` after the release.
    void ExpectHeldUp(double runSeconds) {
        const Balance b = Analyse(ReadTrace(tracePath));
        ASSERT_FALSE(std::isnan(b.releasedAt)) << "the motor was never enabled";
        EXPECT_GE(b.lastEnabled - b.releasedAt, runSeconds - 0.5);
        EXPECT_LT(b.worstOff, kHeldTolerance) << "at " << b.worst.t << " s (released at " << b.releasedAt
                                              << " s): phi " << b.worst.phi << ", theta " << b.worst.theta;
    }
};

// ---------------------------------------------------------------------------
// Faults that end the run. Each ends within the cycle that meets it, so the
// overrun count has nothing to show; what counts is the report, the status
// and the motor.

struct FatalFault {
    const char* fault;
    std::vector<std::string> lines;  // in this order, the last one the report
    const char* source;              // the reporting module
};

void PrintTo(const FatalFault& f, std::ostream* os) { *os << f.fault; }

class FatalFaultWhileBalancing : public FaultScenario, public ::testing::WithParamInterface<FatalFault> {};

TEST_P(FatalFaultWhileBalancing, EndsWithItsReportAndLeavesTheMotorSafe) {
    const FatalFault& f = GetParam();
    HalvikProcess halvik(Env({{"HALVIK_RIG_FAULT", f.fault}, {"HALVIK_RIG_FAULT_AFTER_MS", kFaultAfterMs}}));
    EnableMotor(halvik);
    for (const std::string& line : f.lines) ASSERT_TRUE(halvik.WaitFor(line, 30s)) << line << "\n" << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor(std::string(" ") + f.source + "\n")) << halvik.Output();
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();

    const auto trace = ReadTrace(tracePath);
    ExpectEndedWhileDriven(trace);
    ExpectMotorSafe(trace);
    ExpectOnlyFiniteValues(tracePath);
}

// The fault is injected at a sync pulse, after the cycle's input scan: the
// analog inputs fail at the next scan, the encoder at the same cycle's fresh
// read for the motor command. The vision computer's faults meet the frame
// wait (no change of FRAME_TOGGLE within 625 reads), the bounded receive (a
// change but no frame within a sample period), or the marker check: nothing
// received (a closed connection, or half a frame, which is no frame) reads as
// identifier −99, and NaN coordinates put the object's centre nowhere.
INSTANTIATE_TEST_SUITE_P(
    RigFaults, FatalFaultWhileBalancing,
    ::testing::Values(FatalFault{"adc-busy", {"Error: AnalogInBoard->ReadBankChannel(ch) "}, "IoHardware.cpp"},
                      FatalFault{"encoder-unstable", {"Error: EncoderBoard->ReadCh(ch) "}, "IoHardware.cpp"},
                      FatalFault{"vision-silent", {"Error: Frame not received - "}, "SampleLoopTask.cpp"},
                      FatalFault{"vision-late", {"Error: Frame not received - "}, "SampleLoopTask.cpp"},
                      FatalFault{"vision-no-frame", {"Error: Frame not received - "}, "SampleLoopTask.cpp"},
                      FatalFault{"vision-drop", {"roi-vnum[0]:-99\n", "Error: Object lost - "}, "SampleLoopTask.cpp"},
                      FatalFault{"vision-short", {"roi-vnum[0]:-99\n", "Error: Object lost - "}, "SampleLoopTask.cpp"},
                      FatalFault{"vision-nonfinite", {"roi-vnum[0]:", "Error: Object lost - "}, "SampleLoopTask.cpp"}),
    [](const auto& info) {
        std::string name;
        bool upper = true;
        for (const char* c = info.param.fault; *c != '\0'; ++c) {
            if (*c == '-') {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        }
        return name;
    });

// ---------------------------------------------------------------------------
// Trouble the program runs on through.

TEST_F(FaultScenario, OversizedFramesAreTakenForTheirFirst24BytesAndTheObjectStaysBalanced) {
    // Every frame from the first on: 24 bytes of frame and a trailer of 40
    // bytes of NaN patterns, which the link must leave alone.
    HalvikProcess halvik(Env({{"HALVIK_RIG_FAULT", "vision-oversized"}}));
    EnableMotor(halvik);
    const int before = Overruns(halvik);
    ASSERT_GE(before, 0) << halvik.Output();
    // On the rig's cycle clock, 7 s are 5600 of the loop's cycles, each with
    // a frame, however long the machine takes for them.
    ASSERT_NO_FATAL_FAILURE(DriveForRigSeconds(7.0));
    const int after = Overruns(halvik);
    // A loop that paid a tick per frame would lose one for each of its
    // cycles: 5600, half the ticks. A tenth of the cycles leaves room for any
    // machine stall; built with sanitizers, the loop loses up to a third of
    // its ticks by itself (half as many overruns as cycles), so there the
    // bound is the faulty loop's own figure, which its own losses raise.
    const int cycles = 7 * kTicksPerSecond;
    EXPECT_LT(after - before, kSanitizedBuild ? cycles : cycles / 10) << before << " -> " << after;
    QuitAndExpectSafe(halvik);
    ExpectHeldUp(7.0);
    ExpectOnlyFiniteValues(tracePath);
}

TEST_F(FaultScenario, VisionConnectionDroppedBeforeTheFirstFrameIsReportedAndAcceptedAgain) {
    // The vision computer comes 1.5 s after start-up and closes its first
    // connection where its first frame was due; it connects again at once.
    HalvikProcess halvik(Env({{"HALVIK_RIG_VISION_AFTER_MS", "1500"}, {"HALVIK_RIG_FAULT", "vision-drop"}}));
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    const int before = Overruns(halvik);
    ASSERT_GE(before, 0) << halvik.Output();
    ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
    const std::string out = halvik.Output();
    const std::string accepted = "\nVisionNet accepted the connection from the vision system\n";
    const auto first = out.find(accepted);
    const auto closed = out.find("VisionNet: The connection is closed.\n", first);
    const auto second = out.find(accepted, closed);
    const auto cameraOn = out.find("camera is ON.", second);
    EXPECT_TRUE(first != std::string::npos && closed != std::string::npos && second != std::string::npos &&
                cameraOn != std::string::npos)
        << out;
    EnableMotorOnceCameraIsOn(halvik);
    const int after = Overruns(halvik);
    // From before the vision computer came until the camera is on again: a
    // loop that waited on the link's task through its accepts and the closed
    // connection would have lost the 1.5 s before the first connection alone,
    // 1200 ticks. Built with sanitizers, the loop loses ticks by itself (221
    // were seen on a busy machine under ThreadSanitizer), so there half of
    // the 1200, which still catches the fault.
    EXPECT_LT(after - before, kSanitizedBuild ? kTicksPerSecond * 3 / 4 : kTicksPerSecond / 4)
        << before << " -> " << after;
    ASSERT_NO_FATAL_FAILURE(DriveForRigSeconds(6.0));
    QuitAndExpectSafe(halvik);
    ExpectHeldUp(6.0);
}

TEST_F(FaultScenario, StreamClientConnectingAHundredTimesGetsWholeRecordsWhileTheObjectStaysBalanced) {
    HalvikProcess halvik(Env());
    EnableMotor(halvik);
    ASSERT_NO_FATAL_FAILURE(DriveFor(5.5));  // settled before the trouble starts
    const int before = Overruns(halvik);
    ASSERT_GE(before, 0) << halvik.Output();
    constexpr int kConnections = 100;
    int served = 0;
    for (int i = 0; i < kConnections; ++i) {
        StreamConnection client(3100, 10s);
        ASSERT_TRUE(client.Open()) << "connection " << i;
        Record r{};
        // Each client's first bytes are a whole record of this run: the
        // hand near its target, the object near the top.
        if (client.ReadRecord(&r, 10s) && std::fabs(r[2] - kTargetTheta) < 0.1 && std::fabs(r[3]) < 0.1) ++served;
    }
    const int after = Overruns(halvik);
    EXPECT_EQ(served, kConnections);
    // A loop that lost even one tick to each connection would show 100 more.
    EXPECT_LT(after - before, kConnections) << before << " -> " << after;
    ASSERT_NO_FATAL_FAILURE(DriveForRigSeconds(7.0));
    QuitAndExpectSafe(halvik);
    ExpectHeldUp(7.0);
}

// A client that connects and never reads: the link's task waits for it, the
// loop does not. The controller holds about a second of records unsent for it
// and drops it within seconds of its connection, however far the kernel would
// grow its send buffer; the next client gets the live stream.
TEST_F(FaultScenario, StreamClientThatStopsReadingCostsTheLoopNothingAndTheNextClientIsServed) {
    static const std::string kDropped = "MatlabNet: the client took no data for 3 s; its connection is closed.\n";
    HalvikProcess halvik(Env());
    EnableMotor(halvik);
    ASSERT_NO_FATAL_FAILURE(DriveFor(5.5));  // settled before the trouble starts
    const int before = Overruns(halvik);
    ASSERT_GE(before, 0) << halvik.Output();
    const auto stallStart = std::chrono::steady_clock::now();
    double droppedAfter = -1.0;
    long mostHeld = 0;  // the most bytes the controller held for the client
    {
        StreamConnection stalled(3100, 10s, true);
        ASSERT_TRUE(stalled.Open());
        const int port = stalled.LocalPort();
        while (halvik.Output().find(kDropped) == std::string::npos) {
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stallStart).count();
            ASSERT_LT(now, 60.0) << "the client was never dropped\n" << halvik.Output();
            mostHeld = std::max(mostHeld, ControllerSendQueue(port));
            std::this_thread::sleep_for(50ms);
        }
        droppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - stallStart).count();
    }
    EXPECT_LT(droppedAfter, 10.0) << "dropped " << droppedAfter << " s after its connection";
    // About a second of records (800 of 32 bytes), and not the megabytes of
    // a send buffer the kernel grew.
    EXPECT_LE(mostHeld, 2 * kTicksPerSecond * 32) << "bytes held for the stalled client";
    const int during = Overruns(halvik);
    // A loop that waited with the send would lose every tick of the wait:
    // 800 a second. A tenth of that leaves room for the machine's stalls;
    // built with sanitizers, the loop loses up to a third of its ticks by
    // itself, so there half.
    const double ticks = droppedAfter * kTicksPerSecond;
    EXPECT_LT(during - before, kSanitizedBuild ? ticks / 2 : ticks / 10)
        << before << " -> " << during << " in " << droppedAfter << " s";

    // The next client gets the live stream from a record's start, and the
    // object stays up while it reads 1.5 s more.
    StreamConnection next(3100, 10s);
    ASSERT_TRUE(next.Open());
    ASSERT_NO_FATAL_FAILURE(ExpectBalancedRecords(next, 100 + 1200));
    QuitAndExpectSafe(halvik);
    // The cycles counted on the stream are a lower bound of the run: the
    // cycles of the stall ran too.
    ExpectHeldUp(5.5 + (100 + 1200) / double(kTicksPerSecond));
}

// ---------------------------------------------------------------------------
// Ends from outside while the motor is driven.

TEST_F(FaultScenario, EndOfConsoleInputWhileBalancingQuitsAndLeavesTheMotorSafe) {
    HalvikProcess halvik(Env());
    EnableMotor(halvik);
    ASSERT_NO_FATAL_FAILURE(DriveFor(2.0));
    halvik.CloseInput();
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    const auto trace = ReadTrace(tracePath);
    ExpectShutDownWhileDriven(trace, 2.0);
    ExpectMotorSafe(trace);
}

class OtherSignalWhileBalancing : public FaultScenario, public ::testing::WithParamInterface<int> {};

// The terminal's quit key (SIGQUIT) and a signal the program has no use for
// (SIGUSR2) end it through the same shutdown as SIGINT and SIGTERM.
TEST_P(OtherSignalWhileBalancing, EndsThroughTheShutdownWithTheSignalsStatus) {
    HalvikProcess halvik(Env());
    EnableMotor(halvik);
    ASSERT_NO_FATAL_FAILURE(DriveFor(2.0));
    halvik.Signal(GetParam());
    const int status = halvik.WaitExit();
    EXPECT_EQ(ExitCode(status), 128 + GetParam()) << "status " << status << "\n" << halvik.Output();
    const auto trace = ReadTrace(tracePath);
    ExpectShutDownWhileDriven(trace, 2.0);
    ExpectMotorSafe(trace);
}

INSTANTIATE_TEST_SUITE_P(QuitKeyAndUser2, OtherSignalWhileBalancing, ::testing::Values(SIGQUIT, SIGUSR2),
                         [](const auto& info) { return info.param == SIGQUIT ? "SIGQUIT" : "SIGUSR2"; });

}  // namespace
}  // namespace halvik::e2e
