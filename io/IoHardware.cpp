#include "io/IoHardware.h"

#include <mutex>

#include "framework/platform/Platform.h"
#include "framework/platform/ProcessEnd.h"

// Locking between the sample loop and the other threads.
//
// The console converts single analog inputs and switches MOTOR_ENABLE while the
// loop scans and writes every 1.25 ms; start-up, shutdown and the fatal safe
// stop drive the analog output board and the motor enable from other threads.
// Three locks keep these apart:
//   analogInLock   one start-and-read of one channel pair on the analog input
//                  board, with the store of its volts and the averager step,
//                  so no thread reads a conversion the other one started;
//   analogOutLock  one write of the analog output board (a channel is three
//                  port writes that must not interleave with another channel's);
//   digitalOutLock one read-modify-write of a digitalOut byte together with the
//                  write of its port, so no update of an output byte is lost
//                  and the port never goes back to an older image byte.
// Each lock covers one board access and is never held across a scan, never
// nested with another, and released before any fatal report. Inside, a holder
// only moves bytes on the bus: no allocation, no printing, no waiting for
// anything but the bounded status polls of the analog input board. The longest
// hold is one analog input pair: two command writes, the converters' ~10 us of
// busy polls and four result reads, a few tens of microseconds on the ISA bus.
// The locks inherit priority, so a console holding one while the loop waits
// runs at the loop's priority until it lets go: the loop waits at most one such
// access, far inside its 1250 us period. (A stuck converter bounds the hold at
// 2 x 1001 status reads, about 2 ms, and then ends the process anyway.)

namespace {

// This module's file name, as the fatal reports print it.
constexpr const char* kSourceFile = __FILE_NAME__;

// Board addresses.
constexpr int kAnalogOutBase = 0x300;  // analog output board
constexpr int kAnalogOutDioOffset = 4; // its 82C55, at 0x304-0x307
constexpr int kDigitalIoBase = 0x330;  // digital I/O board
constexpr int kDigitalIoGroup1 = 0;    // first 82C55 group, 0x330-0x333
constexpr int kDigitalIoGroup2 = 4;    // second 82C55 group, 0x334-0x337
constexpr int kEncoderBase = 0x400;    // encoder counter board, 0x400-0x41F
constexpr int kAnalogInBase = 0x240;   // analog input board

constexpr int kAnalogInChannels = 16;  // two banks of eight
constexpr int kChannelsPerBank = 8;
constexpr int kAnalogOutChannels = Ruby_MM_x12::kChannels;
constexpr int kEncoderChannels = Msi_P402::kChannels;
constexpr int kDigitalBits = 72;  // nine ports of eight bits
constexpr int kPortsPerChip = 3;

// The board call each chip's port refusals are reported with ("port%3" is part
// of the text, as printed).
constexpr const char* kReadAllText[] = {"DigitalIO->ReadAll()", "DigitalIO_2->ReadAll()", "DigitalIO_3->ReadAll()"};
constexpr const char* kWriteAllText[] = {"DigitalIO->WriteAll()", "DigitalIO_2->WriteAll()",
                                         "DigitalIO_3->WriteAll()"};
constexpr const char* kReadPortText[] = {"DigitalIO->ReadPort(port%3)", "DigitalIO_2->ReadPort(port%3)",
                                         "DigitalIO_3->ReadPort(port%3)"};
constexpr const char* kWritePortText[] = {"DigitalIO->WritePort(port%3)", "DigitalIO_2->WritePort(port%3)",
                                          "DigitalIO_3->WritePort(port%3)"};

// The debounce filter's state: one 3-bit counter per input bit, kept
// vertically (bit k of regA[n], regB[n], regC[n] is the counter of bit k of
// byte n, most significant bit in regA), so one byte-wide step advances all
// eight counters of a byte. One copy for the program, zero at start.
int activeInputs[9];
unsigned char regA[9];
unsigned char regB[9];
unsigned char regC[9];

}  // namespace

