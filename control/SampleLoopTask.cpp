#include "control/SampleLoopTask.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "control/FlightRecorder.h"
#include "control/Globals.h"
#include "control/SampleRate.h"
#include "control/TimingStatistics.h"
#include "control/motor.h"
#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"
#include "io/IoHardware.h"
#include "net/MatlabNet.h"
#include "net/VisionNet.h"

double num[4] = {0.0, 0.0, 0.0, 0.0};
double vnum[3] = {0.0, 0.0, 0.0};
char err_msg[20] = "";

const double GRAV = std::sin(1.36702752) * 9.8;
// 0.23099999999999998 is RHO_H + RHO_O summed in double precision.
const double COEFF_sig1 = ((GRAV * M_O) * (RHO_H + RHO_O)) / RHO_H;

namespace {

// This module's file name, as the fatal reports print it.
constexpr const char* kSourceFile = __FILE_NAME__;

// Stored as the marker identifier before each receive, so that a receive that
// delivers nothing reads as no marker.
constexpr double kNoFrameMark = -99.0;

// Hand angle from an encoder count: -count * 0.012566 / 50 / 4 rad, about
// 62.8 urad per count (0.012566 as written, not 2*pi/500), multiplied first
// and then divided in this order. The count grows as the hand turns clockwise,
// the angle counter-clockwise, hence the negation. The negation is done in
// double, so that no count overflows it.
double CountsToAngle(int count) {
    return -static_cast<double>(count) * 0.012566 / 50.0 / 4.0;
}

// First-order low-pass of both rate estimates: new difference quotient
// weighted 0.038, previous value weighted 0.962.
constexpr double kRateFilter = 0.038;

// The hand's trajectory integrates aCmd over the nominal step of
// 1/kSampleRate s.
constexpr double kSampleRateSquared = kSampleRate * kSampleRate;
// Feedback on the trajectory: A per rad of position error, A per rad/s.
constexpr double kPositionGain = 150.0;
constexpr double kVelocityGain = 0.9;

// Cut-outs: the hand's rate, and the current command, whose limit is the
// amplifier input's full range of +-10 V at -6.25 V per A.
constexpr double kMaxHandVel = 7.0;
constexpr double kMaxCurrent = 1.6;
constexpr double kVoltsPerAmp = -6.25;

constexpr unsigned kStopDelayMs = 10;

// An encoder read is a few bus accesses of about a microsecond each. One that
// took longer than this, s, lost the processor on the way: 50 us off the
// stamp is 4 % of a period's rate.
constexpr double kSlowEncoderRead = 50e-6;

// Every fatal stop of the loop: the end claimed and the motor stopped on the
// boards (BeginFatalStop), the failing values where `detail` prints any, the
// 10 ms wait, then the report with the caller's line number, and the process
// ends with status 0.
//
// Standard output stays locked from the failing values to the report, so that
// no other thread's line falls between them: the vision link's task reports a
// closed connection at the very moment the loop finds no marker. Held over
// the wait, the lock only keeps such lines for after the report; the motor is
// safe by then.
template <typename Detail>
[[noreturn]] void StopDelayReport(SampleLoopTask& loop, const char* text, int line, Detail detail) {
    loop.BeginFatalStop();
    auto before = [](void* context) {
        (*static_cast<Detail*>(context))();
        platform::delay(kStopDelayMs);
    };
    platform::ReportEndAfter(before, &detail, "Error: %s %d %s\n", text, line, kSourceFile);
}

[[noreturn]] void StopDelayReport(SampleLoopTask& loop, const char* text, int line) {
    StopDelayReport(loop, text, line, [] {});
}

// The identifier as the vision computer sends it, truncated toward zero. A
// value no int can hold (NaN, or beyond +-2^31) gives INT_MIN, as the x86
// conversion instruction does, and so never names a marker.
int MarkerId(double value) {
    if (value > -2147483649.0 && value < 2147483648.0) {
        return static_cast<int>(value);
    }
    return INT_MIN;
}

}  // namespace

SampleLoopTask::SampleLoopTask() = default;

void SampleLoopTask::SetDefaults() {
    Kp = 350.0;
    Kd = 1.0;
    Ki = 0.0;
    pCmd = 0.0;
    iCmd = 0.0;
    iCmdInput = 0.0;
    outputOff = 0;
    prevCycleStamp = 0;
    cyclesPerSec = platform::CyclesPerSec();
    timingOn = false;
}

void SampleLoopTask::Init(const char* name, double rate, double* achievedRate, int priority) {
    // The loop's thread runs its first cycle one tick after the base arms the
    // timer, possibly before this returns: the defaults go first.
    SetDefaults();
    PeriodicTask::Init(name, rate, achievedRate, priority);
    sampleRate = *achievedRate;
    std::printf("actual sample rate %lf\n", sampleRate);
}

