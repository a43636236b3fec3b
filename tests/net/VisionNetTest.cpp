// The vision link over real loopback sockets on port 3490, its task's steps
// on one thread, and the link served by the loop with no task.
#include "net/VisionNet.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/net/NetTestSupport.h"

namespace halvik::test {
namespace {

// What the loop stores in vnum[0] before a receive: no marker identifier, so
// that a receive that stores nothing shows.
constexpr double kNoMarker = -7.0;

// A frame as the vision computer sends it: three doubles, least significant
// byte first (this host's order), then `extra` bytes that are not part of it.
std::vector<unsigned char> Frame(double id, double x, double y, std::size_t extra = 0) {
    std::vector<unsigned char> bytes(24 + extra, 0xEE);
    const double v[3] = {id, x, y};
    std::memcpy(bytes.data(), v, sizeof v);
    return bytes;
}

// Whether the link's task is asleep: in the kernel's wait of a receive, or of
// a trigger (its thread "VisionNet Task", state S).
bool LinkTaskSleeps() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool asleep = false;
    while (const dirent* entry = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::ifstream comm(dir + "/comm");
        if (!std::getline(comm, name) || name != "VisionNet Task") continue;
        std::string stat;
        std::ifstream statFile(dir + "/stat");
        std::getline(statFile, stat);
        const std::size_t end = stat.rfind(')');
        asleep = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    }
    closedir(tasks);
    return asleep;
}

class VisionNetLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(link.connected) << "an earlier test left a vision computer connected";
        ASSERT_EQ(link.receiver, VisionNet::kNobody) << "an earlier test left the link taken";
        visionCamera = 0;
        ClearSignals();
    }

    // The task notices that a vision computer has gone at its next receive;
    // with the camera off the loop's cycles trigger it.
    void TearDown() override {
        loop.reset();
        for (auto& c : clients) c->Close();
        visionCamera = 0;
        EXPECT_TRUE(WaitUntil([&] {
            link.Process();
            return !link.connected;
        })) << "the link did not return to listening";
    }

    static void ClearSignals() {
        visionSignals[0] = kNoMarker;
        visionSignals[1] = 0.0;
        visionSignals[2] = 0.0;
    }

    // A stand-in for the loop with the camera off: every cycle it wakes the
    // link's task, as cycle step 7 does; with the camera on it leaves the
    // link alone (the loop would call Recv after the frame signal).
    void RunLoopWhileCameraOff() {
        loop = std::make_unique<StandInLoop>(
            [this] {
                if (!visionCamera) link.Process();
            },
            1000us);
    }

    LoopbackClient& Connect() {
        clients.push_back(std::make_unique<LoopbackClient>());
        LoopbackClient& c = *clients.back();
        EXPECT_TRUE(c.Connect(VisionNet::kPort));
        EXPECT_TRUE(WaitUntil([&] { return link.connected.load(); })) << "the link did not accept";
        return c;
    }

    // Waits until the frame the client sent is queued at the link's end, as
    // the FRAME_TOGGLE change tells the loop.
    void WaitForFrame() {
        pollfd ready{link.clientSocket.load(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1) << "no frame reached the link";
    }

    bool SignalsAre(double id, double x, double y) const {
        return visionSignals[0] == id && visionSignals[1] == x && visionSignals[2] == y;
    }

    VisionNet& link = VisionLink();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    std::unique_ptr<StandInLoop> loop;
};

TEST_F(VisionNetLink, FirstFrameWhileTheCameraIsOffTurnsItOn) {
    StdoutCapture out;
    LoopbackClient& vision = Connect();
    RunLoopWhileCameraOff();
    ASSERT_TRUE(vision.SendAll(Frame(1.0, 12.5, -3.0).data(), 24));

    ASSERT_TRUE(out.WaitFor("camera is ON.\n"));
    EXPECT_EQ(out.Text(), "\nVisionNet accepted the connection from the vision system\ncamera is ON.\n");
    EXPECT_EQ(visionCamera, 1);
    EXPECT_TRUE(SignalsAre(1.0, 12.5, -3.0));
}

