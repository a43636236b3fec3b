// The I/O facade: the one object through which the program touches the boards.
//
// It creates the board drivers at their fixed port addresses, owns the process
// image (analog inputs in volts, digital port bytes, port directions, the
// debounced inputs and their edges) and offers operations on numbered channels
// and bits. Only this module knows the boards' addresses; the drivers it owns
// move the bytes on the bus, and the facade touches no port itself.
//
// Every error the facade detects is fatal: it stops the motor (0 V on
// MOTOR_CMD, MOTOR_ENABLE low, on whichever of those boards is already set up),
// prints one "Error: ..." line on standard output with the reporting line
// number and this module's file name, and ends the process with status 0.
//
// Once any stop has begun (StopMotor, a fatal error here), the motor cannot be
// driven again: MOTOR_ENABLE is never raised and MOTOR_CMD only ever takes
// 0 V, whoever asks.
//
// Threads: the sample loop scans and writes the image every cycle; the console
// converts single analog inputs and switches the motor enable; the interrupt
// thread clears the interrupt latch. The analog input board, the analog output
// board and the digital output image are each guarded by a short
// priority-inheriting lock held for one board access at a time (see
// IoHardware.cpp for why that cannot hold the loop beyond its period).
#pragma once

#include <atomic>

#include "framework/platform/PiMutex.h"
#include "io/Dio82C55.h"
#include "io/DioInterrupt.h"
#include "io/Msi_P402.h"
#include "io/Msi_P41x.h"
#include "io/Ruby_MM_x12.h"

class IoHardware {
public:
    // Channel and bit numbers. Each is a plain integer number space with a fixed
    // underlying type, so that every number (named or not, in range or not) is a
    // value of its enumeration and reaches the range checks.

    // Digital bit b is bit b % 8 (bit 0 least significant) of image byte b / 8;
    // byte n is port n % 3 of chip n / 3. Outputs are bits 0-7, 24-31, 48-55.
    enum DigitalOutputBit : int {
        MOTOR_ENABLE = 48,  // port 0x304 bit 0; 1 enables the motor amplifier
        SYNC_PULSE = 49,    // port 0x304 bit 1; one pulse per sample cycle
    };
    // Inputs are bits 8-23, 32-47, 56-71.
    enum DigitalInputBit : int {
        FRAME_TOGGLE = 56,  // port 0x305 bit 0; the vision computer toggles it once per frame
    };
    // Channel of the analog output board, 0 to 7.
    enum AnalogOutputCh : int {
        MOTOR_CMD = 0,  // motor amplifier command, -6.25 V per ampere
    };
    // Index into the analog inputs, 0 to 15: bank * 8 + channel within the bank.
    enum AnalogInputCh : int {};
    // Channel of the encoder counter board, 0 to 7.
    enum EncoderInputCh : int {
        MOTOR_ENCODER = 0,  // motor shaft encoder
    };
    enum edgeType : int {
        RISING_EDGE = 0,   // a debounced change to 1
        FALLING_EDGE = 1,  // a debounced change to 0
    };

    // Clears the debounced image and its edges and starts the averager on
    // channel 0. Touches no hardware.
    IoHardware();
    // Does nothing: the boards stay as they are.
    ~IoHardware();
    IoHardware(const IoHardware&) = delete;
    IoHardware& operator=(const IoHardware&) = delete;

    // Creates and initialises the boards in their fixed order; ports A are
    // outputs, ports B and C inputs, analog inputs +-10 V. Returns 1 or ends
    // the process.
    int Init();

    // Sample loop, every cycle: scans the digital inputs (ports B and C),
    // debounces them, reads all eight encoder counters and converts all sixteen
    // analog inputs. No allocation, no printing but the fatal report.
    void ProcessInput();
    // Sample loop, every cycle: writes port A of each 82C55 and all eight
    // analog outputs.
    void ProcessOutput();

    // Stores a value for an analog output; the board gets it at the next
    // ProcessOutput or WriteAnalogCh. Channel outside 0-7 is fatal.
    void SetAnalogOut(AnalogOutputCh ch, double volts);
    // Stores the value and writes that channel at once; the driver's result
    // (1, or -1 when the board is not initialised) is returned unreported.
    int WriteAnalogCh(AnalogOutputCh ch, double volts);
    // The last converted value of an analog input, volts. Channel outside 0-15
    // is fatal.
    double GetAnalogIn(AnalogInputCh ch);
    // Converts an analog input now and returns it, volts. Channels 8-15 are
    // converted together with ch - 8 by the second bank.
    double ReadAnalogCh(AnalogInputCh ch);
    // The count of an encoder channel as of the last scan or ReadEncoder.
    int GetEncoderCount(EncoderInputCh ch);
    // Reads an encoder channel now and returns its count.
    int ReadEncoder(EncoderInputCh ch);

    // The averager sums one analog input over every scan and every ReadAnalogCh
    // since the last start. With no sample yet the average is 0/0 (not a number).
    void AnalogInAvgStart(AnalogInputCh ch);
    void AnalogInAvgProcess();
    double AnalogInAvgGet();

