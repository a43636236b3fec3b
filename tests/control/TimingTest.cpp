// The loop-timing test: the console's TimingStart against the loop's
// TimingProcess, fed with chosen periods by a stand-in for the loop.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "control/SampleLoopTask.h"
#include "tests/support/TestHelpers.h"

namespace {

using halvik::test::StdoutCapture;
using halvik::test::WaitUntil;

// Runs TimingStart(duration) on a console thread and feeds the loop's side one
// sample per period, as the cycles would; returns what the test printed.
std::string RunTimingTest(SampleLoopTask& loop, double duration, const std::vector<double>& periodsUs) {
    StdoutCapture out;
    std::thread console([&] { loop.TimingStart(duration); });
    if (!periodsUs.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!loop.timingOn && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        for (double us : periodsUs) {
            loop.period = us / 1000000.0;
            loop.TimingProcess();
        }
    }
    console.join();
    return out.Text();
}

class Timing : public ::testing::Test {
protected:
    void SetUp() override {
        loop_.SetDefaults();
        loop_.sampleRate = 800.0;  // nominal period p = 1250 us
    }
    SampleLoopTask loop_;
};

// 10 s at 800 Hz is 8000 cycles; all of them exactly p: mean p, std 0, and
// neither extreme was ever raised or lowered.
TEST_F(Timing, NominalPeriodsGiveNoSpreadAndNoExtremeSample) {
    const std::vector<double> periods(8000, 1250.0);
    EXPECT_EQ(RunTimingTest(loop_, 10.0, periods),
              "1250.000000 1250.000000\n"
              "mean 1250.000000 us\n"
              "std 0.000000 us\n"
              "max 1250.000000 us at -1\n"
              "min 1250.000000 us at -1\n");
    EXPECT_EQ(loop_.timingSamples, 8000);
    EXPECT_FALSE(loop_.timingOn);
}

// One sample x (0.002 s at 800 Hz: 1.6, truncated to 1): the values are p and
// x, mean (p + x) / 2, variance 2 ((x - p) / 2)^2, std |x - p| / sqrt 2.
//   x = 1300: mean 1275, std 50 / 1.4142136 = 35.355339, the max at sample 1.
//   x = 1200: mean 1225, the same std, the min at sample 1.
TEST_F(Timing, OneSampleOnEitherSideOfTheNominalPeriod) {
    EXPECT_EQ(RunTimingTest(loop_, 0.002, {1300.0}),
              "1250.000000 1250.000000\n"
              "mean 1275.000000 us\n"
              "std 35.355339 us\n"
              "max 1300.000000 us at 1\n"
              "min 1250.000000 us at -1\n");
    EXPECT_EQ(RunTimingTest(loop_, 0.002, {1200.0}),
              "1250.000000 1250.000000\n"
              "mean 1225.000000 us\n"
              "std 35.355339 us\n"
              "max 1250.000000 us at -1\n"
              "min 1200.000000 us at 1\n");
}

// Values 1250 (p), 1250, 1500, 1000: mean 1250, variance (0 + 0 + 250^2 +
// 250^2) / 3 = 41666.67, std 204.124145; the max at sample 2, the min at 3.
// A sample equal to the current extreme does not move its sample number.
TEST_F(Timing, ReportsMeanStdAndTheFirstSampleAtEachExtreme) {
    EXPECT_EQ(RunTimingTest(loop_, 0.004, {1250.0, 1500.0, 1000.0}),
              "1250.000000 1250.000000\n"
              "mean 1250.000000 us\n"
              "std 204.124145 us\n"
              "max 1500.000000 us at 2\n"
              "min 1000.000000 us at 3\n");
}

// Shorter than one sample (0 s, or 1 ms at 800 Hz): no cycle would ever end
// the test, so it ends at once with the nominal values.
TEST_F(Timing, ShorterThanOneSampleEndsAtOnce) {
    for (double duration : {0.0, 0.001}) {
        EXPECT_EQ(RunTimingTest(loop_, duration, {}),
                  "1250.000000 1250.000000\n"
                  "mean 1250.000000 us\n"
                  "std 0.000000 us\n"
                  "max 1250.000000 us at -1\n"
                  "min 1250.000000 us at -1\n")
            << duration;
        EXPECT_FALSE(loop_.timingOn);
    }
}

// Tests run back to back, as piped console input starts them, against a loop
// that keeps cycling: each one ends. The loop's side must be done with a test
// when it releases the console, or its last stores can land in the next test
// the console has already started (an index past that test's samples, which
// then never end).
TEST_F(Timing, BackToBackTestsAgainstARunningLoopEachEnd) {
    constexpr int kTests = 2000;  // of one sample each: 0.002 s at 800 Hz
    std::atomic<bool> cycling{true};
    std::thread loop([&] {
        while (cycling) {
            loop_.period = 0.00125;
            loop_.TimingProcess();
        }
    });
    std::atomic<int> ended{0};
    std::atomic<bool> starting{true};
    bool stuck = false;
    {
        StdoutCapture quiet;  // the reports of the tests
        std::thread console([&] {
            for (int i = 0; i < kTests && starting; ++i) {
                loop_.TimingStart(0.002);
                ++ended;
            }
        });
        // A stuck test waits for ever; the bound only keeps this test from doing so.
        WaitUntil([&] { return ended >= kTests; }, std::chrono::seconds(30));
        starting = false;
        cycling = false;
        loop.join();
        stuck = ended < kTests;
        if (stuck) sem_post(&loop_.timingDone);  // release the waiting console
        console.join();
    }
    EXPECT_FALSE(stuck) << "test " << ended + 1 << " of " << kTests << " never ended";
}

// Once the test has ended the loop's further cycles change nothing.
TEST_F(Timing, CyclesAfterTheEndTakeNoSample) {
    RunTimingTest(loop_, 0.002, {1300.0});
    loop_.period = 0.005;
    loop_.TimingProcess();
    EXPECT_EQ(loop_.timingMax, 1300.0);
    EXPECT_EQ(loop_.timingIndex, 2);
}

}  // namespace
