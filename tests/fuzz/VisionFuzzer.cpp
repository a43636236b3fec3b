// The vision frame path under arbitrary bytes on the vision connection.
//
// The vision computer is a socket pair on VisionNet's connection plus the
// FRAME_TOGGLE line on the harness bus; the controller is assembled afresh
// for each input, and the loop runs its real cycle (SampleLoopTask::Cycle) on
// the harness thread with a frozen cycle counter that the harness advances by
// one tick per cycle, as the control tests do. The links are constructed, not
// started: no thread, no listening socket; the loop serves the vision link
// with no task.
//
// Checked besides crashes:
//   - nothing non-finite is ever handed to the analog output board for
//     MOTOR_CMD, and only 0 V while the motor is disabled or the output is
//     off: every volts value the facade gives the board's driver is seen
//     before its conversion (the driver turns a NaN into 0 V, so the bytes on
//     the bus alone could not show one);
//   - every receive against a model of the bytes in flight: the byte count,
//     the three doubles of a whole frame stored as sent, nothing stored from
//     fewer than 24 bytes;
//   - every fatal stop ends with status 0 and leaves the motor safe: already
//     stopped when the stop's wait begins, MOTOR_ENABLE low on the bus, motorOn
//     0, and 0 V (code 2048) the next time the outputs are written.
//
// The loop's fatal stops end the process with exit(). The harness is linked
// with -Wl,--wrap=exit: while an input runs, exit() records the status and
// longjmps back to the harness, which checks the motor and goes on with the
// next input; at any other time (libFuzzer's own end) it is the real exit.
// The jump leaves only frames of the cycle, which hold no lock and no object
// with a destructor at their fatal stops; the controller lives outside them. The stops' 10 ms wait before the
// report is answered at once (-Wl,--wrap for platform::delay), and the two
// calls through which the facade hands volts to the analog output board's
// driver are wrapped to see them (-Wl,--wrap for Ruby_MM_x12::WriteCh and
// WriteAll).
//
// Input: byte 0 the start: bit 0 camera on, bit 1 motor enabled; bytes 1-2
// the encoder count at the start (signed 16-bit, least significant byte
// first). Then
// steps until the input ends, each an op byte and its arguments:
//   op % 4 == 0  a cycle: [n][n bytes][toggle][encoder]. The vision computer
//                sends the n bytes, and FRAME_TOGGLE changes at the toggle-th
//                read of the line in this cycle (the scan is read 1, the frame
//                level read 2, the frame wait from 3 on; 0: no change). The
//                encoder moves by `encoder` counts (signed). (op >> 2) % 4
//                picks the tick: 1250 us, 20 us (ticks released back to back
//                after a stall), 10 ms or 40 ms (late).
//   op % 4 == 1  [n][n bytes] sent, then VisionNet::Recv on its own.
//   op % 4 == 2  [n][n bytes] sent, nothing received.
//   op % 4 == 3  an event, (op >> 2) % 4: the operator toggles the camera
//                flag; the operator toggles the motor; the vision computer
//                closes its end; shutdown turns the output off.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "control/Controller.h"
#include "control/Globals.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"
#include "io/IoHardware.h"
#include "io/Ruby_MM_x12.h"
#include "net/MatlabNet.h"
#include "net/VisionNet.h"
#include "tests/fuzz/FuzzBus.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using namespace halvik::fuzz;

constexpr std::uint64_t kTicksNs[] = {1250000, 20000, 10000000, 40000000};
constexpr int kNoChange = INT_MAX;
constexpr int kFrameBytes = VisionNet::kFrameBytes;
constexpr std::size_t kRecvBytes = VisionNet::kRecvBytes;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "vision: %s\n", what);
    std::abort();
}

FuzzBus* bus = nullptr;
// A fresh controller for every input, as a fresh process would assemble it:
// a stop, once begun, holds the facade's motor lines for good.
std::unique_ptr<Controller> controller;
SampleLoopTask* loop = nullptr;

// The fatal landing: armed while an input runs.
std::jmp_buf landing;
bool landingArmed = false;
int exitStatus = -1;
bool stoppedBeforeWait = true;

// The vision computer.
int visionEnd = -1;     // its end of the connection
bool visionGone = false;
std::deque<std::uint8_t> inFlight;  // sent, not yet received by the controller
int lineLevel = 0;
int lineReads = 0;
int lineChangeAt = kNoChange;
std::int32_t encoderCount = 0;
std::uint64_t now = 0;
SampleLoopTask::LoopState state;

