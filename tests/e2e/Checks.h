// What the end-to-end scenarios check again and again: where the hand is
// sent, the motor lines the program leaves, and the loop's overrun count.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/HalvikProcess.h"
#include "tests/e2e/StreamClient.h"

namespace halvik::e2e {

constexpr double kTargetTheta = -1.5713;  // where the hand is sent once enabled

#ifdef HALVIK_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// The motor is safe when the program has left the amplifier disabled, its
// command at 0 V and no current flowing (the rig's last row, taken at exit).
inline void ExpectMotorSafe(const std::vector<TraceRow>& trace) {
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().enable, 0.0);
    EXPECT_EQ(trace.back().volts, 0.0);
    EXPECT_EQ(trace.back().current, 0.0);
}

// The next `count` records a client reads are whole records of a balanced
// loop: the hand at its target and the object upright.
inline void ExpectBalancedRecords(StreamConnection& client, int count) {
    using namespace std::chrono_literals;
    for (int i = 0; i < count; ++i) {
        Record r{};
        ASSERT_TRUE(client.ReadRecord(&r, 10s)) << "record " << i;
        ASSERT_NEAR(r[2], kTargetTheta, 0.1) << "record " << i;
        ASSERT_NEAR(r[3], 0.0, 0.1) << "record " << i;
    }
}

constexpr int kTicksPerSecond = 800;

// Lets the controller run `seconds` of the rig's time. On the cycle clock that
// time is the loop's cycles, and a loaded or instrumented machine runs fewer
// of them than the wall's seconds hold (every tick the loop skips as an
// overrun, every stall of the machine): the stream's records, one per cycle,
// count the cycles instead. A record the stream drops for a slow reader only
// makes the run longer. Needs the stream free of other clients.
inline void DriveFor(double seconds) {
    using namespace std::chrono_literals;
    StreamConnection stream(3100, 10s);
    ASSERT_TRUE(stream.Open());
    const int cycles = static_cast<int>(seconds * kTicksPerSecond);
    Record r{};
    for (int i = 0; i < cycles; ++i) ASSERT_TRUE(stream.ReadRecord(&r, 10s)) << "record " << i;
}

// The same, counted on a client that already holds the stream.
inline void DriveFor(double seconds, StreamClient& client) {
    using namespace std::chrono_literals;
    const std::size_t start = client.Records().size();
    const auto cycles = static_cast<std::size_t>(seconds * kTicksPerSecond);
    // Generous: the records come at the loop's pace, however slow the machine.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 10 + 30);
    while (client.Records().size() < start + cycles) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << client.Records().size() - start << " records of " << cycles;
        std::this_thread::sleep_for(20ms);
    }
}

// The loop's overrun count, from the console's "o" command; -1 when it does
// not answer.
int Overruns(HalvikProcess& halvik);

// A scenario that runs the controller with the rig's trace on. A failed
// scenario keeps its trace for a look at what the plant did; a passed one
// removes it.
class TracedScenario : public ::testing::Test {
protected:
    explicit TracedScenario(const std::string& stem) : tracePath(TempPath(stem) + ".csv") {}

    void TearDown() override {
        if (HasFailure())
            std::printf("the rig's trace is kept in %s\n", tracePath.c_str());
        else
            std::remove(tracePath.c_str());
    }

    // Lets the controller drive the motor for `seconds` of the rig's time,
    // counted from the first enabled row of the trace as the rig writes it:
    // where the stream is not free to count the cycles. Fails as soon as the
    // motor is disabled again (the object fell, a fatal stop), or when it is
    // not enabled that long within a generous wall time (the loop stopped).
    void DriveForRigSeconds(double seconds) {
        using namespace std::chrono_literals;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 10 + 30);
        for (;;) {
            const std::vector<TraceRow> trace = ReadTrace(tracePath);
            double released = -1.0, last = -1.0;
            for (const TraceRow& row : trace) {
                if (row.enable < 0.5) continue;
                if (released < 0.0) released = row.t;
                last = row.t;
            }
            if (released >= 0.0 && last - released >= seconds) return;
            ASSERT_FALSE(released >= 0.0 && trace.back().enable < 0.5)
                << "the motor was disabled " << last - released << " s after its release";
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
                << "the motor was enabled for " << (released < 0.0 ? 0.0 : last - released) << " s of " << seconds;
            std::this_thread::sleep_for(100ms);
        }
    }

    // The environment of a run: `extra` and the trace's file.
    std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
        extra["HALVIK_RIG_TRACE"] = tracePath;
        return extra;
    }

    const std::string tracePath;
};

}  // namespace halvik::e2e