TEST_F(VisionNetLink, TaskTakesTheFirst24BytesOfEachReceiveAndPassesNonFiniteValuesOn) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        double id, x, y;  // expected; NaN expects NaN
    };
    const Case cases[] = {
        {"a frame of exactly 24 bytes", Frame(0.0, -40.25, 101.5), 0.0, -40.25, 101.5},
        {"a receive of 40 bytes: bytes 24..39 ignored", Frame(1.0, 7.0, 8.0, 16), 1.0, 7.0, 8.0},
        {"the longest receive, 128 bytes", Frame(0.0, 1.5, 2.5, 104), 0.0, 1.5, 2.5},
        {"values that are no number, passed on as received", Frame(nan, inf, -inf), nan, inf, -inf},
    };
    LoopbackClient& vision = Connect();
    RunLoopWhileCameraOff();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The operator switched the camera off while frames keep coming: the
        // next frame switches it on again.
        ClearSignals();
        visionCamera = 0;
        ASSERT_TRUE(vision.SendAll(c.bytes.data(), c.bytes.size()));
        ASSERT_TRUE(WaitUntil([] { return visionCamera == 1; })) << "the frame did not turn the camera on";
        auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
        EXPECT_TRUE(same(visionSignals[0], c.id)) << visionSignals[0];
        EXPECT_TRUE(same(visionSignals[1], c.x)) << visionSignals[1];
        EXPECT_TRUE(same(visionSignals[2], c.y)) << visionSignals[2];
    }
}

TEST_F(VisionNetLink, ReceiveShorterThanAFrameIsNoFrame) {
    LoopbackClient& vision = Connect();
    RunLoopWhileCameraOff();
    const std::vector<unsigned char> frame = Frame(1.0, 12.5, -3.0);
    ASSERT_TRUE(vision.SendAll(frame.data(), 16));
    // Nothing may follow from it: a few hundred cycles go by, each waking
    // the task, and the camera stays off with nothing stored.
    const long from = loop->Cycles();
    ASSERT_TRUE(WaitUntil([&] { return loop->Cycles() > from + 200; }));
    EXPECT_EQ(visionCamera, 0);
    EXPECT_TRUE(SignalsAre(kNoMarker, 0.0, 0.0));
}

TEST_F(VisionNetLink, ClosedConnectionIsReportedAndTheNextOneAccepted) {
    StdoutCapture out;
    LoopbackClient& first = Connect();
    RunLoopWhileCameraOff();
    first.Close();
    ASSERT_TRUE(out.WaitFor("VisionNet: The connection is closed.\n"));
    ASSERT_TRUE(WaitUntil([&] { return !link.connected; }));
    EXPECT_EQ(visionCamera, 0) << "a closed connection switched the camera on";

    LoopbackClient& second = Connect();
    ASSERT_TRUE(second.SendAll(Frame(0.0, 3.0, 4.0).data(), 24));
    ASSERT_TRUE(WaitUntil([] { return visionCamera == 1; }));
    EXPECT_TRUE(SignalsAre(0.0, 3.0, 4.0));
    EXPECT_EQ(out.Text(),
              "\nVisionNet accepted the connection from the vision system\n"
              "VisionNet: The connection is closed.\n"
              "\nVisionNet accepted the connection from the vision system\n"
              "camera is ON.\n");
}

TEST_F(VisionNetLink, SecondVisionComputerWaitsInTheBacklogUntilTheFirstLeaves) {
    LoopbackClient& first = Connect();
    RunLoopWhileCameraOff();
    clients.push_back(std::make_unique<LoopbackClient>());
    LoopbackClient& second = *clients.back();
    ASSERT_TRUE(second.Connect(VisionNet::kPort)) << "the backlog refused a waiting vision computer";
    ASSERT_TRUE(second.SendAll(Frame(1.0, 55.0, 66.0).data(), 24));
    // The task keeps receiving from the first, which sends nothing.
    const long from = loop->Cycles();
    ASSERT_TRUE(WaitUntil([&] { return loop->Cycles() > from + 200; }));
    EXPECT_EQ(visionCamera, 0) << "the waiting vision computer was served";

    first.Close();
    ASSERT_TRUE(WaitUntil([] { return visionCamera == 1; })) << "the waiting vision computer was never served";
    EXPECT_TRUE(SignalsAre(1.0, 55.0, 66.0));
}

