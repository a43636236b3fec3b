/*
 * Encodes records as little-endian bytes and serves them to one TCP client on a loopback port
 * picked by the system. The constructor binds, listens and reads back the port. A test connects to
 * Port(), calls Accept to take the connection, then Send as often as it needs, and CloseClient to
 * end the stream. The destructor closes whatever is still open.
 */
#include "tests/tools/TestStreamServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <stdexcept>

namespace halvik::test {

// Each double becomes its 8-byte bit pattern, lowest byte first, whatever the host's byte order:
// 1.0 (bits 0x3FF0000000000000) gives 00 00 00 00 00 00 F0 3F.
std::vector<unsigned char> StreamBytes(const std::vector<scope::Record>& records) {
    std::vector<unsigned char> bytes;
    bytes.reserve(records.size() * scope::kRecordBytes);
    for (const scope::Record& r : records) {
        for (double v : r) {
            const auto bits = std::bit_cast<std::uint64_t>(v);
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
        }
    }
    return bytes;
}

TestStreamServer::TestStreamServer(const std::string& address) {
    sockaddr_storage where{};
    socklen_t length = 0;
    // A colon in the text picks IPv6, as in "::1"; anything else is read as IPv4.
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&where);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&where);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    listener_ = socket(where.ss_family, SOCK_STREAM, 0);
    // The port in `where` is left zero, so bind takes a free one; getsockname then rewrites
    // `where` and `length` so the chosen port can be read.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        listen(listener_, 2) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        throw std::runtime_error("test stream server: cannot listen on " + address);
    }
    port_ = ntohs(where.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
}

TestStreamServer::~TestStreamServer() {
    CloseClient();
    if (listener_ >= 0) close(listener_);
}

bool TestStreamServer::Accept(std::chrono::milliseconds timeout) {
    pollfd ready{listener_, POLLIN, 0};
    // poll returns 1 only when a connection is waiting; 0 (timeout) and -1 (error) both give false
    // without calling accept.
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    client_ = accept(listener_, nullptr, nullptr);
    return client_ >= 0;
}

bool TestStreamServer::Send(const std::vector<scope::Record>& records) {
    const std::vector<unsigned char> bytes = StreamBytes(records);
    for (std::size_t at = 0; at < bytes.size();) {
        // send may write less than asked, so the loop resumes at `at`. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE.
        const ssize_t n = send(client_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void TestStreamServer::CloseClient() {
    if (client_ >= 0) close(client_);
    // Reset to -1 so that the destructor's own CloseClient does not close the descriptor a second
    // time.
    client_ = -1;
}

}  // namespace halvik::test
