// A client of the signal stream on port 3100 that keeps every record it reads.
#pragma once

#include <array>
#include <atomic>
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
