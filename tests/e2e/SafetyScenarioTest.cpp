// Ends the program does not choose, end to end: the built controller on the
// simulated rig, balancing with the motor driven, when a thread of it crashes
// or a signal no handler of the program expects arrives. Whatever the end, the
// rig's last trace row (taken as the process ends) must show the amplifier
// disabled at 0 V.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/Checks.h"
#include "tests/e2e/HalvikProcess.h"
#include "tests/e2e/StreamClient.h"

namespace halvik::e2e {
namespace {

class SafetyScenario : public TracedScenario {
protected:
    SafetyScenario() : TracedScenario("safety-trace") {}

    // The camera on, the motor enabled, the object balancing for a second.
    void Balance(HalvikProcess& halvik) {
        ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
        std::this_thread::sleep_for(500ms);
        halvik.Send("m");
        ASSERT_TRUE(halvik.WaitFor("motor is ON.")) << halvik.Output();
        std::this_thread::sleep_for(1s);
    }

    // The motor was driven until the end, and left safe by it.
    void ExpectDrivenThenSafe() {
        const auto trace = ReadTrace(tracePath);
        ASSERT_GE(trace.size(), 2u);
        EXPECT_EQ(trace[trace.size() - 2].enable, 1.0) << "the motor was not enabled when the run ended";
        ExpectMotorSafe(trace);
    }
};

// A host of the network that is not the vision computer: a connection from
// the second loopback address, 127.0.0.2.
class Outsider {
public:
    explicit Outsider(int port) {
        for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = inet_addr("127.0.0.2");
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = inet_addr("127.0.0.1");
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                fd_ = fd;
            } else {
                close(fd);
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    ~Outsider() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return fd_ >= 0; }
    void Send(const void* bytes, std::size_t n) { (void)!send(fd_, bytes, n, MSG_NOSIGNAL); }
    // True when the controller has closed the connection within `timeout`
    // without sending a byte.
    bool ClosedWithoutData(std::chrono::milliseconds timeout) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
        char byte;
        const ssize_t n = recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_ = -1;
};

// Only the named vision computer may drive the motor: a host that connects
// to the vision link first and sends a frame is refused before a byte of it
// is read, and the link goes on listening for the vision computer, which then
// switches the camera on with its own first frame.
TEST_F(SafetyScenario, OnlyTheNamedVisionComputerIsServed) {
    HalvikProcess halvik(Env({{"HALVIK_VISION_PEER", "127.0.0.1"}, {"HALVIK_RIG_VISION_AFTER_MS", "1500"}}));
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    Outsider outsider(3490);
    ASSERT_TRUE(outsider.Connected());
    const double frame[3] = {0.0, 80.0, 0.0};
    outsider.Send(frame, sizeof frame);
    ASSERT_TRUE(halvik.WaitFor("VisionNet: refused the connection from 127.0.0.2\n")) << halvik.Output();
    EXPECT_TRUE(outsider.ClosedWithoutData(5s));
    ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
    const std::string out = halvik.Output();
    const auto accepted = out.find("VisionNet accepted the connection from the vision system");
    EXPECT_EQ(out.find("camera is ON."), out.find("camera is ON.", accepted)) << out;
    EXPECT_EQ(out.find("accepted the connection"), out.rfind("accepted the connection")) << out;
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
}

// The stream narrowed to one host refuses the others the same way; the named
// one gets its records.
TEST_F(SafetyScenario, StreamNarrowedToOneHostRefusesTheOthers) {
    HalvikProcess halvik(Env({{"HALVIK_STREAM_PEERS", "127.0.0.1"}}));
    ASSERT_TRUE(halvik.WaitFor("Halvik =? [h]")) << halvik.Output();
    Outsider outsider(3100);
    ASSERT_TRUE(outsider.Connected());
    ASSERT_TRUE(halvik.WaitFor("MatlabNet: refused the connection from 127.0.0.2\n")) << halvik.Output();
    EXPECT_TRUE(outsider.ClosedWithoutData(5s));
    StreamConnection named(3100, 10s);
    ASSERT_TRUE(named.Open());
    Record r{};
    EXPECT_TRUE(named.ReadRecord(&r, 10s));
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
}

// A setting that names no address stops start-up before any board is
// touched.
TEST_F(SafetyScenario, InvalidPeerSettingStopsStartUp) {
    for (const char* name : {"HALVIK_VISION_PEER", "HALVIK_STREAM_PEERS"}) {
        HalvikProcess halvik(Env({{name, "vision-pc"}}));
        EXPECT_EQ(ExitCode(halvik.WaitExit()), 2) << halvik.Output();
        EXPECT_NE(halvik.Output().find(std::string("halvik: ") + name + "=\"vision-pc\" is not valid"),
                  std::string::npos)
            << halvik.Output();
    }
}

// A stream client that stops reading is dropped once its connection has
// taken nothing for a few seconds, with one line; the next client is served
// whole, fresh records of the running loop.
TEST_F(SafetyScenario, StalledStreamClientIsDroppedAndTheNextOneServed) {
    HalvikProcess halvik(Env());
    Balance(halvik);
    {
        StreamConnection stalled(3100, 10s, true);
        ASSERT_TRUE(stalled.Open());
        ASSERT_TRUE(halvik.WaitFor("MatlabNet: the client took no data for 3 s; its connection is closed.\n", 30s))
            << halvik.Output();
        StreamConnection next(3100, 10s);
        ASSERT_TRUE(next.Open());
        ASSERT_NO_FATAL_FAILURE(ExpectBalancedRecords(next, 100));
    }
    halvik.Send("q");
    EXPECT_EQ(ExitCode(halvik.WaitExit()), 0) << halvik.Output();
    ExpectMotorSafe(ReadTrace(tracePath));
}

// Every signal of a thread's own fault, abort() or a failed check: each ends
// the process as the signal does, after the handler has made the motor safe.
struct CrashSignal {
    const char* name;
    int signo;
};
constexpr CrashSignal kCrashSignals[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},
                                         {"SIGILL", SIGILL},   {"SIGABRT", SIGABRT}, {"SIGTRAP", SIGTRAP},
                                         {"SIGSYS", SIGSYS}};

// Sent from outside here: the kernel hands it to one of the program's
// threads.
class CrashWhileBalancing : public SafetyScenario, public ::testing::WithParamInterface<CrashSignal> {};

TEST_P(CrashWhileBalancing, EndsByTheSignalWithTheMotorSafe) {
    HalvikProcess halvik(Env());
    Balance(halvik);
    halvik.Signal(GetParam().signo);
    const int status = halvik.WaitExit();
    EXPECT_EQ(TermSignal(status), GetParam().signo) << "status " << status << "\n" << halvik.Output();
    ExpectDrivenThenSafe();
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashWhileBalancing, ::testing::ValuesIn(kCrashSignals),
                         [](const auto& info) { return std::string(info.param.name); });

// The system's id of the thread of `pid` that the system shows as `name`, or
// -1; `names` gets every thread's name.
pid_t ThreadNamed(pid_t pid, const std::string& name, std::set<std::string>* names) {
    pid_t found = -1;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        std::ifstream comm(task.path() / "comm");
        std::string shown;
        std::getline(comm, shown);
        names->insert(shown);
        if (shown == name) found = static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return found;
}

// A crash on one thread of its own, the thread that faulted: the handler runs
// there, whatever that thread held - the rig's bus in the middle of an
// access, the stall-free clock, the trace's file, a board lock of the
// facade. Each row is one thread as the system names it; the body of the
// loop spends most of its cycle on the bus, and is crashed most often. Each
// run takes the next crash signal, at a moment of its own within a few
// cycles.
struct CrashTarget {
    const char* thread;
    int runs;
};
constexpr CrashTarget kProgramThreads[] = {
    {"halvik", 2},         {"SampleLoop body", 10}, {"SampleLoop ctl", 3}, {"irq10 External", 2},
    {"MatlabNet Task", 2}, {"VisionNet Task", 2},   {"signals", 2},        {"rig trace", 3},
    {"rig vision", 2},     {"rig signals", 2},
};

class CrashOnThread : public SafetyScenario, public ::testing::WithParamInterface<CrashTarget> {};

TEST_P(CrashOnThread, EndsByTheSignalWithinTwoSecondsWithTheMotorSafe) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment(0, 20000);  // us
    const int first = std::uniform_int_distribution<int>(0, std::size(kCrashSignals) - 1)(random);
    int endedBeforeTheCrash = 0;
    for (int run = 0; run < GetParam().runs && !HasFailure(); ++run) {
        const CrashSignal crash = kCrashSignals[(first + run) % std::size(kCrashSignals)];
        // On the machine's clock, each of the loop's accesses holds the bus
        // for its microsecond, and reads the clock under its lock.
        HalvikProcess halvik(Env({{"HALVIK_RIG_CLOCK", "stall-free"}}));
        ASSERT_TRUE(halvik.WaitFor("camera is ON.", 20s)) << halvik.Output();
        std::this_thread::sleep_for(500ms);
        halvik.Send("m");
        ASSERT_TRUE(halvik.WaitFor("motor is ON.")) << halvik.Output();
        std::this_thread::sleep_for(300ms);
        ASSERT_NE(halvik.Output().find("motor is ON."), std::string::npos);
        // The threads as /proc shows them, looked at again for a second
        // before the one named counts as missing; the names go with a failure.
        std::set<std::string> names;
        pid_t tid = -1;
        for (int look = 0; look < 20 && tid <= 0; ++look) {
            if (look > 0) std::this_thread::sleep_for(50ms);
            names.clear();
            tid = ThreadNamed(halvik.Pid(), GetParam().thread, &names);
        }
        std::string seen;
        for (const std::string& name : names) seen += " \"" + name + "\"";
        ASSERT_GT(tid, 0) << "no thread " << GetParam().thread << "; threads:" << seen;
        for (const std::string& name : names) {
            EXPECT_TRUE(std::any_of(std::begin(kProgramThreads), std::end(kProgramThreads),
                                    [&](const CrashTarget& t) { return name == t.thread; }))
                << "thread " << name << " is in no row";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        // A run whose loop has ended on its own (a cut-out while it catches
        // the object just released, which a loaded machine brings about now
        // and then) tests nothing of the crash: the ended process's main
        // thread is still listed and takes the signal, and the status is
        // the cut-out's 0. Such a run is said and made again, twice at most.
        if (halvik.WaitExit(0ms) != -1 || halvik.Output().find("Error:") != std::string::npos) {
            std::printf("run %d ended before its crash:\n%s\n", run, halvik.Output().c_str());
            ASSERT_LT(++endedBeforeTheCrash, 3) << "runs ended before their crash";
            --run;
            continue;
        }
        ASSERT_EQ(syscall(SYS_tgkill, halvik.Pid(), tid, crash.signo), 0);
        const int status = halvik.WaitExit(2s);
        EXPECT_EQ(TermSignal(status), crash.signo)
            << crash.name << " on " << GetParam().thread << ", run " << run << ": status " << status << "\n"
            << halvik.Output();
        ExpectDrivenThenSafe();
        if (HasFailure()) std::printf("%s\n", halvik.Output().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashOnThread, ::testing::ValuesIn(kProgramThreads), [](const auto& info) {
    std::string name = info.param.thread;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

// A real-time signal from outside ends the program through the shutdown of
// SIGTERM, with the signal's status.
TEST_F(SafetyScenario, RealTimeSignalEndsThroughTheShutdown) {
    HalvikProcess halvik(Env());
    Balance(halvik);
    const int signo = SIGRTMIN + 3;
    halvik.Signal(signo);
    const int status = halvik.WaitExit();
    EXPECT_EQ(ExitCode(status), 128 + signo) << "status " << status << "\n" << halvik.Output();
    // The shutdown drops the enable line while the loop still runs its last
    // cycles: the motor was driven at some row, and is safe at the last.
    const auto trace = ReadTrace(tracePath);
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const TraceRow& r) { return r.enable == 1.0; }));
    ExpectMotorSafe(trace);
}

}  // namespace
}  // namespace halvik::e2e
