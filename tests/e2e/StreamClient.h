// A client of the signal stream on port 3100 that keeps every record it reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace halvik::e2e {

// aCmd, genMomentum, pos, phi
using Record = std::array<double, 4>;

class StreamClient {
public:
    // Connects to 127.0.0.1:port, retrying until the controller listens, and
    // reads records on a thread of its own until destroyed.
    explicit StreamClient(int port = 3100);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    std::vector<Record> Records();
    bool Connected() const { return connected_.load(); }

private:
    void Run(int port);

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::vector<Record> records_;
    std::thread thread_;
};

// One connection to the stream, opened and read by hand: a client that reads
// one record and leaves, or one that stops reading. Retries until the
// controller listens; Open() is false after `timeout` without a connection.
// `small`: a receive buffer of 2 KiB and segments of 536 bytes, set before
// connecting. Over loopback a segment may otherwise be 64 KiB, and the
// controller's send buffer grows with the segment to megabytes: minutes of
// records before a client that stops reading makes the controller's send wait.
class StreamConnection {
public:
    StreamConnection(int port, std::chrono::milliseconds timeout, bool small = false);
    ~StreamConnection();  // closes the connection
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    bool Open() const { return fd_ >= 0; }
    // The connection's port on this side, 0 when not open.
    int LocalPort() const;
    // Reads one whole record within `timeout`; false on time-out or end.
    bool ReadRecord(Record* record, std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

// Binds a TCP port on all local addresses and listens, as another program
// would; the port stays taken for the object's life.
class PortSquatter {
public:
    explicit PortSquatter(int port);
    ~PortSquatter();
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;
    bool Holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace halvik::e2e