void SampleLoopTask::TimingStart(double duration) {
    const double p = (1.0 / sampleRate) * 1000000.0;
    timingPrevMean = p;
    timingPrevVar = 0.0;
    timingStd = 0.0;
    timingMax = p;
    timingMin = p;
    std::printf("%lf %lf\n", timingMin, timingMax);
    sem_init(&timingDone, 1, 0);
    timingSamples = static_cast<int>(sampleRate * duration);
    timingIndex = 1;
    timingMaxAt = -1;
    timingMinAt = -1;
    if (timingSamples < 1) {
        // Shorter than one sample: the loop would never take one, so the test
        // ends here with the nominal period as its only value.
        timingMean = p;
    } else {
        timingOn.store(true, std::memory_order_release);
        sem_wait(&timingDone);
    }
    std::printf("mean %lf us\n", timingMean);
    std::printf("std %lf us\n", timingStd);
    std::printf("max %lf us at %d\n", timingMax, timingMaxAt);
    std::printf("min %lf us at %d\n", timingMin, timingMinAt);
    sem_destroy(&timingDone);
}

// The statistics themselves are AddTimingSample's (control/TimingStatistics.h).
void SampleLoopTask::TimingProcess() {
    if (!timingOn.load(std::memory_order_acquire) || timingIndex > timingSamples) {
        return;
    }
    const int k = timingIndex;
    timingSample = period * 1000000.0;
    timingMean = timingPrevMean;
    timingVar = timingPrevVar;
    AddTimingSample(k, timingSample, timingMean, timingVar, timingMax, timingMaxAt, timingMin, timingMinAt);
    timingPrevMean = timingMean;
    timingPrevVar = timingVar;
    timingIndex = k + 1;
    // The post releases the console, which may start the next test at once:
    // every store of this test comes before it, none after.
    if (k == timingSamples) {
        timingStd = std::sqrt(timingVar);
        timingOn.store(false, std::memory_order_relaxed);
        sem_post(&timingDone);
    }
}

void SampleLoopTask::Task() {
    LoopState s;
    while (stop == 0) {
        TimerWait();
        Cycle(s);
    }
    StopDelayReport(*this, err_msg, __LINE__);
}

// The cycle takes no lock of its own. The only locks it meets are inside the
// calls it makes: the facade's board locks, which a console thread holds for
// one board access and which inherit the loop's priority meanwhile, and the
// MATLAB queue's lock, which the stream task holds for one 32-byte copy. The
// loop therefore waits at most one such access, far inside its period.
void SampleLoopTask::Cycle(LoopState& s) {
    // The settings as they stand now, for a cycle that ends before it reads
    // them itself.
    trace = CycleTrace{};
    trace.motorOn = HW->motorOn;
    trace.outputOff = outputOff.load(std::memory_order_relaxed);
    ReadOperatorValues();
    if (recorder != nullptr) recorder->BeginCycle(*this, s);
    // The cycle counter wraps in unsigned 64-bit arithmetic; the first cycle
    // measures from 0, the time since the counter started.
    cycleStamp = platform::ClockCycles();
    period = static_cast<double>(cycleStamp - prevCycleStamp) / static_cast<double>(cyclesPerSec);
    prevCycleStamp = cycleStamp;

    TimingProcess();
    HW->ProcessInput();

    // The camera flag is taken, and the vision link with it, before the sync
    // pulse. The link's task, which switches the camera on, runs on another
    // processor and receives whatever the connection holds: had it switched
    // the camera on after this cycle's pulse, it may have taken this cycle's
    // frame too, and the frame wait below would find the line toggled and
    // nothing to receive. Taken here, a camera switched on during the pulse
    // counts from the next cycle. The operator's c comes at any moment
    // instead, also while the task waits for a frame: the link, taken here,
    // leaves the frame that answers this pulse to the loop alone. A task that
    // is inside its receive at this moment has the link; the cycle then runs
    // as one with the camera off, and the next one takes the link.
    const bool camera = cameraOn.load(std::memory_order_acquire) != 0 && VNET->ClaimForLoop();
    trace.camera = camera;

    // The frame level is taken before the sync pulse: the vision computer
    // answers the pulse by toggling FRAME_TOGGLE once its frame is sent.
    s.frameLevel = HW->ReadDigitalBit(IoHardware::FRAME_TOGGLE);
    HW->WriteDigitalBit(IoHardware::SYNC_PULSE, 1);
    HW->WriteDigitalBit(IoHardware::SYNC_PULSE, 0);

    if (camera) {
        VisionBranch(s);
    } else {
        VNET->Process();
    }

    MotorCommand(s);
    HW->ProcessOutput();

    num[0] = aCmd;
    num[1] = genMomentum;
    num[2] = pos;
    num[3] = phi;
    MNET->Process();
    if (recorder != nullptr) recorder->EndCycle(*this, s);
}

