#include "io/Dio82C55.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::PortAccess;
using halvik::test::R;
using halvik::test::ToString;
using halvik::test::W;

class Dio82C55Test : public ::testing::Test {
protected:
    InstalledScriptedBus bus;
    unsigned char in[3] = {0x55, 0x55, 0x55};
    unsigned char out[3] = {0x55, 0x55, 0x55};
    unsigned char type[3] = {0x55, 0x55, 0x55};
    Dio82C55 chip{in, out, type};

    std::vector<PortAccess> Log() { return bus->Accesses(); }
};

TEST_F(Dio82C55Test, BeforeInitEveryTransferIsRefusedWithoutBusAccess) {
    EXPECT_EQ(chip.ReadAll(), -1);
    EXPECT_EQ(chip.WriteAll(), -1);
    EXPECT_EQ(chip.ReadPort(Dio82C55::PORTB), -1);
    EXPECT_EQ(chip.WritePort(Dio82C55::PORTA), -1);
    EXPECT_TRUE(Log().empty()) << ToString(Log());
    // Construction leaves the caller's arrays alone.
    EXPECT_EQ(in[0], 0x55);
    EXPECT_EQ(type[2], 0x55);
}

TEST_F(Dio82C55Test, InitMakesEveryPortAnInputAndClearsTheCallersArrays) {
    EXPECT_EQ(chip.Init(0x330, 0), 1);
    EXPECT_EQ(Log(), (std::vector{W(0x333, 0x9B)}));
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(in[p], 0) << p;
        EXPECT_EQ(out[p], 0) << p;
        EXPECT_EQ(type[p], Dio82C55::INPUT) << p;
    }

    bus->ClearLog();
    bus->Script(0x330, {0xA1});
    bus->Script(0x331, {0xB2});
    bus->Script(0x332, {0xC3});
    EXPECT_EQ(chip.WriteAll(), 1);  // no output port: nothing written
    EXPECT_EQ(chip.ReadAll(), 1);
    EXPECT_EQ(Log(), (std::vector{R(0x330, 0xA1), R(0x331, 0xB2), R(0x332, 0xC3)})) << ToString(Log());
    EXPECT_EQ(in[0], 0xA1);
    EXPECT_EQ(in[1], 0xB2);
    EXPECT_EQ(in[2], 0xC3);
}

// The facade's configuration of the second group: port A out, B and C in.
TEST_F(Dio82C55Test, SecondGroupWithPortAOutputWritesOnlyPortAAndReadsOnlyBAndC) {
    chip.Init(0x330, 4);
    EXPECT_EQ(chip.PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT), 1);
    EXPECT_EQ(chip.PortTypeConfig(Dio82C55::PORTB, Dio82C55::INPUT), 1);
    EXPECT_EQ(chip.PortTypeConfig(Dio82C55::PORTC, Dio82C55::INPUT), 1);
    // 0x9B with port A's input bit 0x10 cleared is 0x8B; every call writes.
    EXPECT_EQ(Log(), (std::vector{W(0x337, 0x9B), W(0x337, 0x8B), W(0x337, 0x8B), W(0x337, 0x8B)}))
        << ToString(Log());
    EXPECT_EQ(chip.GetBase(), 0x330);

    bus->ClearLog();
    out[0] = 0x5A;
    bus->Script(0x335, {0x11});
    bus->Script(0x336, {0x22});
    in[0] = 0x77;
    EXPECT_EQ(chip.WriteAll(), 1);
    EXPECT_EQ(chip.ReadAll(), 1);
    EXPECT_EQ(Log(), (std::vector{W(0x334, 0x5A), R(0x335, 0x11), R(0x336, 0x22)})) << ToString(Log());
    EXPECT_EQ(in[0], 0x77);  // an output port is not read
}

