// halvik-scope as its tests run it: a child process recording from a
// stand-in stream server, the records such a server sends, and a loopback
// client of its live page.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestHelpers.h"
#include "tests/tools/TestStreamServer.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/StreamDecoder.h"

extern char** environ;

namespace halvik::test {

using scope::Record;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The records a test server sends: record k holds k, -k / 2, k / 1000 and
// k + 0.25, so that each row tells which record it is.
inline std::vector<Record> Numbered(int count) {
    std::vector<Record> records;
    for (int k = 0; k < count; ++k) {
        const double v = k;
        records.push_back({v, -v / 2, v / 1000, v + 0.25});
    }
    return records;
}

// Checks that a CSV holds the header and then exactly the first `rows` of
// Numbered, each a whole line.
inline void ExpectNumberedCsv(const std::string& text, int rows) {
    std::istringstream csv(text);
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, scope::kCsvHeader);
    const std::vector<Record> expected = Numbered(rows);
    int row = 0;
    for (; std::getline(csv, line) && row < rows; ++row) {
        ASSERT_EQ(line, scope::CsvRow(static_cast<std::uint64_t>(row), expected[row]));
    }
    EXPECT_EQ(row, rows);
}

// halvik-scope as a child process, its standard output and error in files.
class ScopeProcess {
public:
    explicit ScopeProcess(std::vector<std::string> args) {
        char dir[] = "/tmp/halvik-scope-test-XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        args.insert(args.begin(), HALVIK_SCOPE_PATH);
        for (const char* flag : {"--csv", "--svg"}) {
            if (std::find(args.begin(), args.end(), flag) == args.end()) args.push_back(flag), args.push_back(Path(flag + 2));
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, HALVIK_SCOPE_PATH, &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start halvik-scope");
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ScopeProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const char* f : {"csv", "svg", "out", "err"}) std::remove(Path(f).c_str());
        rmdir(dir_.c_str());
    }
    ScopeProcess(const ScopeProcess&) = delete;
    ScopeProcess& operator=(const ScopeProcess&) = delete;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Read(const std::string& name) const { return ReadFile(Path(name)); }

    // The exit status, or -1 when it has not ended within `timeout` (then it
    // is killed).
    int Wait(std::chrono::milliseconds timeout = 30s) {
        int status = 0;
        const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return pid_; }
    void Signal(int signo) { kill(pid_, signo); }
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// A loopback HTTP client that sends one GET, or the bytes it is given, and
// collects what comes back.
class HttpGet {
public:
    struct Raw {
        std::string bytes;
    };
    HttpGet(int port, const std::string& path)
        : HttpGet(port, Raw{"GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"}) {}
    HttpGet(int port, const Raw& raw) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string& request = raw.bytes;
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~HttpGet() { close(fd_); }
    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;
    // Reads until `done` holds of what came, or `timeout` passes.
    bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 30s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (connected_ && !done(text_) && std::chrono::steady_clock::now() < end) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1) continue;
            char buffer[65536];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        return done(text_);
    }
    const std::string& Text() const { return text_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string text_;
};

// The port of the live page `scope` serves, from the line it prints once it
// serves it; 0 when no such line came.
inline int LivePagePort(ScopeProcess& scope) {
    int port = 0;
    WaitUntil([&] {
        return std::sscanf(scope.Read("out").c_str(), "halvik-scope: live page at http://127.0.0.1:%d/", &port) == 1;
    }, 30s);
    return port;
}

}  // namespace halvik::test
