// The priority-inheriting lock of the facade's boards and the simulated rig's bus.
#include "framework/platform/PiMutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "framework/platform/Platform.h"

namespace {

TEST(PiMutex, GetsThePriorityInheritingProtocol) {
    platform::PiMutex lock;
    EXPECT_TRUE(lock.PriorityInheriting());
}


// A process that runs one thread alone: no lock is taken (a lock another
// thread held at the fork would otherwise hang the child for good), a
// handler's try still finds the lock held by the code it interrupted, and
// the layer starts no second thread.
TEST(PiMutex, AloneTakesNoLockAndKeepsTheHoldMark) {
    platform::PiMutex heldAtFork;
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        heldAtFork.lock();
        locked.set_value();
        release.get_future().wait();
        heldAtFork.unlock();
    });
    locked.get_future().wait();
    EXPECT_FALSE(platform::DeclareSoleThread()) << "a second thread runs";
    EXPECT_FALSE(platform::SoleThread());

    const pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a lock that waits ends the child by the alarm
        int failures = 0;
        failures += !platform::DeclareSoleThread();
        heldAtFork.lock();
        failures += heldAtFork.try_lock();  // a handler's try while held
        heldAtFork.unlock();
        failures += !heldAtFork.try_lock();
        heldAtFork.unlock();
        platform::ThreadId id;
        failures += platform::pthread_create(&id, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != EPERM;
        _exit(failures);
    }
    release.set_value();
    holder.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung on a lock (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child";
}

}  // namespace
