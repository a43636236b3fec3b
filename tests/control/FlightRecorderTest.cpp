// The flight recorder beside the loop: what one cycle's entry holds (every
// port access exactly as the bus saw it, the clock readings, the frame, the
// settings taken, the state after), the ring keeping the newest cycles, the
// end record of an end inside a cycle and of one outside it, the other
// threads' accesses placed among the loop's, and the ring a killed run
// leaves in memory.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/BoxReader.h"
#include "framework/platform/Platform.h"
#include "blackbox/BoxRing.h"
#include "framework/platform/ProcessEnd.h"
#include "tests/control/LoopFixture.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {

class FlightRecorderTest : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        path_ = ::testing::TempDir() + "recorder-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".blackbox";
        std::string error;
        // Four slots: 5 ms at 800 Hz.
        // No copier: ReadBack copies, and the death tests fork a process of
        // one thread.
        ASSERT_TRUE(controller_->Record(path_, 0.005, "test", &error, false)) << error;
    }
    void TearDown() override {
        controller_->recorder.Disarm();
        unlink(path_.c_str());
        LoopFixture::TearDown();
    }

    // The box's file as the copier leaves it, copied now.
    blackbox::Box ReadBack() {
        EXPECT_TRUE(controller_->recorder.Flush());
        blackbox::Box box;
        std::string error;
        EXPECT_TRUE(blackbox::ReadBox(path_, &box, &error)) << error;
        return box;
    }

    // The entry's runs of accesses, one access each.
    static std::vector<PortAccess> Expanded(const blackbox::Cycle& c) {
        std::vector<PortAccess> out;
        for (std::uint32_t i = 0; i < c.accessCount; ++i)
            for (std::uint32_t k = 0; k < c.accesses[i].count; ++k)
                out.push_back(c.accesses[i].write ? W(c.accesses[i].port, c.accesses[i].value)
                                                  : R(c.accesses[i].port, c.accesses[i].value));
        return out;
    }

    std::string path_;
};

TEST_F(FlightRecorderTest, ACameraCycleHoldsEveryAccessItsClockReadingsItsFrameAndTheStateItLeft) {
    EnableMotor();
    loop_->cameraOn = 1;
    loop_->marker0X = 85.09;  // the object on top of the hand: a small command
    SendFrame(1.0, 75.09, 230.0);
    line_.ExpectFrameAfter(3);  // three polls of the old level, then the new one
    bus_->ClearLog();
    RunCycle();

    const blackbox::Box box = ReadBack();
    ASSERT_EQ(box.cycles.size(), 1u);
    const blackbox::Cycle& c = box.cycles[0];
    EXPECT_EQ(Expanded(c), bus_->Accesses());
    bool pollsAsOneRun = false;
    for (std::uint32_t i = 0; i < c.accessCount; ++i)
        pollsAsOneRun |= c.accesses[i].port == kFramePort && c.accesses[i].count == 3;
    EXPECT_TRUE(pollsAsOneRun);
    ASSERT_EQ(c.clockCount, 3u);  // the cycle's start, and the encoder's read begun and done
    EXPECT_EQ(c.clocks[0], now_);
    EXPECT_EQ(c.clocks[1], now_);
    EXPECT_EQ(c.clocks[2], now_);
    EXPECT_EQ(c.camera, 1);
    EXPECT_EQ(c.motorOn, 1);
    EXPECT_EQ(c.outputOff, 0);
    EXPECT_EQ(c.Kp, loop_->Kp);
    EXPECT_EQ(c.flags & (blackbox::kCamera | blackbox::kFrame | blackbox::kPartial),
              blackbox::kCamera | blackbox::kFrame);
    EXPECT_EQ(c.recvResult, 24);
    const double frame[3] = {1.0, 75.09, 230.0};
    EXPECT_EQ(std::memcmp(c.frame, frame, sizeof frame), 0);
    EXPECT_EQ(c.state.phi, loop_->phi);
    EXPECT_EQ(c.state.aCmd, loop_->aCmd);
    EXPECT_EQ(c.state.iCmd, loop_->iCmd);
    EXPECT_EQ(c.state.motorVolts, loop_->motorVolts);
    EXPECT_EQ(c.state.pos, loop_->pos);
    EXPECT_EQ(c.state.phiDot, state_.phiDot);
    EXPECT_EQ(c.state.cnt, 1);
    EXPECT_EQ(c.state.vnum1, 75.09);
    EXPECT_NE(c.state.aCmd, 0.0);
    EXPECT_FALSE(box.ended);
}