std::uint8_t ReadFrameLine() {
    if (++lineReads == lineChangeAt) lineLevel ^= 1;
    return static_cast<std::uint8_t>(lineLevel);
}

bool MotorMustBeIdle() { return HW->motorOn.load() == 0 || (loop != nullptr && loop->outputOff.load() != 0); }

void CheckMotorVolts(double volts) {
    if (!std::isfinite(volts)) Fail("non-finite volts handed to the board for MOTOR_CMD");
    if (MotorMustBeIdle() && volts != 0.0) Fail("volts other than 0 for MOTOR_CMD with the motor disabled or off");
}

bool MotorStopped() {
    const int enable = bus->LastWrite(kMotorBitsPort);
    return HW->motorOn.load() == 0 && enable != -1 && (enable & kMotorEnableMask) == 0;
}

// What the vision computer sends arrives in order; a send the socket cannot
// take whole (the controller not reading) is kept in part, as TCP would.
void Send(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0 || visionGone) return;
    const ssize_t sent = send(visionEnd, bytes, n, MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail("the vision computer's send failed");
    if (sent > 0) inFlight.insert(inFlight.end(), bytes, bytes + sent);
}

void SendChunk(FuzzInput& in) {
    std::size_t n = 0;
    const std::uint8_t* bytes = in.Bytes(in.Byte(), &n);
    Send(bytes, n);
}

// Takes the `n` bytes a receive got off the model. With a whole frame vnum
// must hold its three doubles as sent, otherwise what it held before.
void CheckReceived(int n, const double (&before)[3]) {
    double expected[3];
    std::memcpy(expected, before, sizeof expected);
    if (n > 0) {
        if (n >= kFrameBytes) {
            std::uint8_t frame[kFrameBytes];
            for (int i = 0; i < kFrameBytes; ++i) frame[i] = inFlight[static_cast<std::size_t>(i)];
            std::memcpy(expected, frame, sizeof expected);
        }
        inFlight.erase(inFlight.begin(), inFlight.begin() + n);
    }
    if (std::memcmp(vnum, expected, sizeof expected) != 0) Fail("vnum does not hold what the receive delivered");
}

// A receive takes whatever is waiting, up to 128 bytes.
int WaitingForOneReceive() {
    return static_cast<int>(inFlight.size() < kRecvBytes ? inFlight.size() : kRecvBytes);
}

// The link served by the loop leaves the descriptor to its owner: a receive
// that meets the end of the connection marks it, and every later receive
// returns 0 at once, until the owner closes it and hands the link its next
// connection. The harness owns it, and closes it here, as the task would.
void HarnessTakesTheEnd() {
    if (!VNET->connectionEnded.load()) Fail("Recv met the end of the connection without marking it");
    if (VNET->Recv() != 0) Fail("a receive after the end of the connection returned other than 0");
    close(VNET->clientSocket.load());
    VNET->ServeByLoop(-1);
}

void RecvAlone() {
    double before[3];
    std::memcpy(before, vnum, sizeof before);
    int expected;
    if (VNET->clientSocket.load() == -1)
        expected = -1;  // no connection: the receive fails at once
    else if (!inFlight.empty())
        expected = WaitingForOneReceive();
    else
        expected = visionGone ? 0 : VisionNet::RECV_TIMEOUT;
    const int n = VNET->Recv();
    if (n != expected) Fail("Recv's result differs from the model");
    if (n == 0) HarnessTakesTheEnd();
    CheckReceived(n, before);
}

void RunCycle(FuzzInput& in, std::uint8_t op) {
    SendChunk(in);
    const std::uint8_t change = in.Byte();
    encoderCount += static_cast<std::int8_t>(in.Byte());
    SetEncoderCount(*bus, encoderCount);
    lineReads = 0;
    lineChangeAt = change == 0 ? kNoChange : change;
    now += kTicksNs[(op >> 2) % 4];
    platform::test::FreezeClockCycles(now);

    double before[3];
    std::memcpy(before, vnum, sizeof before);
    const bool camera = loop->cameraOn.load() != 0;
    const int waiting = WaitingForOneReceive();
    loop->Cycle(state);

    // The cycle came through. With the camera on, its receive took a whole frame.
    if (camera) {
        if (waiting < kFrameBytes) Fail("a camera cycle went on without a whole frame");
        CheckReceived(waiting, before);
    }
    if (MotorMustBeIdle() && bus->AnalogCode(IoHardware::MOTOR_CMD) != kZeroVoltsCode)
        Fail("MOTOR_CMD written other than 0 V with the motor disabled or off");
}