// Every port as an output: each is written to its own register, by the
// whole-chip write and by a crash handler's last write of one bit (port A,
// bit 4: 0x11 becomes 0x01; port C, bit 0: 0x33 becomes 0x32); a port
// beyond C, or before A, is no port for the handler.
TEST_F(Dio82C55Test, OutputPortsAreWrittenToTheirOwnRegisters) {
    chip.Init(0x330, 0);
    chip.PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT);
    chip.PortTypeConfig(Dio82C55::PORTB, Dio82C55::OUTPUT);
    chip.PortTypeConfig(Dio82C55::PORTC, Dio82C55::OUTPUT);
    bus->ClearLog();
    out[0] = 0x11;
    out[1] = 0x22;
    out[2] = 0x33;
    EXPECT_EQ(chip.WriteAll(), 1);
    EXPECT_EQ(Log(), (std::vector{W(0x330, 0x11), W(0x331, 0x22), W(0x332, 0x33)})) << ToString(Log());
    bus->ClearLog();
    chip.WriteBitLowFromSignal(3, 0);
    chip.WriteBitLowFromSignal(-1, 0);
    chip.WriteBitLowFromSignal(Dio82C55::PORTA, 4);
    chip.WriteBitLowFromSignal(Dio82C55::PORTC, 0);
    EXPECT_EQ(Log(), (std::vector{W(0x330, 0x01), W(0x332, 0x32)})) << ToString(Log());
}

struct ControlCase {
    const char* name;
    std::vector<std::pair<Dio82C55::PORT, Dio82C55::IOTYPE>> steps;
    int word;  // the last control word written
};

class Dio82C55ControlWord : public Dio82C55Test, public ::testing::WithParamInterface<ControlCase> {};

// From 0x9B (1001 1011): A = bit 4 (0x10), B = bit 1 (0x02), C = bits 3 and 0 (0x09).
INSTANTIATE_TEST_SUITE_P(
    Cases, Dio82C55ControlWord,
    ::testing::Values(ControlCase{"AOut", {{Dio82C55::PORTA, Dio82C55::OUTPUT}}, 0x8B},
                      ControlCase{"BOut", {{Dio82C55::PORTB, Dio82C55::OUTPUT}}, 0x99},
                      ControlCase{"COutClearsBothHalves", {{Dio82C55::PORTC, Dio82C55::OUTPUT}}, 0x92},
                      ControlCase{"AllOut",
                                  {{Dio82C55::PORTA, Dio82C55::OUTPUT},
                                   {Dio82C55::PORTB, Dio82C55::OUTPUT},
                                   {Dio82C55::PORTC, Dio82C55::OUTPUT}},
                                  0x80},
                      ControlCase{"CBackToIn", {{Dio82C55::PORTC, Dio82C55::OUTPUT}, {Dio82C55::PORTC, Dio82C55::INPUT}}, 0x9B}),
    [](const auto& info) { return info.param.name; });

TEST_P(Dio82C55ControlWord, PortTypeConfigWritesTheWholeModeWord) {
    chip.Init(0x300, 4);
    for (auto [port, dir] : GetParam().steps) {
        EXPECT_EQ(chip.PortTypeConfig(port, dir), 1);
        EXPECT_EQ(type[port], dir);
    }
    EXPECT_EQ(bus->LastWrite(0x307), GetParam().word);
    EXPECT_EQ(bus->Writes().size(), GetParam().steps.size() + 1);
}

TEST_F(Dio82C55Test, PortValueOutsideABCIsRefusedAndChangesNothing) {
    chip.Init(0x330, 0);
    chip.PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT);
    bus->ClearLog();
    EXPECT_EQ(chip.PortTypeConfig(Dio82C55::PORT(3), Dio82C55::OUTPUT), -1);
    EXPECT_TRUE(Log().empty());
    // The stored word is still 0x8B: clearing B's bit 0x02 next gives 0x89.
    chip.PortTypeConfig(Dio82C55::PORTB, Dio82C55::OUTPUT);
    EXPECT_EQ(bus->LastWrite(0x333), 0x89);
}

TEST_F(Dio82C55Test, SinglePortTransfersRefuseTheWrongDirection) {
    chip.Init(0x330, 0);
    chip.PortTypeConfig(Dio82C55::PORTA, Dio82C55::OUTPUT);
    bus->ClearLog();
    in[0] = 0x42;
    EXPECT_EQ(chip.ReadPort(Dio82C55::PORTA), -1);
    EXPECT_EQ(chip.WritePort(Dio82C55::PORTB), -1);
    EXPECT_TRUE(Log().empty()) << ToString(Log());
    EXPECT_EQ(in[0], 0x42);

    bus->Script(0x332, {0x3C});
    out[0] = 0x81;
    EXPECT_EQ(chip.ReadPort(Dio82C55::PORTC), 1);
    EXPECT_EQ(chip.WritePort(Dio82C55::PORTA), 1);
    EXPECT_EQ(Log(), (std::vector{R(0x332, 0x3C), W(0x330, 0x81)})) << ToString(Log());
    EXPECT_EQ(in[2], 0x3C);
}

}  // namespace
