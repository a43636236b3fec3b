// The sample loop: the controller's 800 Hz cycle.
//
// Once per clock tick the loop measures the period with the cycle counter,
// feeds the timing test, scans every input, pulses SYNC_PULSE for the vision
// computer, and - while the camera is on - waits for the vision computer's
// frame, estimates the object's and the hand's pose and computes the balance
// law. Every cycle it then integrates the acceleration command into the hand's
// trajectory, forms the motor current command, enforces the speed and current
// cut-outs, writes the outputs and hands four signals to the MATLAB stream.
//
// Every fatal stop of the loop first leaves the motor safe on the boards:
// MOTOR_CMD 0 V, MOTOR_ENABLE low, motorOn 0.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "control/BalanceLaw.h"
#include "framework/PeriodicTask.h"

// Signals streamed to MATLAB each cycle: aCmd, genMomentum, pos, phi.
extern double num[4];
// The latest vision frame: marker identifier (0 or 1, held as a double), the
// marker's x and y in the camera's coordinates, mm.
extern double vnum[3];
// Message text of the loop's end by `stop`; nothing writes it.
extern char err_msg[20];

// The vision computer toggles FRAME_TOGGLE once it has sent a frame. 625
// back-to-back reads of an ISA port take about 0.6 ms: half a cycle.
inline constexpr int kFrameWaitReads = 625;

// Physical constants of the hand, the object and the motor model.
inline constexpr double M_O = 0.142;                  // object mass, kg
inline constexpr double RHO_H = 0.15;                 // hand radius, m
inline constexpr double RHO_O = 0.081;                // object radius, m
inline constexpr double M12 = 0.059371619999999986;   // weight of handVel in genMomentum
inline constexpr double M22 = 0.5051508;              // weight of rollRate in genMomentum
inline constexpr double OBJ_X_OFFSET = 0.08009;       // camera x of the hand's centre, m
inline constexpr double TARGET_THETAH = -1.571296;    // target hand angle, rad
inline constexpr double COEFF_sig2 = 13.197379211646634;
inline constexpr double COEFF_sig3 = 0.21645021645021667;
// Gravity in the tilted plane of the rig, 9.8 * sin(1.36702752) m/s^2, and the
// sigma dynamics' gravity coefficient GRAV * M_O * (RHO_H + RHO_O) / RHO_H.
// Both are computed when the program starts, before main runs.
extern const double GRAV;
extern const double COEFF_sig1;

class FlightRecorder;

class SampleLoopTask : public PeriodicTask {
public:
    // What one cycle took in that no other field keeps, as it took it: the
    // operator's settings at the moment the cycle read them (at its start,
    // for a cycle that ended before it read them), the vision link's
    // receive and the frame wait. Plain stores on the way, for the
    // flight recorder; nothing of the loop reads them.
    struct CycleTrace {
        int camera = 0;      // the cycle ran the camera's branch: the flag on and the vision link the loop's
        int motorOn = 0;
        int outputOff = 0;
        int received = 0;    // the cycle called the vision link's Recv
        int recvResult = 0;  // what Recv returned
        std::uint64_t frameWaitNs = 0;  // polling FRAME_TOGGLE, on the processor's own clock
        std::uint64_t lawNs = 0;        // the balance law's command, on the same clock
        // The operator's values as the cycle read them: at its start, and
        // again for the balance law, which is given these.
        double Kp = 0.0;
        double Kd = 0.0;
        double Ki = 0.0;
        double iCmdInput = 0.0;
    };

    // What the loop carries from one cycle to the next outside the record.
    // Task() keeps one of these as a local, all zero when the loop starts.
    struct LoopState {
        int frameLevel = 0;           // FRAME_TOGGLE as taken before the sync pulse
        int pollCount = 0;            // reads of an unchanged FRAME_TOGGLE this cycle
        double phiDot = 0.0;          // filtered object rate, rad/s
        double prevPhi = 0.0;
        double prevPhiDot = 0.0;
        int cnt = 0;                  // cycles run with the motor on, never reset
        double feedforwardVal = 0.0;  // calcI of the last motor-on cycle, A
        double prevPos = 0.0;
        double prevPCmd = 0.0;
        double prevVCmd = 0.0;
        std::uint64_t prevEncStamp = 0;
        double encPeriod = 0.0;       // time between the encoder reads of two cycles, s
        double prevCyclePos = 0.0;    // pos of the previous cycle, motor on or off
        bool posRead = false;         // a cycle has read the encoder afresh
        double encoderRate = 0.0;     // filtered hand rate from the fresh reads, rad/s
    };

    SampleLoopTask();
    SampleLoopTask(const SampleLoopTask&) = delete;
    SampleLoopTask& operator=(const SampleLoopTask&) = delete;

    // Sets the defaults, starts the periodic task (control thread at
    // `priority`, the loop at `priority` - 1) and reports the achieved rate.
    // The signals are bound to the links already (Controller::Assemble).
    void Init(const char* name, double rate, double* achievedRate, int priority);

