// The aperiodic task: triggers taken one by one in the order sent, foreign
// pulses, and the fatal reports of its set-up and platform calls.
#include "framework/AperiodicTask.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <vector>

#include "tests/framework/MarkedFatalStop.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

using halvik::test::WaitUntil;

// A body that waits at a gate before its first TriggerWait, so that the test
// can send while it is "busy", then records every value it is given.
class Recorder : public AperiodicTask {
public:
    static constexpr int kMax = 4096;

    Recorder() { sem_init(&gate, 0, 0); }

    void Task() override {
        sem_wait(&gate);
        for (;;) {
            const int value = TriggerWait();
            const int n = received.load();
            if (n < kMax) values[n] = value;
            received.store(n + 1);
        }
    }

    std::vector<int> Values() const { return {values, values + std::min(received.load(), kMax)}; }

    sem_t gate;
    int values[kMax] = {};
    std::atomic<int> received{0};
};

// The task's threads outlive the test body, so its object does too.
Recorder* StartedRecorder(const char* name) {
    auto* task = new Recorder;
    task->Init(name, 14);
    return task;
}

TEST(AperiodicTask, TriggersSentWhileTheBodyIsBusyAreTakenInOrder) {
    Recorder* task = StartedRecorder("Net");
    // Repeated values included: equal triggers in a row are still one
    // release each.
    const std::vector<int> sent = {7, 9, 9, 0, 0, 0, 7};
    for (int v : sent) task->Trigger(v);
    sem_post(&task->gate);
    ASSERT_TRUE(WaitUntil([&] { return task->received >= static_cast<int>(sent.size()); }));
    EXPECT_EQ(task->Values(), sent);
}

TEST(AperiodicTask, APulseThatIsNotATriggerGivesMinusOne) {
    Recorder* task = StartedRecorder("Net");
    task->Trigger(1);
    ASSERT_EQ(platform::MsgSendPulse(task->coid, 14, 3, 42), 0);
    task->Trigger(2);
    sem_post(&task->gate);
    ASSERT_TRUE(WaitUntil([&] { return task->received >= 3; }));
    EXPECT_EQ(task->Values(), (std::vector<int>{1, -1, 2}));
}

TEST(AperiodicTask, EveryTriggerReleasesExactlyOneWait) {
    // As the loop does: one trigger per cycle, from a thread that never
    // waits for the body, far more than a channel holds distinct pulses.
    Recorder* task = StartedRecorder("Net");
    sem_post(&task->gate);
    constexpr int kTriggers = 3000;
    for (int i = 0; i < kTriggers; ++i) task->Trigger(0);
    ASSERT_TRUE(WaitUntil([&] { return task->received >= kTriggers; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(task->received.load(), kTriggers);
}

// --- Fatal reports -----------------------------------------------------------

// Every fatal path runs the program's motor stop after its report.
[[noreturn]] void Fail(void (*setUp)()) {
    halvik::test::MarkFatalStops();
    setUp();
    std::_Exit(0);
}

void NoChannelLeft() {
    while (platform::ChannelCreate(0) != -1) {
    }
    StartedRecorder("Net");
}

void NoConnectionLeft() {
    const int chid = platform::ChannelCreate(0);
    while (platform::ConnectAttach(0, 0, chid, platform::NTO_SIDE_CHANNEL, 0) != -1) {
    }
    StartedRecorder("Net");
}

void RefusedPriority() {
    Recorder task;
    task.Init("Net", 0);
}

void ChannelFull() {
    Recorder* task = StartedRecorder("Net");  // stays at its gate
    for (int v = 1; v <= platform::kPulseQueueDepth + 1; ++v) task->Trigger(v);
}

void ReceiveFails() {
    Recorder task;  // never initialised: no channel to receive on
    task.name = "Net";
    task.TriggerWait();
}

TEST(AperiodicTaskDeathTest, PlatformFailuresReportAndEndTheProgram) {
    struct Case {
        void (*setUp)();
        const char* report;
    };
    const Case cases[] = {
        {NoChannelLeft, "^motor stopped\nNet:Init:ChannelCreate failed\n$"},
        {NoConnectionLeft, "^motor stopped\nNet:Init:ConnectAttach failed\n$"},
        {RefusedPriority, "^motor stopped\nNet:Init:InitThread:TaskThread failed\n$"},
        {ChannelFull, "^motor stopped\nNet:Trigger:MsgSendPulse failed.\n$"},
        {ReceiveFails, "^motor stopped\nNet:TaskThread:MsgReceivePulse failed.\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EXIT(Fail(c.setUp), ::testing::ExitedWithCode(1), c.report);
    }
}

}  // namespace
