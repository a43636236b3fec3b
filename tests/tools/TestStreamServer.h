// A stand-in for the controller's end of the signal stream, for the recorder's
// tests: listens on a free loopback port, takes one client and sends it the
// records a test gives, little-endian as the controller does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/scope/StreamDecoder.h"

namespace halvik::test {

using namespace std::chrono_literals;

// The stream's bytes for a run of records.
std::vector<unsigned char> StreamBytes(const std::vector<scope::Record>& records);

class TestStreamServer {
public:
    // `address` "127.0.0.1" or "::1".
    explicit TestStreamServer(const std::string& address = "127.0.0.1");
    ~TestStreamServer();
    TestStreamServer(const TestStreamServer&) = delete;
    TestStreamServer& operator=(const TestStreamServer&) = delete;

    int Port() const { return port_; }
    // Waits for the client; false when none came within `timeout`.
    bool Accept(std::chrono::milliseconds timeout = 30s);
    bool Send(const std::vector<scope::Record>& records);
    // Ends the stream, as the controller does when it quits.
    void CloseClient();

private:
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};

}  // namespace halvik::test