void SampleLoopTask::VisionBranch(LoopState& s) {
    // A new frame is signalled by a change of level, in either direction.
    const std::uint64_t waitStart = platform::RawClockCycles();
    while (HW->ReadDigitalBit(IoHardware::FRAME_TOGGLE) == s.frameLevel) {
        ++s.pollCount;
        if (s.pollCount >= kFrameWaitReads) {
            trace.frameWaitNs = platform::RawClockCycles() - waitStart;
            StopDelayReport(*this, "Frame not received -", __LINE__);
        }
    }
    trace.frameWaitNs = platform::RawClockCycles() - waitStart;
    s.pollCount = 0;

    vnum[0] = kNoFrameMark;
    trace.received = 1;
    trace.recvResult = VNET->Recv();
    if (trace.recvResult == VisionNet::RECV_TIMEOUT) {
        // The line toggled but no frame arrived in time.
        StopDelayReport(*this, "Frame not received -", __LINE__);
    }

    EstimatePose(s);
    BalanceLaw(s);

    prevHandAngle = handAngle;
    prevHandVel = handVel;
    s.prevPhiDot = s.phiDot;
    s.prevPhi = phi;
}

void SampleLoopTask::EstimatePose(LoopState& s) {
    // Each frame reports one of the object's two markers; the other keeps the
    // x of its last frame (0 mm until it has been seen once).
    const int id = MarkerId(vnum[0]);
    const auto printMarker = [id] { std::printf("roi-vnum[0]:%d\n", id); };
    if (id == 0) {
        marker0X = vnum[1];
    } else if (id == 1) {
        marker1X = vnum[1];
    } else {
        StopDelayReport(*this, "Object lost -", __LINE__, printMarker);
    }
    objX = ((marker0X + marker1X) / 2.0) / 1000.0;

    const int count = HW->GetEncoderCount(IoHardware::MOTOR_ENCODER);
    handAngle = CountsToAngle(count);
    handVel = kRateFilter * ((handAngle - prevHandAngle) / period) + (1.0 - kRateFilter) * prevHandVel;

    // With the disks touching, RHO_H + RHO_O is the distance between their
    // centres. A centre farther out than that (a stale or misidentified
    // marker) has no angle: the object counts as lost rather than let a NaN
    // reach the balance law.
    const double sinPhi = (objX - OBJ_X_OFFSET) / (-(RHO_H + RHO_O));
    if (!(sinPhi >= -1.0 && sinPhi <= 1.0)) {
        StopDelayReport(*this, "Object lost -", __LINE__, printMarker);
    }
    phi = std::asin(sinPhi);
    s.phiDot = kRateFilter * ((phi - s.prevPhi) / period) + (1.0 - kRateFilter) * s.prevPhiDot;

    rollRate = (s.phiDot - handVel) * RHO_H;
    genMomentum = rollRate * M22 + handVel * M12;
}

// The standard law and the others are control/BalanceLaw.h's. The law's
// time is taken on the processor's own clock, as the frame wait's is: the
// replay's cycle counter is the recorded one and would not move.
void SampleLoopTask::BalanceLaw(const LoopState& s) {
    ReadOperatorValues();
    const halvik_law_input in{phi, s.phiDot, handAngle, handVel, period, trace.Kp, trace.Kd, trace.Ki, trace.iCmdInput};
    const std::uint64_t start = platform::RawClockCycles();
    aCmd = law->Command(in);
    trace.lawNs = platform::RawClockCycles() - start;
    // Before the value reaches the trajectory, and with a report of its own:
    // the current cut-out would stop the motor too, a cycle later in a cycle
    // with the motor off, and would blame the current.
    if (!std::isfinite(aCmd)) {
        StopDelayReport(*this, "BALANCE LAW GAVE NO NUMBER", __LINE__);
    }
}

// The console writes each of them with one whole-word store.
void SampleLoopTask::ReadOperatorValues() {
    trace.Kp = Kp;
    trace.Kd = Kd;
    trace.Ki = Ki;
    trace.iCmdInput = iCmdInput;
}