IoHardware::IoHardware() : avgCount(0), avgSum(0.0), avgChannel(AnalogInputCh(0)) {
    for (int n = 0; n < kImageBytes; ++n) {
        digitalInDebounced[n] = 0;
        digitalInPrevious[n] = 0;
        digitalInEdges[n] = 0;
    }
}

// The program's facade lives until the process ends and this never runs;
// tests make and drop facades, and get their boards back.
IoHardware::~IoHardware() {
    delete AnalogInBoard;
    // The encoder board's destructor is not virtual, and need not be: the
    // object is always exactly the Msi_P402 that Init made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete EncoderBoard;
#pragma GCC diagnostic pop
    delete DigitalIOInterrupt;
    delete DigitalIO_3;
    delete DigitalIO_2;
    delete DigitalIO;
    delete AnalogOutBoard;
}

// ---------------------------------------------------------------------------
// Fatal reports

// The flag first, so that no raise or command that comes later undoes the
// stop. Then 0 V on MOTOR_CMD and MOTOR_ENABLE low, each written straight
// through its driver and only where that board is already set up (a driver
// refuses a board it has not initialised, and port A of the enable line is not
// an output before Init configures it). Nothing here can come back into a
// fatal report. The locks are free here: the facade reports its own faults
// only after releasing them, and no other caller holds one.
void IoHardware::StopMotor() {
    motorStopBegun = true;
    if (AnalogOutBoard != nullptr) {
        std::lock_guard hold(analogOutLock);
        AnalogOutBoard->values[MOTOR_CMD] = 0.0;
        AnalogOutBoard->WriteCh(MOTOR_CMD);
    }
    const int n = MOTOR_ENABLE / 8;
    if (Dio82C55* chip = Chip(n); chip != nullptr) {
        // motorOn under the lock of the line: a switch of the console either
        // came before (and its flag is cleared here) or sees the stop.
        std::lock_guard hold(digitalOutLock);
        digitalOut[n] = static_cast<unsigned char>(digitalOut[n] & ~(1 << MOTOR_ENABLE % 8));
        chip->WritePort(n % kPortsPerChip);
        motorOn = 0;
    }
    motorOn = 0;
}

// A crash handler clears the enable bit of the image without the lock; a
// thread that read the byte before that may write it back with the bit set.
// Every write of the enable's port therefore clears the bit again once a stop
// has begun. Called with digitalOutLock held.
void IoHardware::HoldEnableLowOnceStopped() {
    if (motorStopBegun) {
        const int n = MOTOR_ENABLE / 8;
        digitalOut[n] = static_cast<unsigned char>(digitalOut[n] & ~(1 << MOTOR_ENABLE % 8));
    }
}

// Each driver makes its write the board's last (see LastWriteGate): a write
// of the loop under way on the other processor cannot land after it.
void IoHardware::StopMotorFromSignal() {
    motorStopBegun = true;
    motorOn = 0;
    const int n = MOTOR_ENABLE / 8;
    if (Dio82C55* chip = Chip(n); chip != nullptr) chip->WriteBitLowFromSignal(n % kPortsPerChip, MOTOR_ENABLE % 8);
    if (AnalogOutBoard != nullptr) AnalogOutBoard->WriteZeroFromSignal(MOTOR_CMD);
}

void IoHardware::StopMotorAgainFromSignal() {
    const int n = MOTOR_ENABLE / 8;
    if (Dio82C55* chip = Chip(n); chip != nullptr) chip->WriteBitLowAgainFromSignal(n % kPortsPerChip, MOTOR_ENABLE % 8);
    if (AnalogOutBoard != nullptr) AnalogOutBoard->WriteZeroAgainFromSignal(MOTOR_CMD);
}

