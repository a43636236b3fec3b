/*
 * Test-side TCP helpers for the stream on loopback. StreamClient connects and reads on its own
 * thread, adding each completed record to a list guarded by a mutex. StreamConnection connects and
 * reads single records on the caller's thread, each read within a deadline. PortSquatter binds and
 * listens so that a port is already taken. Records travel as raw bytes of sizeof(Record) and are
 * copied into the array with memcpy.
 */
#include "tests/e2e/StreamClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace halvik::e2e {

// The thread starts in the initializer; because thread_ is declared last in the class, every other
// member is constructed before Run begins.
StreamClient::StreamClient(int port) : thread_([this, port] { Run(port); }) {}

StreamClient::~StreamClient() {
    // Both of Run's loops recheck stop_ at least every 50 ms, so join returns soon after.
    stop_ = true;
    thread_.join();
}

std::vector<Record> StreamClient::Records() {
    std::lock_guard lock(mutex_);
    return records_;
}

void StreamClient::Run(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    while (!stop_) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        close(fd);
        fd = -1;
        usleep(50000);
    }
    // If stopped before any connection, fd is -1 and connected_ stays false.
    if (fd < 0) return;
    connected_ = true;
    unsigned char bytes[sizeof(Record)];
    std::size_t have = 0;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        // On a time-out or a poll error, go back and recheck stop_.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd, bytes + have, sizeof bytes - have);
        // End of stream or a read error ends reading.
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        // A record can arrive split over several reads, and have counts its bytes; reads of 20 and
        // 12 bytes complete one 32-byte record.
        if (have == sizeof bytes) {
            Record record;  // four little-endian doubles, as x86-64 keeps them
            std::memcpy(record.data(), bytes, sizeof bytes);
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            have = 0;
        }
    }
    close(fd);
}

StreamConnection::StreamConnection(int port, std::chrono::milliseconds timeout, bool small) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (small) {
            // These are set before connect so that the handshake uses them.
            const int receiveBuffer = 2048, segment = 88;
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
        close(fd_);
        fd_ = -1;
        // The deadline is checked only after a failed attempt, so even a zero timeout tries once;
        // on expiry fd_ stays -1.
        if (std::chrono::steady_clock::now() > deadline) return;
        usleep(20000);
    }
}

StreamConnection::~StreamConnection() {
    if (fd_ >= 0) close(fd_);
}

int StreamConnection::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool StreamConnection::ReadRecord(Record* record, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char bytes[sizeof(Record)];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        // The time left is recomputed on each pass, so partial reads share one budget.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = read(fd_, bytes + have, sizeof bytes - have);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    std::memcpy(record->data(), bytes, sizeof bytes);
    return true;
}

PortSquatter::PortSquatter(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets bind succeed while old connections on the port linger in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // On failure fd_ is -1, so Holding() is false and the destructor closes nothing.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

PortSquatter::~PortSquatter() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace halvik::e2e
