// Included by a test program whose death tests fork from a process that
// already runs threads (timers, tasks): the child re-executes the binary
// instead of inheriting them half-copied. Its children then print what the
// program prints at its start, so the style is chosen per test program, not
// for every test that uses the common helpers.
#pragma once

#include <gtest/gtest.h>

namespace halvik::test {

class ThreadsafeDeathTests : public ::testing::Environment {
public:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline ::testing::Environment* const kThreadsafeDeathTests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

}  // namespace halvik::test