// The motor is safe before the report, which may wait on a blocked standard
// output; a thread that finds the end claimed already leaves the report to
// the first one.
void IoHardware::Fatal(const char* text, int line) {
    platform::BeginEnd(0, [this] { StopMotor(); });
    platform::ReportEnd("Error: %s %d %s\n", text, line, kSourceFile);
}

void IoHardware::CheckAnalogOut(int ch) {
    if (ch < 0 || ch >= kAnalogOutChannels) Fatal("Analog output channel out of range", __LINE__);
}

void IoHardware::CheckAnalogIn(int ch) {
    if (ch < 0 || ch >= kAnalogInChannels) Fatal("Analog Input channel out of range", __LINE__);
}

void IoHardware::CheckEncoder(int ch) {
    if (ch < 0 || ch >= kEncoderChannels) Fatal("Encoder channel out of range", __LINE__);
}

void IoHardware::CheckDigitalInRange(int b) {
    if (b < 0 || b >= kDigitalBits) Fatal("Digital input out of range", __LINE__);
}

void IoHardware::CheckDigitalInput(int b) {
    CheckDigitalInRange(b);
    if (digitalDir[b / 8] != Dio82C55::INPUT) Fatal("Digital bit is not an input", __LINE__);
}

void IoHardware::CheckDigitalOutput(int b) {
    if (b < 0 || b >= kDigitalBits) Fatal("Digital output out of range", __LINE__);
    if (digitalDir[b / 8] != Dio82C55::OUTPUT) Fatal("Digital bit is not an output", __LINE__);
}

// Image byte n belongs to chip n / 3; nullptr until Init creates it.
Dio82C55* IoHardware::Chip(int byte) const {
    switch (byte / kPortsPerChip) {
        case 0: return DigitalIO;
        case 1: return DigitalIO_2;
        default: return DigitalIO_3;
    }
}

// ---------------------------------------------------------------------------
// Set-up

int IoHardware::Init() {
    AnalogOutBoard = new Ruby_MM_x12();
    if (AnalogOutBoard->Init(kAnalogOutBase) == -1) Fatal("AnalogOutBoard->Init(0x300)", __LINE__);

    DigitalIO = new Dio82C55(&digitalIn[0], &digitalOut[0], &digitalDir[0]);
    if (DigitalIO->Init(kDigitalIoBase, kDigitalIoGroup1) == -1) Fatal("DigitalIO->Init(0x330, 0)", __LINE__);
    if (DigitalIO->PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT) == -1)
        Fatal("DigitalIO->PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT)", __LINE__);
    if (DigitalIO->PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT) == -1)
        Fatal("DigitalIO->PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT)", __LINE__);
    if (DigitalIO->PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT) == -1)
        Fatal("DigitalIO->PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT)", __LINE__);

    DigitalIO_2 = new Dio82C55(&digitalIn[3], &digitalOut[3], &digitalDir[3]);
    if (DigitalIO_2->Init(kDigitalIoBase, kDigitalIoGroup2) == -1) Fatal("DigitalIO_2->Init(0x330, 4)", __LINE__);
    if (DigitalIO_2->PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT) == -1)
        Fatal("DigitalIO_2->PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT)", __LINE__);
    if (DigitalIO_2->PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT) == -1)
        Fatal("DigitalIO_2->PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT)", __LINE__);
    if (DigitalIO_2->PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT) == -1)
        Fatal("DigitalIO_2->PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT)", __LINE__);

    DigitalIO_3 = new Dio82C55(&digitalIn[6], &digitalOut[6], &digitalDir[6]);
    if (DigitalIO_3->Init(kAnalogOutBase, kAnalogOutDioOffset) == -1) Fatal("DigitalIO_3->Init(0x300, 4)", __LINE__);
    if (DigitalIO_3->PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT) == -1)
        Fatal("DigitalIO_3->PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT)", __LINE__);
    if (DigitalIO_3->PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT) == -1)
        Fatal("DigitalIO_3->PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT)", __LINE__);
    if (DigitalIO_3->PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT) == -1)
        Fatal("DigitalIO_3->PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT)", __LINE__);

    DigitalIOInterrupt = new DioInterrupt();
    if (DigitalIOInterrupt->Init(kDigitalIoBase) == -1) Fatal("DigitalIOInterrupt->Init(0x330)", __LINE__);

    EncoderBoard = new Msi_P402();
    if (EncoderBoard->Init(kEncoderBase) == -1) Fatal("EncoderBoard->Init(0x400)", __LINE__);

    AnalogInBoard = new Msi_P41x(kAnalogInChannels, &analogIn[0], &analogInRange[0], 0);
    if (AnalogInBoard->Init(kAnalogInBase) == -1) Fatal("AnalogInBoard->Init(0x240)", __LINE__);
    return 1;
}