void Event(std::uint8_t op) {
    switch ((op >> 2) % 4) {
    case 0:  // the console's "c"
        loop->cameraOn = loop->cameraOn.load() == 0 ? 1 : 0;
        break;
    case 1:  // the console's "m": the enable line first, then the flag
        HW->SwitchMotor(HW->motorOn.load() == 0);
        break;
    case 2:
        if (!visionGone) {
            close(visionEnd);
            visionEnd = -1;
            visionGone = true;
        }
        break;
    case 3:
        loop->outputOff = 1;
        break;
    }
}

void Step(FuzzInput& in) {
    const std::uint8_t op = in.Byte();
    switch (op % 4) {
    case 0:
        RunCycle(in, op);
        break;
    case 1:
        SendChunk(in);
        RecvAlone();
        break;
    case 2:
        SendChunk(in);
        break;
    case 3:
        Event(op);
        break;
    }
}

// A fatal stop: status 0 and the motor safe, now and at the next output write.
void CheckFatalStop() {
    if (exitStatus != 0) Fail("a fatal stop ended with a status other than 0");
    if (!stoppedBeforeWait) Fail("the motor was not stopped before the stop's wait");
    if (!MotorStopped()) Fail("the motor is not stopped at the exit");
    HW->ProcessOutput();
    if (bus->AnalogCode(IoHardware::MOTOR_CMD) != kZeroVoltsCode)
        Fail("MOTOR_CMD is not 0 V at the next output write after a stop");
}

}  // namespace

// --- Link-time wraps (see the top of this file). ---

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (landingArmed) {
        landingArmed = false;
        exitStatus = status;
        platform::test::ForgetEnd();
        std::longjmp(landing, 1);
    }
    __real_exit(status);
}

extern "C" void __wrap__ZN8platform5delayEj(unsigned) {
    if (!MotorStopped()) stoppedBeforeWait = false;
}

extern "C" int __real__ZN11Ruby_MM_x127WriteChEi(Ruby_MM_x12* board, int ch);
extern "C" int __wrap__ZN11Ruby_MM_x127WriteChEi(Ruby_MM_x12* board, int ch) {
    if (ch == IoHardware::MOTOR_CMD) CheckMotorVolts(board->values[ch]);
    return __real__ZN11Ruby_MM_x127WriteChEi(board, ch);
}

extern "C" int __real__ZN11Ruby_MM_x128WriteAllEv(Ruby_MM_x12* board);
extern "C" int __wrap__ZN11Ruby_MM_x128WriteAllEv(Ruby_MM_x12* board) {
    CheckMotorVolts(board->values[IoHardware::MOTOR_CMD]);
    return __real__ZN11Ruby_MM_x128WriteAllEv(board);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bus = new FuzzBus;
    platform::InstallPortBus(bus);
    bus->OnRead(kFrameTogglePort, ReadFrameLine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The loop as it starts, the motor disabled at 0 V, a vision computer
    // connected.
    controller.reset();
    controller = std::make_unique<Controller>();
    controller->Assemble();
    loop = &controller->loop;
    loop->sampleRate = 800.0;
    state = SampleLoopTask::LoopState{};
    for (double& v : num) v = 0.0;
    for (double& v : vnum) v = 0.0;
    HW->SetAnalogOut(IoHardware::MOTOR_CMD, 0.0);
    HW->SwitchMotor(false);
    bus->Forget();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) Fail("no socket pair");
    controller->vnet.ServeByLoop(pair[0]);
    visionEnd = pair[1];
    visionGone = false;
    inFlight.clear();
    lineLevel = 0;
    lineReads = 0;
    lineChangeAt = kNoChange;
    now = 0;
    platform::test::FreezeClockCycles(now);
    exitStatus = -1;
    stoppedBeforeWait = true;

    FuzzInput in(data, size);
    const std::uint8_t start = in.Byte();
    loop->cameraOn = start & 1;
    if ((start & 2) != 0) {
        HW->SwitchMotor(true);
    }
    const std::uint8_t countLow = in.Byte();
    encoderCount = static_cast<std::int16_t>(countLow | in.Byte() << 8);
    SetEncoderCount(*bus, encoderCount);

    if (setjmp(landing) == 0) {
        landingArmed = true;
        while (!in.Empty()) Step(in);
        landingArmed = false;
    } else {
        CheckFatalStop();
    }

    if (const int fd = VNET->clientSocket.load(); fd != -1) close(fd);
    controller->vnet.ServeByLoop(-1);
    if (visionEnd != -1) close(visionEnd);
    visionEnd = -1;
    platform::test::ThawClockCycles();
    return 0;
}
