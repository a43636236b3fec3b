// Test support for the network links: loopback clients, the process's one
// stream link and one vision link, and a stand-in for the control loop's
// thread. WaitUntil and StdoutCapture come from the tests' common helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "tests/support/TestHelpers.h"

class MatlabNet;
class VisionNet;

namespace halvik::test {

using namespace std::chrono_literals;

// A TCP client on 127.0.0.1. Not copyable; closes its socket when destroyed.
class LoopbackClient {
public:
    // `receiveBuffer` > 0 shrinks the socket's receive buffer before the
    // connection is made (so that a client that stops reading fills the
    // connection with little data).
    explicit LoopbackClient(int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Connects to `port`, trying again until `timeout` has passed. A connect
    // succeeds once the server's kernel has queued it, served or not.
    bool Connect(int port, std::chrono::milliseconds timeout = 10s);
    // Reads exactly `n` bytes; false when the connection ends or `timeout`
    // passes first.
    bool ReadExactly(void* bytes, std::size_t n, std::chrono::milliseconds timeout = 10s);
    bool SendAll(const void* bytes, std::size_t n);
    // Bytes received and not yet read.
    int Available() const;
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int receiveBuffer_;
};

// Waits until a listener could bind `port` (another test program may hold it
// for a while).
bool WaitForFreePort(int port);

// The process's one stream link, bound to `streamSignals` and initialised at
// 800 Hz and priority 14 the first time it is asked for. Like the program's,
// it lives until the process ends and holds port 3100 all that time.
extern double streamSignals[4];
MatlabNet& StreamLink();

// A stream link of its own, on a port the kernel chooses (ListeningPort),
// bound to `streamSignals`, dropping a client whose connection takes nothing
// for `stalledClientMs`, and initialised at 800 Hz and priority 14. Its task
// runs until the process ends, and so does the link.
MatlabNet& OwnStreamLink(int stalledClientMs);

// The process's one vision link, bound to `visionSignals` and to the camera
// flag `visionCamera`, and initialised at 800 Hz and priority 14.
extern double visionSignals[3];
extern std::atomic<int> visionCamera;
VisionNet& VisionLink();

// Calls `cycle` from a thread of its own every `period` until destroyed, the
// way the control loop calls the links.
class StandInLoop {
public:
    StandInLoop(std::function<void()> cycle, std::chrono::microseconds period);
    ~StandInLoop();
    StandInLoop(const StandInLoop&) = delete;
    StandInLoop& operator=(const StandInLoop&) = delete;

    // Cycles completed so far.
    long Cycles() const { return cycles_.load(); }
    // Ends the thread after its current cycle and waits for it.
    void Stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> cycles_{0};
    std::thread thread_;
};

}  // namespace halvik::test
