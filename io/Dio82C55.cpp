#include "io/Dio82C55.h"

#include "framework/platform/Platform.h"

namespace {

// Register map, relative to the address of port A (board base + group offset).
constexpr int kPortAReg = 0;  // port A data, read or write
constexpr int kPortBReg = 1;  // port B data
constexpr int kPortCReg = 2;  // port C data
constexpr int kControlReg = 3;  // write only
static_assert(kPortBReg == kPortAReg + Dio82C55::PORTB && kPortCReg == kPortAReg + Dio82C55::PORTC,
              "port p sits at offset p from port A");

// Mode-set control word, both groups in mode 0 (bits 6, 5, 2 stay 0).
constexpr int kModeSetFlag = 0x80;
constexpr int kPortAInput = 0x10;
constexpr int kPortCUpperInput = 0x08;
constexpr int kPortBInput = 0x02;
constexpr int kPortCLowerInput = 0x01;
constexpr int kPortCInput = kPortCUpperInput | kPortCLowerInput;  // both halves together
// 0x9B: every port an input. Any mode-set write also clears the output latches.
constexpr int kAllInputs = kModeSetFlag | kPortAInput | kPortCInput | kPortBInput;

constexpr int kPorts = 3;

}  // namespace

Dio82C55::Dio82C55(unsigned char* inputImage, unsigned char* outputImage, unsigned char* portType)
    : inputImage(inputImage), outputImage(outputImage), portType(portType), initialized(false) {}

Dio82C55::~Dio82C55() = default;

int Dio82C55::Init(int base, int offset) {
    this->base = base;
    portAddress = base + offset;
    platform::out8(static_cast<std::uint16_t>(portAddress + kControlReg), kAllInputs);
    controlWord = kAllInputs;
    for (int p = 0; p < kPorts; ++p) {
        inputImage[p] = 0;
        outputImage[p] = 0;
        portType[p] = INPUT;
    }
    initialized = true;
    return 1;
}

int Dio82C55::PortTypeConfig(PORT port, IOTYPE type) {
    int mask;
    switch (port) {
        case PORTA: mask = kPortAInput; break;
        case PORTB: mask = kPortBInput; break;
        case PORTC: mask = kPortCInput; break;
        default: return -1;
    }
    if (type == INPUT)
        controlWord |= mask;
    else
        controlWord &= ~mask;
    // The whole word goes out on every call, changed or not.
    platform::out8(static_cast<std::uint16_t>(portAddress + kControlReg), static_cast<std::uint8_t>(controlWord & 0xFF));
    portType[port] = static_cast<unsigned char>(type);
    return 1;
}

int Dio82C55::ReadAll() {
    if (!initialized) return -1;
    for (int p = 0; p < kPorts; ++p)
        if (portType[p] == INPUT) inputImage[p] = platform::in8(static_cast<std::uint16_t>(portAddress + kPortAReg + p));
    return 1;
}

// Once a crash handler has written its last byte (WriteBitLowFromSignal),
// the writes go nowhere: the process is ending.
int Dio82C55::WriteAll() {
    if (!initialized) return -1;
    if (gate.Enter()) {
        for (int p = 0; p < kPorts; ++p)
            if (portType[p] == OUTPUT)
                platform::out8(static_cast<std::uint16_t>(portAddress + kPortAReg + p), outputImage[p]);
    }
    gate.Leave();
    return 1;
}

int Dio82C55::ReadPort(int port) {
    if (!initialized || portType[port] != INPUT) return -1;
    inputImage[port] = platform::in8(static_cast<std::uint16_t>(portAddress + kPortAReg + port));
    return 1;
}

int Dio82C55::WritePort(int port) {
    if (!initialized || portType[port] != OUTPUT) return -1;
    if (gate.Enter()) platform::out8(static_cast<std::uint16_t>(portAddress + kPortAReg + port), outputImage[port]);
    gate.Leave();
    return 1;
}

// The image byte is changed without the caller's lock: a thread that held it
// is either past its write (the gate waited for it) or never writes again.
void Dio82C55::WriteBitLowFromSignal(int port, int bit) {
    if (!initialized || port < 0 || port >= kPorts || portType[port] != OUTPUT) return;
    gate.ShutFromSignal();
    outputImage[port] = static_cast<unsigned char>(outputImage[port] & ~(1 << bit));
    platform::TryOut8(static_cast<std::uint16_t>(portAddress + kPortAReg + port), outputImage[port]);
}

void Dio82C55::WriteBitLowAgainFromSignal(int port, int bit) {
    if (gate.LateWriterLeft()) WriteBitLowFromSignal(port, bit);
}