TEST_F(VisionNetLink, TriggersDoNotPileUpAndOnlyTheLoopReceivesWhileTheCameraIsOn) {
    LoopbackClient& vision = Connect();
    // Far more cycles than the trigger channel holds, while the task waits
    // for a frame that does not come: every trigger sent would end the
    // process once the channel is full.
    for (int cycle = 0; cycle < 5 * platform::kPulseQueueDepth; ++cycle) {
        link.Process();
    }
    EXPECT_EQ(link.pendingTrigger, 1);

    ASSERT_TRUE(vision.SendAll(Frame(1.0, 1.0, 1.0).data(), 24));
    ASSERT_TRUE(WaitUntil([] { return visionCamera == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return link.pendingTrigger == 0; }));

    // A trigger that reaches the task while the camera is on is dropped, not
    // turned into a receive that would take the loop's next frame.
    link.Process();
    ASSERT_TRUE(WaitUntil([&] { return link.pendingTrigger == 0; }));
    ASSERT_TRUE(vision.SendAll(Frame(0.0, 2.0, 3.0).data(), 24));
    WaitForFrame();
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(SignalsAre(0.0, 2.0, 3.0));
}

// The operator switches the camera on while the task waits for the first
// frame of a vision computer that has sent nothing yet. The loop's next cycle
// takes the link before its sync pulse, and the frame that answers the pulse
// is the loop's: Recv gets it and stores it, the task neither takes it nor
// stores it again nor says "camera is ON." a second time.
TEST_F(VisionNetLink, FrameSentAsTheOperatorSwitchesTheCameraOnGoesToTheLoopAlone) {
    LoopbackClient& vision = Connect();
    StdoutCapture out;
    link.Process();  // a cycle with the camera off wakes the task
    ASSERT_TRUE(WaitUntil([&] { return link.pendingTrigger == 0; })) << "the task never took its trigger";
    ASSERT_TRUE(WaitUntil(LinkTaskSleeps)) << "the task never waited for the frame";

    visionCamera = 1;  // the operator's c
    ASSERT_TRUE(link.ClaimForLoop()) << "the loop's camera cycle found the link taken";
    ASSERT_TRUE(vision.SendAll(Frame(1.0, 12.5, -3.0).data(), 24));
    // The frame wakes the task. Whatever it does then, it has done long
    // before this wait is over, unless the machine stalls it (this test then
    // passes whatever the task would have done).
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(SignalsAre(kNoMarker, 0.0, 0.0)) << "the task stored the loop's frame";
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(SignalsAre(1.0, 12.5, -3.0));
    EXPECT_EQ(out.Text().find("camera is ON."), std::string::npos) << "the task switched the camera on again";
}

// The task holds the link from its receive to the store of what it got: a
// cycle that begins then runs as one with the camera off, and Recv, called
// without the link, receives nothing; the frame stays for the cycle that
// takes the link once the task has given it back.
TEST_F(VisionNetLink, LoopNeverReceivesWhileTheTaskHoldsTheLink) {
    LoopbackClient& vision = Connect();
    visionCamera = 1;
    link.receiver = VisionNet::kTask;  // the task inside its receive
    ASSERT_TRUE(vision.SendAll(Frame(0.0, 4.0, 5.0).data(), 24));
    WaitForFrame();
    EXPECT_FALSE(link.ClaimForLoop());
    EXPECT_EQ(link.Recv(), VisionNet::RECV_TIMEOUT);
    EXPECT_TRUE(SignalsAre(kNoMarker, 0.0, 0.0));

    link.receiver = VisionNet::kNobody;  // the task is done
    EXPECT_TRUE(link.ClaimForLoop());
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(SignalsAre(0.0, 4.0, 5.0));
}