// ---------------------------------------------------------------------------
// Scans

// Digital input ports are read without a lock: only the loop (and start-up,
// before the loop) reads them and writes digitalIn, and the drivers' own fields
// are fixed after Init; other threads only write the output ports.
void IoHardware::ProcessInput() {
    Dio82C55* const chips[] = {DigitalIO, DigitalIO_2, DigitalIO_3};
    for (int c = 0; c < 3; ++c)
        if (chips[c]->ReadAll() == -1) Fatal(kReadAllText[c], __LINE__);

    for (int n = 0; n < kImageBytes; ++n)
        if (digitalDir[n] == Dio82C55::INPUT) Debounce(n);

    if (EncoderBoard->ReadAll() == -1) Fatal("EncoderBoard->ReadAll()", __LINE__);

    // Each pass converts channel ch of both banks: ch and ch + 8.
    for (int ch = 0; ch < kChannelsPerBank; ++ch) {
        int started;
        int converted = 1;
        {
            std::lock_guard hold(analogInLock);
            started = AnalogInBoard->StartConv(ch);
            if (started != -1) converted = AnalogInBoard->ReadBankChannel(ch);
        }
        if (started == -1) Fatal("AnalogInBoard->StartConv(ch)", __LINE__);
        if (converted == -1) Fatal("AnalogInBoard->ReadBankChannel(ch)", __LINE__);
    }

    AnalogInAvgProcess();
}

void IoHardware::ProcessOutput() {
    Dio82C55* const chips[] = {DigitalIO, DigitalIO_2, DigitalIO_3};
    for (int c = 0; c < 3; ++c) {
        int written;
        {
            std::lock_guard hold(digitalOutLock);
            HoldEnableLowOnceStopped();
            written = chips[c]->WriteAll();
        }
        if (written == -1) Fatal(kWriteAllText[c], __LINE__);
    }

    int written;
    {
        std::lock_guard hold(analogOutLock);
        written = AnalogOutBoard->WriteAll();
    }
    if (written == -1) Fatal("AnalogOutBoard->WriteAll()", __LINE__);
}

// ---------------------------------------------------------------------------
// Analog outputs and inputs, encoders

// Once a stop has begun, MOTOR_CMD takes 0 V whatever is asked: the loop may
// still run its cycle while the program ends.
void IoHardware::SetAnalogOut(AnalogOutputCh ch, double volts) {
    CheckAnalogOut(ch);
    std::lock_guard hold(analogOutLock);
    AnalogOutBoard->values[ch] = ch == MOTOR_CMD && motorStopBegun ? 0.0 : volts;
}

int IoHardware::WriteAnalogCh(AnalogOutputCh ch, double volts) {
    CheckAnalogOut(ch);
    std::lock_guard hold(analogOutLock);
    AnalogOutBoard->values[ch] = ch == MOTOR_CMD && motorStopBegun ? 0.0 : volts;
    return AnalogOutBoard->WriteCh(ch);
}

double IoHardware::GetAnalogIn(AnalogInputCh ch) {
    CheckAnalogIn(ch);
    std::lock_guard hold(analogInLock);
    return analogIn[ch];
}