void SampleLoopTask::MotorCommand(LoopState& s) {
    if (std::fabs(handVel) > kMaxHandVel) {
        StopDelayReport(*this, "MOTOR RUNS TOO FAST", __LINE__);
    }

    // The time between the encoder reads of successive cycles includes the
    // variable wait for the vision frame, unlike the tick-to-tick period.
    // A loop that loses its processor between the stamp and the read (to a
    // higher priority, an interrupt's storm, the host's stall) reads a count
    // taken long after its stamp, and `vel` comes out a multiple of the true
    // rate: one such cycle drives the velocity term past the current cut-out.
    // The read is therefore timed on the same clock; a read that took longer
    // than any read without a preemption is made once more, stamped by the
    // reading that ended the slow one.
    std::uint64_t encStamp = platform::ClockCycles();
    int count = HW->ReadEncoder(IoHardware::MOTOR_ENCODER);
    if (checkEncoderRead) {
        const std::uint64_t readEnd = platform::ClockCycles();
        if (static_cast<double>(readEnd - encStamp) > kSlowEncoderRead * static_cast<double>(cyclesPerSec)) {
            encStamp = readEnd;
            count = HW->ReadEncoder(IoHardware::MOTOR_ENCODER);
        }
    }
    s.encPeriod = static_cast<double>(encStamp - s.prevEncStamp) / static_cast<double>(cyclesPerSec);
    s.prevEncStamp = encStamp;

    posCounts = -static_cast<double>(count);
    pos = CountsToAngle(count);
    vel = (pos - s.prevPos) / s.encPeriod;

    // handVel above changes only in camera cycles: with the camera off and
    // the motor on, a held aCmd keeps the trajectory speeding up while that
    // test sees a stale rate. The encoder's own rate between the fresh reads
    // of this cycle and the last one, filtered as handVel is, is tested
    // against the same limit in every cycle the motor is enabled; in camera
    // cycles the two agree. With the motor off nothing drives the hand but
    // the operator's own turning of it, which is no runaway, so the rate is
    // only kept up to date then.
    if (s.posRead) {
        s.encoderRate = kRateFilter * ((pos - s.prevCyclePos) / s.encPeriod) + (1.0 - kRateFilter) * s.encoderRate;
    }
    const bool encoderTooFast = HW->motorOn == 1 && std::fabs(s.encoderRate) > kMaxHandVel;
    s.prevCyclePos = pos;
    s.posRead = true;
    if (encoderTooFast) {
        StopDelayReport(*this, "MOTOR RUNS TOO FAST", __LINE__);
    }

    // The trajectory advances only while the motor is enabled and continues
    // from the held values when it is enabled again.
    trace.motorOn = HW->motorOn;
    if (trace.motorOn == 1) {
        ++s.cnt;
        vCmd = aCmd / kSampleRate + s.prevVCmd;
        pCmd = (s.prevVCmd / kSampleRate + s.prevPCmd) + aCmd * 0.5 / kSampleRateSquared;
        s.feedforwardVal = calcI(vCmd, aCmd);
        iCmd = s.feedforwardVal + ((pCmd - pos) * kPositionGain + (vCmd - vel) * kVelocityGain);
        s.prevPos = pos;
        s.prevPCmd = pCmd;
        s.prevVCmd = vCmd;
    } else {
        iCmd = 0.0;
    }

    // Exactly +-1.6 A passes. A non-finite command would slip past both
    // comparisons and reach the amplifier, so it stops the motor the same way.
    const auto diagnostic = [&] {
        std::printf("iCmd:%f, pCmd:%f, pos:%f, vCmd:%f, vel:%f, aCmd:%f feedforwardVal:%f cnt:%d\n", iCmd, pCmd, pos,
                    vCmd, vel, aCmd, s.feedforwardVal, s.cnt);
    };
    if (iCmd > kMaxCurrent) {
        StopDelayReport(*this, "MOTOR CURRENT TOO HIGH", __LINE__, diagnostic);
    } else if (iCmd < -kMaxCurrent) {
        StopDelayReport(*this, "MOTOR CURRENT TOO HIGH", __LINE__, diagnostic);
    } else if (!std::isfinite(iCmd) || !std::isfinite(aCmd)) {
        StopDelayReport(*this, "MOTOR CURRENT TOO HIGH", __LINE__, diagnostic);
    }

    motorVolts = iCmd * kVoltsPerAmp;
    trace.outputOff = outputOff.load(std::memory_order_relaxed);
    if (trace.outputOff != 0) {
        HW->WriteAnalogCh(IoHardware::MOTOR_CMD, 0.0);
    } else {
        HW->WriteAnalogCh(IoHardware::MOTOR_CMD, motorVolts);
    }
}

// 0 V goes to the board and the enable line low before anything waits or
// prints: a report blocked on a full standard output, or a console thread
// that would switch the motor on again in between, finds it safe.
void SampleLoopTask::MotorStop() { HW->StopMotor(); }

void SampleLoopTask::BeginFatalStop() {
    platform::BeginEnd(0, [this] { MotorStop(); });
}
