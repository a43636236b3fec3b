// InitThread: detached FIFO threads at exactly the given priority.
#include "framework/Qnx.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

// What the started thread observes about itself; the -1 and 0 starting values show a field that
// was never recorded.
struct Seen {
    std::atomic<bool> ran{false};
    int policy = -1;
    int priority = -1;
    int detachState = -1;
    platform::ThreadId self = 0;
};

void* Record(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    sched_param param{};
    ::pthread_getschedparam(::pthread_self(), &seen->policy, &param);
    seen->priority = param.sched_priority;
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getdetachstate(&attr, &seen->detachState);
    ::pthread_attr_destroy(&attr);
    // Each field is written before `ran` is set, and the test reads them only after seeing `ran`
    // true, so the atomic store publishes them.
    seen->self = static_cast<platform::ThreadId>(::pthread_self());
    seen->ran = true;
    return nullptr;
}

TEST(InitThread, StartsADetachedFifoThreadAtExactlyThePriority) {
    // Created from the test's own thread, which runs with normal scheduling:
    // a thread that inherited its creator's scheduling would show that.
    for (int priority : {1, 37, 99}) {
        SCOPED_TRACE(priority);
        // Static and indexed by priority (1 to 99): a detached thread may still write its record
        // after this iteration ends.
        static Seen seen[100];
        platform::ThreadId id = 0;
        ASSERT_EQ(InitThread(&id, priority, Record, &seen[priority]), 1);
        ASSERT_TRUE(halvik::test::WaitUntil([&] { return seen[priority].ran.load(); }));
        EXPECT_EQ(seen[priority].self, id);
        EXPECT_EQ(seen[priority].detachState, PTHREAD_CREATE_DETACHED);
        if (platform::RealtimeFallbackUsed()) continue;  // no real-time privilege here
        EXPECT_EQ(seen[priority].policy, SCHED_FIFO);
        EXPECT_EQ(seen[priority].priority, priority);
    }
}

TEST(InitThread, RefusedPriorityCreatesNoThread) {
    static Seen seen;
    for (int priority : {0, 100, -1}) {
        SCOPED_TRACE(priority);
        // Preset so that a refusal can be seen to leave the id untouched.
        platform::ThreadId id = 12345;
        EXPECT_EQ(InitThread(&id, priority, Record, &seen), -1);
        EXPECT_EQ(id, 12345u);
    }
    // Gives a thread that was wrongly created time to run Record and set `ran`.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(seen.ran.load());
}

}  // namespace
