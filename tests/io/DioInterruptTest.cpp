/*
 * Checks DioInterrupt's Enable and Clear through one parameterized test: each is refused with -1
 * and no bus access before Init, Init at 0x330 touches no port, and afterwards each call makes
 * exactly one write of 0 to its own register.
 */
#include "io/DioInterrupt.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::InstalledScriptedBus;
using halvik::test::PortAccess;
using halvik::test::ToString;
using halvik::test::W;

// One case: the member called through a pointer, and the only access it may make after Init at
// 0x330 (Enable 0x33B, Clear 0x33F).
struct Call {
    const char* name;
    int (DioInterrupt::*call)();
    PortAccess write;
};

class DioInterruptCall : public ::testing::TestWithParam<Call> {
protected:
    InstalledScriptedBus bus;
    DioInterrupt board;
};

// One write of its own register each; refused, without an access, before
// Init; Init itself writes nothing.
TEST_P(DioInterruptCall, WritesItsRegisterOnceAndNothingBeforeInit) {
    // Called before Init, so the empty log checked after Init also shows that this refusal made no
    // access.
    EXPECT_EQ((board.*GetParam().call)(), -1);
    EXPECT_EQ(board.Init(0x330), 1);
    EXPECT_TRUE(bus->Accesses().empty()) << ToString(bus->Accesses());
    EXPECT_EQ((board.*GetParam().call)(), 1);
    EXPECT_EQ(bus->Accesses(), std::vector<PortAccess>{GetParam().write}) << ToString(bus->Accesses());
}

INSTANTIATE_TEST_SUITE_P(Registers, DioInterruptCall,
                         ::testing::Values(Call{"Enable", &DioInterrupt::Enable, W(0x33B, 0)},
                                           Call{"Clear", &DioInterrupt::Clear, W(0x33F, 0)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