    // Runs a timing test over `duration` seconds of cycles, prints its report
    // and returns when it has ended. Console thread.
    void TimingStart(double duration);
    // One timing sample from this cycle's period. Loop thread, every cycle.
    void TimingProcess();

    // The loop; never returns (every way out ends the process).
    void Task() override;

    // --- The pieces of one cycle. Real-time path: no allocation, no
    // printing except on the fatal stops, no lock of their own. ---

    // The defaults that Init sets before the base starts the loop's thread.
    void SetDefaults();
    // One whole cycle after the tick: period, timing sample, inputs, sync
    // pulse, vision branch or the vision link's service, motor command,
    // outputs and the MATLAB record.
    void Cycle(LoopState& s);
    // Camera cycles: frame wait, frame, pose estimate, balance law, carry.
    void VisionBranch(LoopState& s);
    // The pose estimate from the frame in `vnum` and this cycle's encoder
    // count: markers, objX, handAngle, handVel, phi, phiDot, rollRate,
    // genMomentum. Ends the program when the marker identifier or the
    // object's position is impossible.
    void EstimatePose(LoopState& s);
    // The balance law: aCmd from the law in `law`, given phi, phiDot,
    // handAngle, handVel, the period and the operator's values as this cycle
    // reads them. A law that gives no finite number stops the motor.
    void BalanceLaw(const LoopState& s);
    // Speed cut-out, fresh encoder read, current command, current cut-outs
    // and the write of MOTOR_CMD.
    void MotorCommand(LoopState& s);
    // The facade's board-level stop: 0 V written to MOTOR_CMD, MOTOR_ENABLE
    // low, motorOn 0, and neither driven again.
    void MotorStop();
    // Every fatal stop begins here: the claim of the process's end, then the
    // motor stop; a stop that finds the end claimed by another thread waits
    // here for it and reports nothing.
    void BeginFatalStop();
    // The operator's values into the cycle's trace, as the cycle reads them.
    void ReadOperatorValues();

    // The operator's gains and current value, edited by the console (g, f)
    // and handed to the balance law every camera cycle; the standard law
    // reads none of them.
    double Kp = 0.0;
    double Kd = 0.0;
    double Ki = 0.0;
    double pCmd = 0.0;        // hand position command, rad
    double iCmdInput = 0.0;   // A
    // The balance law the loop asks; set before the loop starts, never
    // changed while it runs. Not owned.
    ::BalanceLaw* law = &StandardLaw();
    // Whether the encoder read is timed and read again when the loop lost its
    // processor in the middle of it (MotorCommand). Only the replay of a box
    // recorded before the check existed turns it off: that loop read the
    // clock once there. Set before the loop starts.
    bool checkEncoderRead = true;
    // outputOff, cameraOn and timingOn are written by other threads (shutdown,
    // console, vision link) and read by the loop once per cycle: each is one
    // whole-word store, and no lock is taken on either side.
    std::atomic<int> outputOff{0};  // non-zero: 0 V goes to MOTOR_CMD instead of the command
    int stop = 0;                   // the loop runs while it is 0
    std::atomic<int> cameraOn{0};   // non-zero: cycles run the vision branch, once the vision link is theirs
    double sampleRate = 0.0;  // Hz, the achieved tick rate
    std::uint64_t cyclesPerSec = 0;
    std::uint64_t cycleStamp = 0;
    std::uint64_t prevCycleStamp = 0;
    double period = 0.0;      // s between the last two cycle starts
    int timingSamples = 0;
    double timingMean = 0.0;  // us
    double timingPrevMean = 0.0;
    double timingVar = 0.0;   // us^2
    double timingPrevVar = 0.0;
    double timingStd = 0.0;
    double timingMin = 0.0;
    double timingMax = 0.0;
    int timingMaxAt = 0;
    int timingMinAt = 0;
    int timingIndex = 0;
    // Set by TimingStart after every other test field, read by the loop before
    // any of them: the store releases the fields, the loop's load acquires them.
    std::atomic<bool> timingOn{false};
    double timingSample = 0.0;
    sem_t timingDone{};
    double marker0X = 0.0;    // mm
    double marker1X = 0.0;    // mm
    double objX = 0.0;        // m
    double posCounts = 0.0;
    double pos = 0.0;         // rad
    double vel = 0.0;         // rad/s
    double vCmd = 0.0;        // rad/s
    double aCmd = 0.0;        // rad/s^2
    double iCmd = 0.0;        // A
    double motorVolts = 0.0;  // V
    double handAngle = 0.0;   // rad
    double prevHandAngle = 0.0;
    double handVel = 0.0;     // rad/s
    double prevHandVel = 0.0;
    double rollRate = 0.0;    // m/s
    double genMomentum = 0.0;
    double phi = 0.0;         // rad

    CycleTrace trace;
    // Records every cycle when set (before the loop starts; never changed
    // while it runs).
    FlightRecorder* recorder = nullptr;
};
