// The interrupt task and the external-interrupt handler: the interval across
// a counter wrap, the message, the latch cleared after it, the line unmasked
// before the handler, and the failures.
#include "framework/ExternalInterrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "control/Globals.h"
#include "framework/platform/Hooks.h"
#include "io/IoHardware.h"
#include "tests/framework/MarkedFatalStop.h"
#include "tests/support/ScriptedBus.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

using halvik::test::WaitUntil;

constexpr std::uint16_t kIntClearPort = 0x33F;  // digital I/O board: clears the interrupt latch

TEST(ExternalInterrupt, ReportsTheIntervalSinceThePreviousOneThenClearsTheLatch) {
    halvik::test::InstalledScriptedBus bus;
    halvik::test::StdoutCapture out;
    HW = new IoHardware;  // as start-up: created once, never deleted
    HW->Init();
    std::atomic<int> clears{0};
    std::string printedAtClear[8];
    bus->OnWrite(kIntClearPort, [&](std::uint8_t) {
        const int n = clears.load();
        if (n < 8) printedAtClear[n] = out.Text();
        clears.store(n + 1);
    });

    // The cycle counter 100 ms before it wraps when Init takes the first mark.
    const std::uint64_t atInit = 0 - std::uint64_t{100000000};
    platform::test::FreezeClockCycles(atInit);
    auto* handler = new ExternalInterrupt;
    handler->SetLatchClear([] { HW->ClearExternalInterrupt(); });  // as start-up registers it
    handler->Init("ExtInt", 65, 10);
    EXPECT_EQ(cps, 1000000000u);
    EXPECT_EQ(mark, atInit);
    // The board's interrupt is enabled later; the first interval still
    // counts from Init.
    platform::test::FreezeClockCycles(atInit + 40000000);
    HW->EnableExternalInterrupt();

    struct Step {
        std::uint64_t now;  // counter at the interrupt
        std::uint64_t ncycles;
        double sec;
        const char* message;
    };
    const Step steps[] = {
        // 100 000 000 before the wrap + 150 000 000 after = 250 000 000 cycles
        // at 1e9 per second: 0.25 s.
        {150000000, 250000000, 0.25, "External Interrupt (0.250 sec since last one)\n"},
        // 1 650 000 000 - 150 000 000 = 1.5e9 cycles: 1.5 s.
        {1650000000, 1500000000, 1.5, "External Interrupt (1.500 sec since last one)\n"},
        // 1 234 567 cycles: 0.001234567 s, shown with three decimals.
        {1651234567, 1234567, 0.001234567, "External Interrupt (0.001 sec since last one)\n"},
    };
    std::string expected;
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        platform::test::FreezeClockCycles(step.now);
        platform::RaiseInterrupt(10);
        ASSERT_TRUE(WaitUntil([&] { return clears >= n + 1; }));
        expected += step.message;
        EXPECT_EQ(ncycles, step.ncycles);
        EXPECT_DOUBLE_EQ(sec, step.sec);
        EXPECT_EQ(mark, step.now);
        // The latch is cleared once per interrupt, after the message.
        EXPECT_EQ(printedAtClear[n], expected);
        ++n;
    }
    platform::test::ThawClockCycles();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clears.load(), 3);
    EXPECT_EQ(out.Text(), expected);
}

// A handler that notes what it finds when called.
class Probe : public InterruptTask {
public:
    void IntTask() override {
        lineMaskedInHandler = platform::test::IrqMasked(irq);
        inHandlerSeen = inHandler.load();
        calls.store(calls.load() + 1);
    }
    std::atomic<int> calls{0};
    bool lineMaskedInHandler = true;
    bool inHandlerSeen = false;
};

TEST(InterruptTask, LineIsUnmaskedBeforeTheHandlerRuns) {
    auto* probe = new Probe;
    EXPECT_EQ(probe->Init("Probe", 65, 11), 1);
    platform::RaiseInterrupt(11);
    ASSERT_TRUE(WaitUntil([&] { return probe->calls >= 1; }));
    EXPECT_FALSE(probe->lineMaskedInHandler);
    EXPECT_TRUE(probe->inHandlerSeen);
    ASSERT_TRUE(WaitUntil([&] { return !probe->inHandler; }));
    // The next edge reaches the handler again.
    platform::RaiseInterrupt(11);
    ASSERT_TRUE(WaitUntil([&] { return probe->calls >= 2; }));
}

// --- Failures ----------------------------------------------------------------

[[noreturn]] void AttachToMissingLine() {
    halvik::test::MarkFatalStops();
    auto* probe = new Probe;
    probe->Init("ExtInt", 65, platform::kMaxIrq);
    // The report comes from the interrupt thread, once; the program runs on.
    platform::delay(200);
    std::_Exit(0);
}

[[noreturn]] void StartAtRefusedPriority() {
    halvik::test::MarkFatalStops();
    (new Probe)->Init("ExtInt", 0, 10);
    std::_Exit(0);
}

TEST(InterruptTaskDeathTest, FailedAttachIsReportedOnceAndTheProgramRunsOn) {
    EXPECT_EXIT(AttachToMissingLine(), ::testing::ExitedWithCode(0), "^ExtInt:IntThread:InterruptAttachEvent failed\n$");
}

TEST(InterruptTaskDeathTest, ThreadThatCannotStartEndsTheProgram) {
    EXPECT_EXIT(StartAtRefusedPriority(), ::testing::ExitedWithCode(1), "^motor stopped\nExtInt:InitThread:IntThread failed\n$");
}

}  // namespace