    // Interrupt control of the digital I/O board: one port write each, no image.
    void EnableExternalInterrupt();
    void ClearExternalInterrupt();

    // Digital bits. Image access (Get..., SetDigitalOutBit) reaches the hardware
    // at the next scan or output; immediate access (ReadDigitalBit,
    // WriteDigitalBit) reads or writes the bit's whole port at once.
    int IsDigitalInputBit(DigitalInputBit b);
    int GetDigitalInBit(DigitalInputBit b);
    int GetDebouncedDigitalInBit(DigitalInputBit b);
    // 1 if the bit had edge e at the last debounce step of its byte.
    int GetDebouncedDigitalInBit(DigitalInputBit b, edgeType e);
    void SetDigitalOutBit(DigitalOutputBit b, int value);
    void WriteDigitalBit(DigitalOutputBit b, int value);
    // The operator's switch of the amplifier: MOTOR_ENABLE written and
    // motorOn set to agree, together. False, with neither changed, once a
    // stop has begun (also one that begins while the switch is under way):
    // the line and the flag then stay as the stop leaves them.
    bool SwitchMotor(bool on);
    // The raw bit, freshly read; the read also advances the debounce of its byte.
    int ReadDigitalBit(DigitalInputBit b);

    // One step of the vertical-counter debounce filter of image byte n (0-8):
    // a raw bit must disagree with the debounced bit for 8 consecutive steps
    // before the debounced bit follows it.
    void Debounce(int n);

    // The one safe stop, which every end of the program runs before it waits
    // or prints: from now on nothing raises MOTOR_ENABLE or drives MOTOR_CMD;
    // 0 V is written to MOTOR_CMD and MOTOR_ENABLE low, straight to the boards
    // (whichever of the two is set up), and motorOn is 0. Never ends the
    // process; any thread.
    void StopMotor();
    // True once a stop has begun.
    bool MotorStopBegun() const { return motorStopBegun.load(); }
    // The same stop from a handler of a crash signal, which may have
    // interrupted a thread that holds one of the facade's locks: only
    // lock-free stores and accesses that wait for no lock, MOTOR_ENABLE low
    // first, then 0 V to MOTOR_CMD. Each is its board's last write: a write
    // of another thread under way is waited for (at most a few ms), and
    // nothing writes those boards afterwards. Async-signal-safe.
    void StopMotorFromSignal();
    // At the crash's very end, after what the end hook wrote to disk: a
    // writer that StopMotorFromSignal could not wait for (preempted inside
    // its write for longer than the bound) may have got its processor back
    // since and written its stale bytes after the stop's. The stop's writes
    // are made again where that happened. Async-signal-safe.
    void StopMotorAgainFromSignal();

    // 1 while the operator has the motor enabled; mirrors what was last written
    // to MOTOR_ENABLE. Set by SwitchMotor and cleared by the stops; one
    // whole-value store, read once per use.
    std::atomic<int> motorOn{0};

private:
    static constexpr int kAnalogInputs = 16;
    static constexpr int kImageBytes = 9;  // three 82C55, three ports each

    [[noreturn]] void Fatal(const char* text, int line);
    void HoldEnableLowOnceStopped();
    int WriteBitLocked(DigitalOutputBit b, int value);
    void CheckAnalogOut(int ch);
    void CheckAnalogIn(int ch);
    void CheckEncoder(int ch);
    void CheckDigitalInRange(int b);
    void CheckDigitalInput(int b);
    void CheckDigitalOutput(int b);
    Dio82C55* Chip(int byte) const;
    void AnalogInAvgProcessLocked();

    // Set by the first stop and never cleared; read under the lock of the
    // output it guards, so that a raise of the enable line either comes
    // before the stop's own write of the line or is refused.
    std::atomic<bool> motorStopBegun{false};

    double analogIn[kAnalogInputs] = {};
    unsigned char analogInRange[kAnalogInputs] = {};
    unsigned char digitalIn[kImageBytes] = {};
    unsigned char digitalOut[kImageBytes] = {};
    unsigned char digitalDir[kImageBytes] = {};
    Dio82C55* DigitalIO = nullptr;
    Dio82C55* DigitalIO_2 = nullptr;
    Dio82C55* DigitalIO_3 = nullptr;
    DioInterrupt* DigitalIOInterrupt = nullptr;
    Ruby_MM_x12* AnalogOutBoard = nullptr;
    Msi_P402* EncoderBoard = nullptr;
    Msi_P41x* AnalogInBoard = nullptr;
    unsigned char digitalInDebounced[kImageBytes];
    unsigned char digitalInPrevious[kImageBytes];
    unsigned char digitalInEdges[kImageBytes];
    unsigned int avgCount;
    double avgSum;
    AnalogInputCh avgChannel;

    // One board access at a time each; never held across a scan.
    platform::PiMutex analogInLock;   // analog input board, analogIn, the averager
    platform::PiMutex analogOutLock;  // analog output board and its values
    platform::PiMutex digitalOutLock; // digitalOut and the writes of the output ports
};