// Ten frames queue before the task's first receive, which takes 128 bytes:
// five frames and the start of a sixth. What is left is dropped before the
// camera comes on, so the loop's first receive starts on the next whole frame
// instead of mid-frame, where it would take an x for the marker identifier.
TEST_F(VisionNetLink, FramesQueuedBeforeTheFirstReceiveLeaveTheLoopOnAWholeFrame) {
    LoopbackClient& vision = Connect();
    std::vector<unsigned char> queued;
    for (int i = 0; i < 10; ++i) {
        const std::vector<unsigned char> frame = Frame(0.0, 10.0 + i, 20.0 + i);
        queued.insert(queued.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(vision.SendAll(queued.data(), queued.size()));
    ASSERT_TRUE(WaitUntil([&] {
        int bytes = 0;
        return ioctl(link.clientSocket.load(), FIONREAD, &bytes) == 0 && bytes == static_cast<int>(queued.size());
    })) << "the frames did not all reach the link";
    link.Process();
    ASSERT_TRUE(WaitUntil([] { return visionCamera == 1; }));
    EXPECT_TRUE(SignalsAre(0.0, 10.0, 20.0));

    ASSERT_TRUE(vision.SendAll(Frame(1.0, 5.0, 6.0).data(), 24));
    WaitForFrame();
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(SignalsAre(1.0, 5.0, 6.0));
}

TEST_F(VisionNetLink, RecvTakesOneFrameOrReturnsWithinOnePeriod) {
    struct Case {
        const char* what;
        std::size_t send;  // bytes of Frame(1.0, 12.5, -3.0, 16) sent first; 0: none
        int result;
        bool stored;
    };
    const Case cases[] = {
        {"a frame of 24 bytes", 24, 24, true},
        {"a receive of 40 bytes: the first 24 count", 40, 40, true},
        {"fewer than 24 bytes: no frame", 16, 16, false},
        {"nothing sent: time-out after one period, nothing stored", 0, VisionNet::RECV_TIMEOUT, false},
    };
    LoopbackClient& vision = Connect();
    visionCamera = 1;  // the loop receives; the task stays out
    const std::vector<unsigned char> frame = Frame(1.0, 12.5, -3.0, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearSignals();
        if (c.send > 0) {
            ASSERT_TRUE(vision.SendAll(frame.data(), c.send));
            WaitForFrame();
        }
        EXPECT_EQ(link.Recv(), c.result);
        EXPECT_EQ(SignalsAre(1.0, 12.5, -3.0), c.stored);
        if (!c.stored) {
            EXPECT_TRUE(SignalsAre(kNoMarker, 0.0, 0.0));
        }
    }
}

// With nothing sent, Recv waits one sample period of the link's 800 Hz
// (1.25 ms) and no longer: a wait of 0 would give up on a frame a moment
// late, a long one would hold the loop. The upper bound, 400 periods, leaves
// room for any stall of a loaded machine and still tells a wait of seconds.
TEST_F(VisionNetLink, RecvWithNothingSentWaitsOneSamplePeriod) {
    Connect();
    visionCamera = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.Recv(), VisionNet::RECV_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(1250));
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

// The task owns the connection's descriptor and alone closes it. Recv only
// reports the end: had it closed the descriptor, its number could go to a
// new socket at once, which the task's own close would then shut. The task
// is held in its line about the end (this thread holds standard output's
// lock) while the test looks at the descriptor.
TEST_F(VisionNetLink, RecvAtTheEndOfTheConnectionLeavesTheCloseToTheTaskAndTheLinkListensAgain) {
    LoopbackClient& vision = Connect();
    const int fd = link.clientSocket;
    visionCamera = 1;
    // Looked at while the lock is held, reported after.
    flockfile(stdout);
    vision.Close();
    pollfd ended{fd, POLLIN, 0};  // the end of the connection reads as readable
    poll(&ended, 1, 10000);
    const int first = link.Recv();
    const int second = link.Recv();
    const int open = fcntl(fd, F_GETFD);
    funlockfile(stdout);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0) << "a second receive after the end";
    EXPECT_NE(open, -1) << "Recv closed the descriptor";
    ASSERT_TRUE(WaitUntil([&] { return !link.connected; })) << "the task never learnt of the closed connection";
    EXPECT_EQ(link.clientSocket, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the task did not close the descriptor";

    // Nothing connected: a receive fails at once, stores nothing.
    EXPECT_EQ(link.Recv(), -1);
    EXPECT_TRUE(SignalsAre(kNoMarker, 0.0, 0.0));

    LoopbackClient& next = Connect();
    ASSERT_TRUE(next.SendAll(Frame(0.0, 9.0, 9.5).data(), 24));
    WaitForFrame();
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(SignalsAre(0.0, 9.0, 9.5));
}

// The end met by Recv at the moment the task has just looked for it and found
// none: the task must still learn of it, report it and end its service of
// the connection (the link's server then closes it). This thread plays the
// loop and the task in turn, on a link whose trigger channel is open but
// whose task never starts.
TEST(VisionNetTaskSteps, EndMetByRecvRightAfterTheTaskLookedForItStillEndsTheService) {
    VisionNet link;
    double seen[3] = {};
    std::atomic<int> camera{1};  // the loop receives
    for (int i = 0; i < 3; ++i) link.AddSignal(i, &seen[i]);
    link.BindCamera(&camera);
    link.OpenChannel("VisionNet Task", 14);
    int connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
    // As the task leaves the link once it has accepted the vision computer.
    link.clientSocket = connection[0];
    link.connected = true;
    link.initialized = 1;
    StdoutCapture out;

    link.Process();  // a cycle wakes the task
    ASSERT_EQ(link.TriggerWait(), 0);
    ASSERT_TRUE(link.TakeTrigger()) << "an end before the vision computer went";
    // Between the task's look and the rest of its pass: the vision computer
    // goes, and the loop's receive meets the end.
    close(connection[1]);
    EXPECT_EQ(link.Recv(), 0);
    EXPECT_TRUE(link.ReceiveForTrigger(connection[0])) << "the task received while the camera was on";
    // The task's next wait must find a trigger, or it sleeps with the
    // connection open.
    ASSERT_EQ(link.pendingTrigger, 1) << "the end sent the task no trigger";
    ASSERT_EQ(link.TriggerWait(), 0);
    EXPECT_FALSE(link.TakeTrigger()) << "the task slept through the end";
    EXPECT_EQ(out.Text(), "VisionNet: The connection is closed.\n");
    close(connection[0]);
}

// Served by the loop with no task: nothing may try to wake a task (there is
// no channel: a trigger would end the process). The end of the connection
// stays marked for the owner of the descriptor, who hands the link the next
// connection, or none.
TEST(VisionNetServedByLoop, EndWakesNoTaskAndHoldsUntilTheOwnerHandsOverTheNextConnection) {
    VisionNet link;
    double seen[3] = {kNoMarker, 0.0, 0.0};
    std::atomic<int> camera{0};
    for (int i = 0; i < 3; ++i) link.AddSignal(i, &seen[i]);
    link.BindCamera(&camera);
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    link.ServeByLoop(first[0]);
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.Init(800.0, 14), -1) << "a task started on a link the loop serves";

    // Cycles with the camera off, then a frame for a camera cycle.
    for (int cycle = 0; cycle < 5 * platform::kPulseQueueDepth; ++cycle) link.Process();
    const std::vector<unsigned char> frame = Frame(1.0, 12.5, -3.0);
    ASSERT_EQ(write(first[1], frame.data(), frame.size()), 24);
    ASSERT_TRUE(link.ClaimForLoop());
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(seen[0] == 1.0 && seen[1] == 12.5 && seen[2] == -3.0);

    close(first[1]);
    EXPECT_EQ(link.Recv(), 0);
    EXPECT_EQ(link.Recv(), 0) << "the end was not held";
    EXPECT_EQ(link.pendingTrigger, 0);
    EXPECT_NE(fcntl(first[0], F_GETFD), -1) << "the link closed the owner's descriptor";
    close(first[0]);

    link.ServeByLoop(-1);  // no vision computer
    EXPECT_FALSE(link.connected);
    EXPECT_EQ(link.Recv(), -1);

    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    link.ServeByLoop(second[0]);
    const std::vector<unsigned char> next = Frame(0.0, 3.0, 4.0);
    ASSERT_EQ(write(second[1], next.data(), next.size()), 24);
    EXPECT_EQ(link.Recv(), 24);
    EXPECT_TRUE(seen[0] == 0.0 && seen[1] == 3.0 && seen[2] == 4.0);
    close(second[0]);
    close(second[1]);
}

}  // namespace
}  // namespace halvik::test