TEST_F(FlightRecorderTest, TheRingKeepsTheNewestCyclesInOrder) {
    for (int i = 0; i < 10; ++i) RunCycle();
    const blackbox::Box box = ReadBack();
    ASSERT_EQ(box.cycles.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(box.cycles[i].tick, 7 + i);
        EXPECT_EQ(box.cycles[i].clocks[0], (7 + i) * kTickNs);
        EXPECT_EQ(box.cycles[i].flags & blackbox::kCamera, 0u);
    }
}

// The object lost in the cycle: the entry of that cycle ends the box, with
// the motor stop's own writes, and the end record holds the report.
TEST_F(FlightRecorderTest, AFatalStopInsideACycleLeavesThatCycleAndTheReport) {
    EnableMotor();
    loop_->cameraOn = 1;
    loop_->marker1X = 75.09;  // the object on top of the hand
    RunCameraCycle(0.0, 85.09);
    EXPECT_EXIT(
        {
            StdoutToStderr();
            RunCameraCycle(-1.0, 0.0);
        },
        ::testing::ExitedWithCode(0), "Error: Object lost - ");

    const blackbox::Box box = ReadBack();
    ASSERT_TRUE(box.ended);
    EXPECT_EQ(box.header.endStatus, 0);
    EXPECT_EQ(std::string(box.header.endReport).rfind("Error: Object lost - ", 0), 0u) << box.header.endReport;
    ASSERT_EQ(box.cycles.size(), 2u);
    EXPECT_EQ(box.cycles[0].flags & blackbox::kPartial, 0u);
    const blackbox::Cycle& last = box.cycles[1];
    EXPECT_NE(last.flags & blackbox::kPartial, 0u);
    EXPECT_EQ(last.state.vnum0, -1.0);
    const std::vector<PortAccess> accesses = Expanded(last);
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses.back().kind, PortAccess::WRITE);
    EXPECT_EQ(accesses.back().port, kMotorBitsPort);
    EXPECT_EQ(accesses.back().value & 0x01, 0);  // MOTOR_ENABLE low
}

TEST_F(FlightRecorderTest, AnEndOutsideTheLoopsCycleIsRecordedWithItsStatusAndReport) {
    RunCycle();
    EXPECT_EXIT(
        {
            platform::NoteEndReport("halvik: a report\n");
            platform::EndProcess(3);
        },
        ::testing::ExitedWithCode(3), "");
    const blackbox::Box box = ReadBack();
    ASSERT_TRUE(box.ended);
    EXPECT_EQ(box.header.endStatus, 3);
    EXPECT_EQ(std::string(box.header.endReport), "halvik: a report");
    ASSERT_EQ(box.cycles.size(), 1u);
    EXPECT_EQ(box.cycles[0].flags & blackbox::kPartial, 0u);
}

// The console switches the motor on while the loop scans FRAME_TOGGLE's port, and a
// crash handler's stop comes after the cycle: both are in the other
// threads' ring, each placed after the loop's accesses it came after, with
// its thread.
TEST_F(FlightRecorderTest, AnotherThreadsAccessesArePlacedAmongTheLoopsWithTheirThread) {
    bool switched = false;
    bus_->OnRead(kFramePort, [this, &switched] {
        if (!switched) {
            std::thread console([] {
                pthread_setname_np(pthread_self(), "console");
                HW->SwitchMotor(true);
            });
            console.join();
            switched = true;
        }
        return line_.Read();
    });
    bus_->ClearLog();
    RunCycle();
    platform::TryOut8(kMotorBitsPort, 0x00);

    const std::vector<PortAccess> accesses = bus_->Accesses();
    const auto write = std::find(accesses.begin(), accesses.end(), W(kMotorBitsPort, 0x01));
    ASSERT_NE(write, accesses.end());
    const blackbox::Box box = ReadBack();
    ASSERT_EQ(box.cycles.size(), 1u);
    const std::vector<PortAccess> loops = Expanded(box.cycles[0]);
    ASSERT_EQ(loops.size() + 2, accesses.size());  // the switch's write and the crash handler's
    ASSERT_EQ(box.others.size(), 2u);
    const blackbox::Other& console = box.others[0];
    EXPECT_EQ(console.cycle, box.cycles[0].begin);
    EXPECT_EQ(console.after, write - accesses.begin());  // the loop's accesses before it
    EXPECT_EQ(console.port, kMotorBitsPort);
    EXPECT_EQ(console.value, 0x01);
    EXPECT_EQ(console.flags, blackbox::kOtherWrite);
    EXPECT_STREQ(console.thread, "console");
    const blackbox::Other& crash = box.others[1];
    EXPECT_EQ(crash.after, loops.size());
    EXPECT_EQ(crash.flags, blackbox::kOtherWrite | blackbox::kOtherCrash);
    EXPECT_EQ(crash.tid, static_cast<std::int32_t>(gettid()));
    EXPECT_EQ(box.othersLost, 0u);
}

