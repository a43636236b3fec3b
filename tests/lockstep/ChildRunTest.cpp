// Work in a child process: however the child ends, the caller learns how,
// reads what it left in the shared memory up to then, and gets what it
// printed, whole.
#include "lockstep/ChildRun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>

#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {

using lockstep::ChildEnd;
using lockstep::ChildRun;

constexpr ChildRun::Output kBothOutputs[] = {ChildRun::Output::kKept, ChildRun::Output::kDiscarded};

// What a child leaves behind.
struct Left {
    int value;
    int exitHandlerRan;
};

// The child's exit handler is a plain function: it finds the memory here.
Left* left = nullptr;

struct Ending {
    const char* name;
    std::function<void()> end;  // after the child has left its value
    bool signalled;
    int code;  // the signal or the exit status
    bool exitHandlerRuns;
    const char* why;
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class ChildEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildEnding, IsReportedAndWhatTheChildLeftIsRead) {
    const Ending& e = GetParam();
    for (const ChildRun::Output output : kBothOutputs) {
        ChildRun child(sizeof(Left));
        ASSERT_NE(child.Memory(), nullptr) << child.MapError();
        left = new (child.Memory()) Left{};
        const ChildEnd end = child.Run(output, [&] {
            std::atexit([] { left->exitHandlerRan = 1; });
            left->value = 7;
            e.end();
        });
        ASSERT_TRUE(end.Ran()) << end.error;
        EXPECT_EQ(end.Signalled(), e.signalled);
        EXPECT_EQ(e.signalled ? end.Signal() : end.ExitStatus(), e.code);
        EXPECT_EQ(end.Why("run"), e.why);
        EXPECT_EQ(left->value, 7);
        EXPECT_EQ(left->exitHandlerRan, e.exitHandlerRuns ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ChildRun, ChildEnding,
    ::testing::Values(
        // Leaving the work ends the child at once, as the replay's cycles do.
        Ending{"LeavesTheWork", [] {}, false, 0, false, "the run's process ended with status 0"},
        // The controller's fatal stop: its exit handlers run, its status holds.
        Ending{"ExitsNonZero", [] { std::exit(3); }, false, 3, true, "the run's process ended with status 3"},
        Ending{"Crashes", [] { std::abort(); }, true, SIGABRT, false, "the run's process died of signal 6"}),
    [](const auto& info) { return std::string(info.param.name); });

volatile sig_atomic_t interruptions = 0;

// A handler without SA_RESTART: the caller's read and wait return EINTR.
TEST(ChildRun, SignalsToTheCallerWhileItWaitsAreNoEndOfTheChild) {
    struct sigaction action{};
    action.sa_handler = [](int) { interruptions = interruptions + 1; };
    sigemptyset(&action.sa_mask);
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    for (const ChildRun::Output output : kBothOutputs) {
        interruptions = 0;
        ChildRun child(sizeof(Left));
        ASSERT_NE(child.Memory(), nullptr) << child.MapError();
        auto* leftBehind = new (child.Memory()) Left{};
        // The caller is interrupted while it reads the output, and again
        // once it has met its end and waits for the child.
        const ChildEnd end = child.Run(output, [leftBehind] {
            const auto interrupt = [] {
                for (int i = 0; i < 100; ++i) {
                    ::kill(::getppid(), SIGUSR1);
                    ::usleep(1000);
                }
            };
            std::printf("on its way");
            std::fflush(stdout);
            interrupt();
            std::printf(", and there");
            std::fflush(stdout);
            ::close(STDOUT_FILENO);
            interrupt();
            leftBehind->value = 7;
            _exit(5);
        });
        ASSERT_TRUE(end.Ran()) << end.error;
        EXPECT_GT(interruptions, 0);
        EXPECT_FALSE(end.Signalled());
        EXPECT_EQ(end.ExitStatus(), 5);
        EXPECT_EQ(leftBehind->value, 7);
        EXPECT_EQ(end.output, output == ChildRun::Output::kKept ? "on its way, and there" : "");
    }
    sigaction(SIGUSR1, &before, nullptr);
}

// A run's samples fill many pages, and its output may be more than the
// pipe holds (64 KiB): a caller that waited before reading would wait for
// ever on a child blocked in its write.
TEST(ChildRun, AResultOfManyPagesAndAnOutputLargerThanThePipeArriveWhole) {
    constexpr std::size_t kBytes = 5 * 4096 + 123;
    const auto byteAt = [](std::size_t i) { return static_cast<unsigned char>(1 + i * 31 % 251); };
    std::string printed;
    for (int line = 0; printed.size() < 300000; ++line) printed += "line " + std::to_string(line) + "\n";

    ChildRun child(kBytes);
    ASSERT_NE(child.Memory(), nullptr) << child.MapError();
    auto* bytes = static_cast<unsigned char*>(child.Memory());
    const ChildEnd end = child.Run(ChildRun::Output::kKept, [&] {
        for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = byteAt(i);
        std::fwrite(printed.data(), 1, printed.size(), stdout);
    });
    ASSERT_TRUE(end.Ran()) << end.error;
    EXPECT_EQ(end.ExitStatus(), 0);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kBytes; ++i) wrong += bytes[i] != byteAt(i) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(end.output.size(), printed.size());
    EXPECT_TRUE(end.output == printed);
}

// What the caller had printed but not yet written is the caller's to write,
// once; a discarded output reaches nowhere.
TEST(ChildRun, TheChildsOutputIsItsOwnAlone) {
    StdoutCapture capture;
    ChildRun child(sizeof(Left));
    ASSERT_NE(child.Memory(), nullptr) << child.MapError();
    std::printf("before the kept one, ");
    const ChildEnd kept = child.Run(ChildRun::Output::kKept, [] { std::printf("the child's"); });
    std::printf("before the discarded one");
    const ChildEnd discarded = child.Run(ChildRun::Output::kDiscarded, [] { std::printf("the child's"); });
    ASSERT_TRUE(kept.Ran() && discarded.Ran()) << kept.error << discarded.error;
    EXPECT_EQ(kept.output, "the child's");
    EXPECT_EQ(discarded.output, "");
    EXPECT_EQ(capture.Text(), "before the kept one, before the discarded one");
}

}  // namespace
}  // namespace halvik::test
