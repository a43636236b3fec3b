/*
 * Provides the network tests with loopback TCP clients, a wait for a free port, the process's
 * stream and vision links, and a thread that cycles like the control loop. LoopbackClient holds
 * one socket descriptor: Connect replaces it on every attempt, Close resets it to -1, and
 * ReadExactly, SendAll and Available use whichever socket is current. StreamLink and VisionLink
 * build their link on the first call, after waiting for its fixed port, and abort the process if
 * Init does not return 1. StandInLoop starts its thread in the constructor, and the thread runs
 * until Stop sets the flag and joins it.
 */
#include "tests/net/NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "net/MatlabNet.h"
#include "net/VisionNet.h"

namespace halvik::test {

namespace {

// Both the loopback address and the port are stored in network byte order, as bind and connect
// expect.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

// Another developer's test run on this machine may hold a link's port for a
// while; the links' own Init would then fail.
bool WaitForFreePort(int port) {
    return WaitUntil(
        [port] {
            // Each probe binds a fresh socket and closes it at once, so the probe itself never
            // holds the port when the link's Init binds it.
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            // SO_REUSEADDR keeps connections lingering in TIME_WAIT from counting as a holder,
            // just as they would not for a listener that sets the same option.
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in address = Loopback(port);
            // Probing every interface rather than loopback alone finds a holder bound to any
            // address.
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(s);
            return free;
        },
        60s);
}

LoopbackClient::LoopbackClient(int receiveBuffer) : receiveBuffer_(receiveBuffer) {}

LoopbackClient::~LoopbackClient() { Close(); }

bool LoopbackClient::Connect(int port, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            // Each attempt starts from a new socket, because a socket whose connect has failed is
            // not used again.
            Close();
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            // The buffer is shrunk before connect, so the smaller size applies to the connection
            // from its start.
            if (receiveBuffer_ > 0) {
                setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
            }
            const sockaddr_in address = Loopback(port);
            return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        },
        timeout);
}

bool LoopbackClient::ReadExactly(void* bytes, std::size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<unsigned char*>(bytes);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
        // The time left is recomputed on every pass, so a single deadline covers all the partial
        // reads; a poll that times out or is interrupted loops back and ends here with false.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = recv(fd_, p, n, 0);
        // A return of 0 (the peer closed) or -1 ends the read with false, and the bytes already
        // read stay in the buffer.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool LoopbackClient::SendAll(const void* bytes, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (n > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

int LoopbackClient::Available() const {
    int n = 0;
    // If the ioctl fails, n stays 0, so a closed client reports nothing available.
    ioctl(fd_, FIONREAD, &n);
    return n;
}

void LoopbackClient::Close() {
    // Because of this guard, the destructor's Close after an explicit Close does nothing.
    if (fd_ != -1) {
        close(fd_);
        fd_ = -1;
    }
}

double streamSignals[4] = {};
double visionSignals[3] = {};
std::atomic<int> visionCamera{0};

MatlabNet& StreamLink() {
    // The lambda runs once, on the first call (function-local statics are initialised once even
    // across threads), and the link is never deleted, so it holds its port until the process ends.
    static MatlabNet* link = [] {
        if (!WaitForFreePort(MatlabNet::kPort)) std::abort();
        auto* l = new MatlabNet();
        for (int i = 0; i < 4; ++i) l->AddSignal(i, &streamSignals[i]);
        if (l->Init(800.0, 14) != 1) std::abort();
        return l;
    }();
    return *link;
}

MatlabNet& OwnStreamLink(int stalledClientMs) {
    // Each call allocates a new link that is never freed, so its task can keep running after the
    // test that asked for it.
    auto* link = new MatlabNet(0, stalledClientMs);
    for (int i = 0; i < 4; ++i) link->AddSignal(i, &streamSignals[i]);
    if (link->Init(800.0, 14) != 1) std::abort();
    return *link;
}

VisionNet& VisionLink() {
    static VisionNet* link = [] {
        if (!WaitForFreePort(VisionNet::kPort)) std::abort();
        auto* l = new VisionNet();
        for (int i = 0; i < 3; ++i) l->AddSignal(i, &visionSignals[i]);
        l->BindCamera(&visionCamera);
        if (l->Init(800.0, 14) != 1) std::abort();
        return l;
    }();
    return *link;
}

StandInLoop::StandInLoop(std::function<void()> cycle, std::chrono::microseconds period)
    : thread_([this, cycle = std::move(cycle), period] {
          // Deadlines advance from the start time, not from when a cycle ends, so the time cycle()
          // takes does not add drift; a cycle that overruns makes sleep_until return at once, and
          // later cycles run back to back until they catch up.
          auto next = std::chrono::steady_clock::now();
          while (!stop_.load()) {
              cycle();
              cycles_.fetch_add(1);
              next += period;
              std::this_thread::sleep_until(next);
          }
      }) {}

StandInLoop::~StandInLoop() { Stop(); }

void StandInLoop::Stop() {
    // Stop may run twice (once directly, once from the destructor); joinable guards against a
    // second join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace halvik::test
