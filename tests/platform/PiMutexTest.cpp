// The priority-inheriting lock of the facade's boards and the simulated rig's bus.
#include "framework/platform/PiMutex.h"

#include <gtest/gtest.h>

namespace {

TEST(PiMutex, GetsThePriorityInheritingProtocol) {
    platform::PiMutex lock;
    EXPECT_TRUE(lock.PriorityInheriting());
}

}  // namespace