// The start command takes a channel within the bank and converts it in both
// banks, so channel ch of the second bank (8-15) is converted by starting
// ch - 8. The value returned is the one this call converted: store and read
// happen under the same hold.
double IoHardware::ReadAnalogCh(AnalogInputCh ch) {
    CheckAnalogIn(ch);
    const int inBank = ch < kChannelsPerBank ? ch : ch - kChannelsPerBank;
    int started;
    int converted = 1;
    double volts = 0.0;
    {
        std::lock_guard hold(analogInLock);
        started = AnalogInBoard->StartConv(inBank);
        if (started != -1) converted = AnalogInBoard->ReadBankChannel(inBank);
        if (converted != -1) {
            AnalogInAvgProcessLocked();
            volts = analogIn[ch];
        }
    }
    if (started == -1) Fatal("AnalogInBoard->StartConv(ch)", __LINE__);
    if (converted == -1) Fatal("AnalogInBoard->ReadBankChannel(ch)", __LINE__);
    return volts;
}

int IoHardware::GetEncoderCount(EncoderInputCh ch) {
    CheckEncoder(ch);
    return EncoderBoard->counts[ch];
}

int IoHardware::ReadEncoder(EncoderInputCh ch) {
    CheckEncoder(ch);
    if (EncoderBoard->ReadCh(ch) == -1) Fatal("EncoderBoard->ReadCh(ch)", __LINE__);
    return EncoderBoard->counts[ch];
}

void IoHardware::AnalogInAvgStart(AnalogInputCh ch) {
    std::lock_guard hold(analogInLock);
    avgSum = 0.0;
    avgCount = 0;
    avgChannel = ch;
}

void IoHardware::AnalogInAvgProcess() {
    std::lock_guard hold(analogInLock);
    AnalogInAvgProcessLocked();
}

void IoHardware::AnalogInAvgProcessLocked() {
    avgSum += analogIn[avgChannel];
    ++avgCount;
}

double IoHardware::AnalogInAvgGet() {
    std::lock_guard hold(analogInLock);
    return avgSum / static_cast<double>(avgCount);
}

void IoHardware::EnableExternalInterrupt() {
    if (DigitalIOInterrupt->Enable() == -1) Fatal("DigitalIOInterrupt->Enable()", __LINE__);
}

// Called by the interrupt thread on every interrupt: one port write, no image.
void IoHardware::ClearExternalInterrupt() {
    if (DigitalIOInterrupt->Clear() == -1) Fatal("DigitalIOInterrupt->Clear()", __LINE__);
}

// ---------------------------------------------------------------------------
// Digital bits

int IoHardware::IsDigitalInputBit(DigitalInputBit b) { return digitalDir[b / 8] == Dio82C55::INPUT ? 1 : 0; }

int IoHardware::GetDigitalInBit(DigitalInputBit b) {
    CheckDigitalInput(b);
    return digitalIn[b / 8] >> b % 8 & 1;
}

int IoHardware::GetDebouncedDigitalInBit(DigitalInputBit b) {
    CheckDigitalInput(b);
    return digitalInDebounced[b / 8] >> b % 8 & 1;
}

int IoHardware::GetDebouncedDigitalInBit(DigitalInputBit b, edgeType e) {
    CheckDigitalInput(b);
    const int n = b / 8;
    const int level = e == RISING_EDGE ? digitalInDebounced[n] : ~digitalInDebounced[n];
    return (level & digitalInEdges[n]) >> b % 8 & 1;
}

void IoHardware::SetDigitalOutBit(DigitalOutputBit b, int value) {
    CheckDigitalOutput(b);
    const int n = b / 8;
    const int mask = 1 << b % 8;
    std::lock_guard hold(digitalOutLock);
    if (b == MOTOR_ENABLE && motorStopBegun) value = 0;
    digitalOut[n] = static_cast<unsigned char>(value != 0 ? digitalOut[n] | mask : digitalOut[n] & ~mask);
}

