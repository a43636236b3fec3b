// Every fatal report of the facade: the exact message, exit status 0, and the
// motor brought to rest before the process ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "io/IoHardware.h"
#include "tests/support/ScriptedBus.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::PortAccess;
using halvik::test::R;
using halvik::test::ScriptedBus;
using halvik::test::ToString;
using halvik::test::W;

using AI = IoHardware::AnalogInputCh;
using AO = IoHardware::AnalogOutputCh;
using DI = IoHardware::DigitalInputBit;
using DO = IoHardware::DigitalOutputBit;
using EI = IoHardware::EncoderInputCh;

// The bus of the dying child, reported at exit.
ScriptedBus* dyingBus = nullptr;

// Runs in exit(), after the facade's report: flushes that report first, then
// lists the bus accesses made since the fault was provoked.
void ReportBusAtExit() {
    std::fflush(stdout);
    std::fprintf(stderr, "bus since the fault:\n%s-- end\n", ToString(dyingBus->Accesses()).c_str());
}

std::string EscapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The safe stop: MOTOR_CMD to 0 V (code 2048 on channel 0, strobed), then
// MOTOR_ENABLE (port 0x304 bit 0) low with SYNC_PULSE (bit 1) left as it was.
const std::vector<PortAccess> kSafeStop = {W(0x300, 0x00), W(0x302, 0), W(0x301, 0x08), R(0x300, 0), W(0x304, 0x02)};

struct FatalCase {
    const char* name;
    std::string message;                        // between "Error: " and the line number
    std::function<void(ScriptedBus&)> fault;    // arranges a board fault, if any
    std::function<void(IoHardware&)> provoke;
    bool onlySafeStop;  // true: the fault touches no port, so the safe stop is all the bus sees
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

using IoHardwareFatal = ::testing::TestWithParam<FatalCase>;

// The motor is live when the fault comes: -5 V on MOTOR_CMD, enable and sync
// pulse high.
void RunLive(ScriptedBus& bus, const FatalCase& c) {
    IoHardware hw;
    hw.Init();
    hw.WriteAnalogCh(IoHardware::MOTOR_CMD, -5.0);
    hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1);
    hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 1);
    if (c.fault) c.fault(bus);
    bus.ClearLog();
    halvik::test::StdoutToStderr();
    dyingBus = &bus;
    std::atexit(ReportBusAtExit);
    c.provoke(hw);
}