// A run killed outright leaves its cycles in the ring, in memory: whoever
// opens the box next - halvik-blackbox (CompleteBox) or the next start of
// the controller, which then replaces it - copies them into it, up to the
// last whole cycle, and removes the ring. The box of a run that still
// records is left to it.
TEST_F(FlightRecorderTest, AKilledRunsRingCompletesItsBoxWhenTheBoxIsNextOpened) {
    struct Opener {
        const char* name;
        void (*open)(const std::string& box);
    };
    const Opener openers[] = {
        {"halvik-blackbox",
         [](const std::string& box) {
             std::string note;
             EXPECT_EQ(blackbox::CompleteBox(box, &note), blackbox::RingOutcome::kCompleted) << note;
         }},
        {"the controller's next start",
         [](const std::string& box) {
             FlightRecorder next;
             std::string error;
             EXPECT_TRUE(next.Open(box, 0.005, 800.0, "test", &error, false)) << error;
         }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        const std::string killed = path_ + ".killed";
        EXPECT_EXIT(
            {
                controller_->recorder.Disarm();
                FlightRecorder run;
                std::string error;
                if (!run.Open(killed, 0.005, 800.0, "test", &error, false)) std::_Exit(1);
                run.Arm(*loop_, controller_->vnet.recvBuffer);
                for (int i = 0; i < 6; ++i) RunCycle();
                std::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        // The box as the killed run left it on disk, through the file that
        // the next start may replace.
        const int fd = ::open(killed.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        blackbox::Header left{};
        ASSERT_EQ(::pread(fd, &left, sizeof left, 0), static_cast<ssize_t>(sizeof left));
        const std::string ring = std::string(blackbox::kRingDirectory) + "/" + left.ring;
        EXPECT_EQ(::access(ring.c_str(), F_OK), 0) << ring;

        opener.open(killed);
        std::vector<unsigned char> bytes(blackbox::FileBytes(left));
        ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        blackbox::Box box;
        std::string error;
        ASSERT_TRUE(blackbox::ParseBox(bytes.data(), bytes.size(), &box, &error)) << error;
        EXPECT_FALSE(box.ended);
        ASSERT_EQ(box.cycles.size(), 4u);
        EXPECT_EQ(box.cycles.back().tick, 6u);
        EXPECT_NE(::access(ring.c_str(), F_OK), 0) << ring;
        ::unlink(killed.c_str());
    }

    RunCycle();
    std::string note;
    EXPECT_EQ(blackbox::CompleteBox(path_, &note), blackbox::RingOutcome::kLive);
    EXPECT_NE(note.find("pid " + std::to_string(::getpid())), std::string::npos) << note;
    // Whoever holds no lock on it still finds the run alive.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(blackbox::CompleteFromRing(fd, &note), blackbox::RingOutcome::kLive);
    ::close(fd);
    EXPECT_EQ(::access(controller_->recorder.RingPath().c_str(), F_OK), 0);
}

// The replay starts a loop from a recorded state: every field goes back to
// the place it was taken from.
TEST(FlightRecorderState, RestoreThenCaptureGivesBackEveryField) {
    blackbox::State recorded{};
    int n = 0;
    for (const blackbox::StateField& f : blackbox::kStateFields) {
        auto* at = reinterpret_cast<unsigned char*>(&recorded) + f.offset;
        if (f.isDouble) {
            const double v = 0.5 + ++n;
            std::memcpy(at, &v, sizeof v);
        } else {
            const std::int64_t v = 100 + ++n;
            std::memcpy(at, &v, sizeof v);
        }
    }
    recorded.posRead = 1;  // a bool in the loop
    SampleLoopTask loop;
    SampleLoopTask::LoopState s;
    FlightRecorder::Restore(recorded, loop, s);
    blackbox::State again{};
    FlightRecorder::Capture(loop, s, &again);
    EXPECT_EQ(std::memcmp(&recorded, &again, sizeof recorded), 0);
    EXPECT_EQ(loop.phi, recorded.phi);
    EXPECT_EQ(s.phiDot, recorded.phiDot);
    EXPECT_EQ(vnum[2], recorded.vnum2);
}

}  // namespace
}  // namespace halvik::test