// The port takes the whole image byte, so the other seven bits of the port go
// out with their image values (SYNC_PULSE carries MOTOR_ENABLE along).
void IoHardware::WriteDigitalBit(DigitalOutputBit b, int value) {
    CheckDigitalOutput(b);
    const int n = b / 8;
    int written;
    {
        std::lock_guard hold(digitalOutLock);
        written = WriteBitLocked(b, value);
    }
    if (written == -1) Fatal(kWritePortText[n / kPortsPerChip], __LINE__);
}

// The stop sets its flag before it takes the lock to drop the line: a raise
// that comes later sees the flag. Called with digitalOutLock held.
int IoHardware::WriteBitLocked(DigitalOutputBit b, int value) {
    const int n = b / 8;
    const int mask = 1 << b % 8;
    if (b == MOTOR_ENABLE && motorStopBegun) value = 0;
    digitalOut[n] = static_cast<unsigned char>(value != 0 ? digitalOut[n] | mask : digitalOut[n] & ~mask);
    HoldEnableLowOnceStopped();
    return Chip(n)->WritePort(n % kPortsPerChip);
}

// The check, the line and the flag under the one lock the stop takes to drop
// the line: a stop that begins meanwhile waits for the switch, and clears the
// flag after it. The crash stop takes no lock; it clears the flag after
// setting its own, and the switch looks at the stop once more after storing
// the flag, so that one of the two leaves it 0.
bool IoHardware::SwitchMotor(bool on) {
    const int n = MOTOR_ENABLE / 8;
    int written;
    {
        std::lock_guard hold(digitalOutLock);
        if (motorStopBegun) return false;
        written = WriteBitLocked(MOTOR_ENABLE, on ? 1 : 0);
        motorOn = on ? 1 : 0;
        if (motorStopBegun) {
            motorOn = 0;
            return false;
        }
    }
    if (written == -1) Fatal(kWritePortText[n / kPortsPerChip], __LINE__);
    return true;
}

// Reading an output bit is refused by the chip's port read, and reported as
// that refusal.
int IoHardware::ReadDigitalBit(DigitalInputBit b) {
    CheckDigitalInRange(b);
    const int n = b / 8;
    if (Chip(n)->ReadPort(n % kPortsPerChip) == -1) Fatal(kReadPortText[n / kPortsPerChip], __LINE__);
    Debounce(n);
    return GetDigitalInBit(b);
}

// One step for the eight bits of byte n. A bit whose raw value disagrees with
// its debounced value counts 1, 2, ... 7 on successive steps; on the 8th the
// counter wraps to 0 and the debounced bit takes the raw value. A step in which
// they agree clears the counter. At one scan per 1.25 ms a change must hold for
// 10 ms to pass.
void IoHardware::Debounce(int n) {
    const unsigned raw = digitalIn[n];
    const unsigned deb = digitalInDebounced[n];
    const unsigned hi = regA[n];
    const unsigned mid = regB[n];
    const unsigned lo = regC[n];

    activeInputs[n] = static_cast<int>(raw ^ deb);
    const unsigned active = static_cast<unsigned>(activeInputs[n]);
    // Count up, all from the entry values, then clear the agreeing bits.
    const unsigned hiNext = (hi ^ (mid & lo)) & active;
    const unsigned midNext = (mid ^ lo) & active;
    const unsigned loNext = ~lo & active;
    regA[n] = static_cast<unsigned char>(hiNext);
    regB[n] = static_cast<unsigned char>(midNext);
    regC[n] = static_cast<unsigned char>(loNext);

    const unsigned running = hiNext | midNext | loNext;
    digitalInDebounced[n] = static_cast<unsigned char>((deb & running) | (raw & ~running));
    digitalInEdges[n] = static_cast<unsigned char>(digitalInDebounced[n] ^ digitalInPrevious[n]);
    digitalInPrevious[n] = digitalInDebounced[n];
}