void StuckConverter(ScriptedBus& bus) { bus.SetDefault(0x248, 0x01); }
// Byte 1 of the motor encoder reads differently every time. (The bus copies a
// hook per read, so the count lives outside it.)
int carries = 0;
void CarryingEncoder(ScriptedBus& bus) {
    bus.OnRead(0x401, [] { return static_cast<std::uint8_t>(carries++); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoHardwareFatal,
    ::testing::Values(
        FatalCase{"AnalogOut8", "Analog output channel out of range", {}, [](IoHardware& hw) { hw.SetAnalogOut(AO(8), 1.0); }, true},
        FatalCase{"AnalogOutMinus1", "Analog output channel out of range", {}, [](IoHardware& hw) { hw.SetAnalogOut(AO(-1), 1.0); }, true},
        FatalCase{"WriteAnalog8", "Analog output channel out of range", {}, [](IoHardware& hw) { hw.WriteAnalogCh(AO(8), 1.0); }, true},
        FatalCase{"GetAnalogIn16", "Analog Input channel out of range", {}, [](IoHardware& hw) { hw.GetAnalogIn(AI(16)); }, true},
        FatalCase{"ReadAnalog16", "Analog Input channel out of range", {}, [](IoHardware& hw) { hw.ReadAnalogCh(AI(16)); }, true},
        FatalCase{"ReadAnalogMinus1", "Analog Input channel out of range", {}, [](IoHardware& hw) { hw.ReadAnalogCh(AI(-1)); }, true},
        FatalCase{"GetEncoder8", "Encoder channel out of range", {}, [](IoHardware& hw) { hw.GetEncoderCount(EI(8)); }, true},
        FatalCase{"ReadEncoder8", "Encoder channel out of range", {}, [](IoHardware& hw) { hw.ReadEncoder(EI(8)); }, true},
        FatalCase{"WriteInputBit", "Digital bit is not an output", {}, [](IoHardware& hw) { hw.WriteDigitalBit(DO(8), 1); }, true},
        FatalCase{"SetBit72", "Digital output out of range", {}, [](IoHardware& hw) { hw.SetDigitalOutBit(DO(72), 0); }, true},
        FatalCase{"WriteBitMinus1", "Digital output out of range", {}, [](IoHardware& hw) { hw.WriteDigitalBit(DO(-1), 0); }, true},
        FatalCase{"GetOutputBit", "Digital bit is not an input", {}, [](IoHardware& hw) { hw.GetDigitalInBit(DI(0)); }, true},
        FatalCase{"GetBit72", "Digital input out of range", {}, [](IoHardware& hw) { hw.GetDigitalInBit(DI(72)); }, true},
        FatalCase{"DebouncedOutputBit", "Digital bit is not an input", {}, [](IoHardware& hw) { hw.GetDebouncedDigitalInBit(DI(48)); }, true},
        FatalCase{"EdgeBitMinus1", "Digital input out of range", {}, [](IoHardware& hw) { hw.GetDebouncedDigitalInBit(DI(-1), IoHardware::RISING_EDGE); }, true},
        FatalCase{"ReadBit72", "Digital input out of range", {}, [](IoHardware& hw) { hw.ReadDigitalBit(DI(72)); }, true},
        // Reading an output bit is refused by the port read and reported as such.
        FatalCase{"ReadOutputBitChip1", "DigitalIO->ReadPort(port%3)", {}, [](IoHardware& hw) { hw.ReadDigitalBit(DI(0)); }, true},
        FatalCase{"ReadOutputBitChip2", "DigitalIO_2->ReadPort(port%3)", {}, [](IoHardware& hw) { hw.ReadDigitalBit(DI(24)); }, true},
        FatalCase{"ReadOutputBitChip3", "DigitalIO_3->ReadPort(port%3)", {}, [](IoHardware& hw) { hw.ReadDigitalBit(IoHardware::DigitalInputBit(IoHardware::MOTOR_ENABLE)); }, true},
        FatalCase{"ScanStuckConverter", "AnalogInBoard->ReadBankChannel(ch)", StuckConverter, [](IoHardware& hw) { hw.ProcessInput(); }, false},
        FatalCase{"ReadStuckConverter", "AnalogInBoard->ReadBankChannel(ch)", StuckConverter, [](IoHardware& hw) { hw.ReadAnalogCh(AI(3)); }, false},
        FatalCase{"ScanCarryingEncoder", "EncoderBoard->ReadAll()", CarryingEncoder, [](IoHardware& hw) { hw.ProcessInput(); }, false},
        FatalCase{"ReadCarryingEncoder", "EncoderBoard->ReadCh(ch)", CarryingEncoder, [](IoHardware& hw) { hw.ReadEncoder(IoHardware::MOTOR_ENCODER); }, false}),
    [](const auto& info) { return info.param.name; });

// Range and direction faults are caught before any access to the image or a
// board: the only bus traffic is the safe stop. Board faults end with it.
TEST_P(IoHardwareFatal, ReportsExitsWithZeroAndLeavesTheMotorAtRest) {
    const auto& c = GetParam();
    const std::string report = "Error: " + EscapeRegex(c.message) + " [0-9]+ IoHardware\\.cpp\n";
    const std::string bus = "bus since the fault:\n" + std::string(c.onlySafeStop ? "" : ".*") +
                            EscapeRegex(ToString(kSafeStop)) + "-- end\n";
    InstalledScriptedBus installed;
    EXPECT_EXIT(RunLive(*installed, c), ::testing::ExitedWithCode(0), report + bus);
}

// Before Init there is no board to stop: the report still comes, and nothing
// touches the bus.
TEST(IoHardwareFatalBeforeInit, ReportsWithoutAnyBusAccess) {
    InstalledScriptedBus installed;
    EXPECT_EXIT(
        {
            IoHardware hw;
            halvik::test::StdoutToStderr();
            dyingBus = &*installed;
            std::atexit(ReportBusAtExit);
            hw.GetAnalogIn(AI(16));
        },
        ::testing::ExitedWithCode(0),
        "Error: Analog Input channel out of range [0-9]+ IoHardware\\.cpp\nbus since the fault:\n-- end\n");
}

}  // namespace
