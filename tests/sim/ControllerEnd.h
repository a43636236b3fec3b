// The controller's end of the vision link for the rig's tests: a listening
// socket on an ephemeral loopback port, and the helpers that read frames.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace sim::test {

class ControllerEnd {
public:
    ControllerEnd() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 2);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ControllerEnd() {
        CloseClient();
        ::close(listener_);
    }
    ControllerEnd(const ControllerEnd&) = delete;
    ControllerEnd& operator=(const ControllerEnd&) = delete;

    std::uint16_t Port() const { return port_; }

    // Waits up to `ms` for a connection; true when one was accepted.
    bool Accept(int ms) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        CloseClient();
        client_ = ::accept(listener_, nullptr, nullptr);
        return client_ >= 0;
    }
    void CloseClient() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }
    // The bytes waiting now: their count, 0 at the end of the connection,
    // -1 when none are there.
    int Receive(std::uint8_t* buffer, int size) {
        const ssize_t n = ::recv(client_, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
        return static_cast<int>(n);
    }
    // The bytes waiting now, without waiting for more (0 when none).
    int Pending(std::uint8_t* buffer, int size) {
        const int n = Receive(buffer, size);
        return n < 0 ? 0 : n;
    }

private:
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

// The little-endian double at `bytes`.
inline double DoubleAt(const std::uint8_t* bytes) {
    std::uint64_t bits = 0;
    for (int k = 7; k >= 0; --k) bits = (bits << 8) | bytes[k];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace sim::test
