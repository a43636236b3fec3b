// The recorder's live page: how a request's bytes are read and routed, how
// an answer is written to a client that reads slowly, and the halvik-scope
// program serving browsers and whatever else connects to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestHelpers.h"
#include "tests/tools/ScopeProcess.h"
#include "tests/tools/TestStreamServer.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/HttpRequest.h"
#include "tools/scope/SendBefore.h"

namespace halvik::test {
namespace {

using scope::Reply;

// Each request as its bytes come: nothing is decided before `at` bytes (the
// end of the line that decides it), and from there on the answer is the same
// whatever else follows.
TEST(ScopeRequest, EachRequestIsAnsweredOnceTheLineThatDecidesItHasCome) {
    struct Case {
        std::string bytes;
        std::size_t at;  // 0: all of `bytes`
        Reply reply;
        const char* file;  // kPageFile: the file's name
    };
    const std::string tooLong = "GET / HTTP/1.1\r\nCookie: " + std::string(scope::kHeadBytes, 'c');
    const Case cases[] = {
        // Ended the recorder: a target with no path at all.
        {"GET ? HTTP/1.1\r\nHost: lab-pc\r\n\r\n", 16, Reply::kBadRequest, nullptr},
        {"GET  HTTP/1.1\r\nHost: lab-pc\r\n\r\n", 15, Reply::kBadRequest, nullptr},
        // Bare LFs, as a script or a hand-typed request sends them.
        {"GET / HTTP/1.1\nHost: lab-pc\n\n", 0, Reply::kPageFile, "index.html"},
        {"GET /scope.css?v=2 HTTP/1.0\r\nHost: lab-pc\n\r\n", 0, Reply::kPageFile, "scope.css"},
        {"GET /\n", 0, Reply::kBadRequest, nullptr},  // no version: no headers follow
        {"\r\n\nGET /events HTTP/1.1\r\n\r\n", 0, Reply::kEvents, nullptr},
        {"GET /events?since=0 HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", 0, Reply::kEvents, nullptr},
        {"GET http://lab-pc:8080/scope.js HTTP/1.1\r\n\r\n", 0, Reply::kPageFile, "scope.js"},
        {"GET HTTP://lab-pc:8080?x HTTP/1.1\r\n\r\n", 0, Reply::kPageFile, "index.html"},
        // What the page does not have, or no request it takes: at the end of
        // the request line, headers or not.
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 17, Reply::kNotAllowed, nullptr},
        {"GET /nothing-here.js HTTP/1.1\r\n", 0, Reply::kNotFound, nullptr},
        {"GET /../index.html HTTP/1.1\r\n", 0, Reply::kNotFound, nullptr},
        {"GET /index.html%00 HTTP/1.1\r\n", 0, Reply::kNotFound, nullptr},
        {"GET * HTTP/1.1\r\n", 0, Reply::kBadRequest, nullptr},
        {"GET lab-pc:8080 HTTP/1.1\r\n", 0, Reply::kBadRequest, nullptr},
        {"GET / HTTP/2.0\r\n", 0, Reply::kBadRequest, nullptr},
        {"GET  / HTTP/1.1\r\n", 0, Reply::kBadRequest, nullptr},
        {"GET\t/ HTTP/1.1\r\n", 0, Reply::kBadRequest, nullptr},
        {"GET /\xff HTTP/1.1\r\n", 0, Reply::kBadRequest, nullptr},
        {"G\rET / HTTP/1.1\r\n", 0, Reply::kBadRequest, nullptr},
        // A header line that other software would split otherwise.
        {"GET / HTTP/1.1\r\nHost: lab-pc\rX-Evil: 1\r\n\r\n", 40, Reply::kBadRequest, nullptr},
        {"GET / HTTP/1.1\r\n folded\r\n\r\n", 25, Reply::kBadRequest, nullptr},
        {"GET / HTTP/1.1\r\n: no name\r\n\r\n", 27, Reply::kBadRequest, nullptr},
        // No end within the head's bound.
        {tooLong, scope::kHeadBytes, Reply::kHeadTooLarge, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 80));
        const std::size_t at = c.at == 0 ? c.bytes.size() : c.at;
        ASSERT_LE(at, c.bytes.size());
        // Every shorter prefix where the long case would take too long.
        const std::size_t from = at > 200 ? at - 200 : 0;
        for (std::size_t n = from; n < at; ++n) {
            ASSERT_EQ(scope::RouteRequest(std::string_view(c.bytes).substr(0, n)).reply, Reply::kWaitForMore)
                << "decided after " << n << " bytes";
        }
        for (std::size_t n = at; n <= c.bytes.size(); n += std::max<std::size_t>(1, (c.bytes.size() - at) / 50)) {
            const scope::Route route = scope::RouteRequest(std::string_view(c.bytes).substr(0, n));
            ASSERT_EQ(route.reply, c.reply) << "after " << n << " bytes";
            if (c.file == nullptr) {
                EXPECT_EQ(route.file, nullptr);
            } else {
                ASSERT_NE(route.file, nullptr);
                EXPECT_STREQ(route.file->name, c.file);
            }
        }
    }
}

// A socket pair whose sending end is non-blocking with a small buffer, as a
// connection to a browser that reads slowly is once its buffers are full,
// and a reader on the other end that takes `chunk` bytes every `pause`.
class SlowReader {
public:
    SlowReader(std::size_t chunk, std::chrono::milliseconds pause) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) throw std::runtime_error("socketpair");
        const int small = 4096;
        setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(ends_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
        reader_ = std::thread([this, chunk, pause] {
            std::vector<char> buffer(chunk);
            for (;;) {
                const ssize_t n = recv(ends_[1], buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                received_.append(buffer.data(), static_cast<std::size_t>(n));
                taken_ += static_cast<std::size_t>(n);
                std::unique_lock lock(mutex_);
                if (gone_changed_.wait_for(lock, pause, [this] { return gone_; })) return;
            }
        });
    }
    ~SlowReader() {
        Hangup();
        reader_.join();
        for (int fd : {ends_[0], ends_[1], wake_[0], wake_[1]}) close(fd);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    int Fd() const { return ends_[0]; }
    int Wake() const { return wake_[0]; }
    void Stop() { (void)!write(wake_[1], "x", 1); }
    // Ends a send that is still waiting: the reader goes.
    void Hangup() {
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
        }
        gone_changed_.notify_all();
        shutdown(ends_[1], SHUT_RDWR);
    }
    std::size_t Taken() const { return taken_; }
    // What the reader received, once the sending end is closed.
    std::string Received() {
        shutdown(ends_[0], SHUT_WR);
        reader_.join();
        reader_ = std::thread([] {});
        return received_;
    }

private:
    int ends_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::string received_;
    std::atomic<std::size_t> taken_{0};
    std::mutex mutex_;
    std::condition_variable gone_changed_;
    bool gone_ = false;
};

// A reader that takes a little at a time keeps every single send going; it
// is the whole answer that must have gone by the deadline. A byte on the
// wake pipe (the server stops) ends the wait at once; a reader that keeps up
// gets every byte in order.
TEST(ScopeSend, TheWholeAnswerMustHaveGoneByItsDeadlineHoweverSlowlyItIsTaken) {
    using Clock = std::chrono::steady_clock;
    const std::string answer(8 << 20, 'a');  // 8 MiB: at 25 KB/s, more than five minutes
    {
        SlowReader slow(512, 20ms);
        auto sent = std::async(std::launch::async, [&] {
            return scope::SendBefore(slow.Fd(), slow.Wake(), answer.data(), answer.size(), Clock::now() + 1s);
        });
        const bool ended = sent.wait_for(30s) == std::future_status::ready;
        if (!ended) slow.Hangup();
        EXPECT_TRUE(ended) << "still sending after 30 s to a reader that has taken " << slow.Taken() << " bytes";
        EXPECT_FALSE(sent.get());
        EXPECT_GT(slow.Taken(), 0u);
        EXPECT_LT(slow.Taken(), answer.size());
    }
    {
        SlowReader none(1, 1h);  // takes one byte, then nothing
        auto sent = std::async(std::launch::async, [&] {
            return scope::SendBefore(none.Fd(), none.Wake(), answer.data(), answer.size(), Clock::now() + 1h);
        });
        none.Stop();
        const bool ended = sent.wait_for(30s) == std::future_status::ready;
        if (!ended) none.Hangup();
        EXPECT_TRUE(ended) << "the stop did not end the wait";
        EXPECT_FALSE(sent.get());
    }
    {
        std::string numbered;
        for (int k = 0; numbered.size() < (1 << 20); ++k) numbered += std::to_string(k) + ",";
        SlowReader keeping(65536, 0ms);
        EXPECT_TRUE(scope::SendBefore(keeping.Fd(), keeping.Wake(), numbered.data(), numbered.size(), Clock::now() + 60s));
        EXPECT_EQ(keeping.Received(), numbered);
    }
}

TEST(ScopeProgram, ServesThePageAndEveryRecordToEachViewer) {
    TestStreamServer server;
    ScopeProcess scope({"--serve", "0", "--port", std::to_string(server.Port())});
    const int port = LivePagePort(scope);
    ASSERT_GT(port, 0) << scope.Read("out") << scope.Read("err");

    HttpGet page(port, "/");
    EXPECT_TRUE(page.ReadUntil([](const std::string& t) { return t.find("</html>") != std::string::npos; }));
    EXPECT_EQ(page.Text().rfind("HTTP/1.1 200", 0), 0u) << page.Text().substr(0, 200);
    EXPECT_NE(page.Text().find("<script src=\"uPlot.iife.min.js\">"), std::string::npos);
    // Its icon is in the page: a browser asks for no /favicon.ico, which
    // the recorder does not have.
    EXPECT_NE(page.Text().find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
    HttpGet missing(port, "/nothing-here.js");
    EXPECT_TRUE(missing.ReadUntil([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(missing.Text().rfind("HTTP/1.1 404", 0), 0u);

    // Two viewers, one before the stream and one after its first records:
    // both see every record (the late one from the history).
    HttpGet first(port, "/events");
    EXPECT_TRUE(first.ReadUntil([](const std::string& t) { return t.find("event: status") != std::string::npos; }));
    ASSERT_TRUE(server.Accept());
    const std::vector<Record> records = Numbered(200);
    ASSERT_TRUE(server.Send({records.begin(), records.begin() + 100}));
    auto holdsRow = [&](int k) {
        std::string row = "[";
        for (int s = 0; s < 4; ++s) row += (s ? "," : "") + scope::FormatDouble(records[k][s]);
        return [row](const std::string& t) { return t.find(row + "]") != std::string::npos; };
    };
    ASSERT_TRUE(first.ReadUntil(holdsRow(99)));
    HttpGet second(port, "/events");
    ASSERT_TRUE(second.ReadUntil(holdsRow(99)));  // it has joined: the rest reaches it live
    ASSERT_TRUE(server.Send({records.begin() + 100, records.end()}));
    for (HttpGet* viewer : {&first, &second}) {
        ASSERT_TRUE(viewer->ReadUntil(holdsRow(199)));
        for (int k = 0; k < 200; ++k) ASSERT_TRUE(holdsRow(k)(viewer->Text())) << "record " << k;
        EXPECT_TRUE(viewer->ReadUntil([](const std::string& t) { return t.find("\"state\":\"receiving\"") != std::string::npos; }));
    }
    server.CloseClient();
    EXPECT_TRUE(second.ReadUntil([](const std::string& t) { return t.find("\"state\":\"ended\",\"records\":200") != std::string::npos; }));
    // The page stays up after the stream's end, until Ctrl-C or SIGTERM.
    EXPECT_TRUE(WaitUntil([&] { return scope.Read("out").find("stays up until Ctrl-C") != std::string::npos; }, 30s));
    scope.Signal(SIGTERM);
    EXPECT_EQ(scope.Wait(), 0) << scope.Read("err");
    ExpectNumberedCsv(scope.Read("csv"), 200);
}

// A second recorder asked to serve the page on the port the first serves is
// refused, as any server is when its address is in use, and the first one
// goes on serving.
TEST(ScopeProgram, ASecondRecorderOnTheSamePagePortIsRefused) {
    TestStreamServer server;
    ScopeProcess first({"--serve", "0", "--port", std::to_string(server.Port())});
    const int port = LivePagePort(first);
    ASSERT_GT(port, 0) << first.Read("out") << first.Read("err");
    ScopeProcess second({"--serve", std::to_string(port), "--port", std::to_string(server.Port())});
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_EQ(second.Read("err"), "halvik-scope: cannot serve the live page on 127.0.0.1:" + std::to_string(port) +
                                      ": Address already in use\n");
    EXPECT_EQ(second.Read("out"), "");
    for (int i = 0; i < 4; ++i) {  // were the port shared, the kernel would spread these over both
        HttpGet page(port, "/");
        EXPECT_TRUE(page.ReadUntil([](const std::string& t) { return t.find("</html>") != std::string::npos; }));
    }
}

// Clients that send their request a byte at a time, a byte every 3 s - as
// any host may where the page is served on the network: the page and its
// event stream are served beside them, and each of them is closed once its
// request has taken too long to arrive, though no gap between its bytes was
// long.
TEST(ScopeProgram, ClientsThatSendTheirRequestSlowlyHoldUpNothingAndAreClosed) {
    TestStreamServer server;
    ScopeProcess scope({"--serve", "0", "--port", std::to_string(server.Port())});
    const int port = LivePagePort(scope);
    ASSERT_GT(port, 0) << scope.Read("out") << scope.Read("err");

    constexpr int kSlow = 16;  // more than any pool of threads the page might have
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\n\r\n";
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        for (std::size_t at = 0; at < request.size() && !done; ++at) {
            for (int i = 0; i < kSlow; ++i) {
                (void)!send(slow[i], &request[at], 1, MSG_NOSIGNAL);
            }
            for (int t = 0; t < 30 && !done; ++t) std::this_thread::sleep_for(100ms);
        }
    });

    HttpGet page(port, "/");
    EXPECT_TRUE(page.ReadUntil([](const std::string& t) { return t.find("</html>") != std::string::npos; }))
        << page.Text().substr(0, 200);
    HttpGet events(port, "/events");
    EXPECT_TRUE(events.ReadUntil([](const std::string& t) { return t.find("event: status") != std::string::npos; }));
    // Each slow client finds its connection closed by the recorder: the end
    // of the stream, with no answer.
    std::vector<bool> ended(kSlow, false);
    std::string answers;
    EXPECT_TRUE(WaitUntil([&] {
        for (int i = 0; i < kSlow; ++i) {
            char buffer[256];
            const ssize_t n = ended[i] ? 0 : recv(slow[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) answers.append(buffer, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended[i] = true;
        }
        return std::count(ended.begin(), ended.end(), true) == kSlow;
    }, 30s)) << std::count(ended.begin(), ended.end(), true) << " of " << kSlow << " closed";
    EXPECT_EQ(answers, "");
    done = true;
    dripper.join();
    for (int fd : slow) close(fd);
    scope.Signal(SIGTERM);
    EXPECT_EQ(scope.Wait(), 1) << scope.Read("err");  // no record came
}

// The controller's stream gives 400 records and ends; the recorder says it
// stays up until Ctrl-C and ends with status 0 on SIGTERM.
void RecordAndEnd(TestStreamServer& server, ScopeProcess& scope) {
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send(Numbered(400)));
    server.CloseClient();
    EXPECT_TRUE(WaitUntil([&] { return scope.Read("out").find("stays up until Ctrl-C") != std::string::npos; }, 30s))
        << scope.Read("out") << scope.Read("err");
    scope.Signal(SIGTERM);
    EXPECT_EQ(scope.Wait(), 0) << scope.Read("err");
}

// Requests that no browser sends, from anyone on the network: each is
// answered or refused at once, whatever the line end, and the recording goes
// on to its files.
TEST(ScopeProgram, RequestsNoBrowserSendsAreAnsweredAndTheRecordingGoesOn) {
    TestStreamServer server;
    ScopeProcess scope({"--serve", "0", "--port", std::to_string(server.Port())});
    const int port = LivePagePort(scope);
    ASSERT_GT(port, 0) << scope.Read("out") << scope.Read("err");

    struct Case {
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {"GET ? HTTP/1.1\r\nHost: lab-pc\r\n\r\n", "HTTP/1.1 400 "},
        {"GET  HTTP/1.1\r\nHost: lab-pc\r\n\r\n", "HTTP/1.1 400 "},
        {"GET ?\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /\n", "HTTP/1.1 400 "},
        {"GET / HTTP/1.1\nHost: lab-pc\n\n", "HTTP/1.1 200 "},
        {"DELETE /events HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
        {"GET /" + std::string(2 * scope::kHeadBytes, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        // The client keeps its end open: an answer that comes is not the
        // close of a connection that has waited too long.
        HttpGet client(port, HttpGet::Raw{c.request});
        EXPECT_TRUE(client.ReadUntil([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }))
            << client.Text();
        EXPECT_EQ(client.Text().rfind(c.status, 0), 0u) << client.Text().substr(0, 200);
    }
    ASSERT_NO_FATAL_FAILURE(RecordAndEnd(server, scope));
    EXPECT_EQ(scope.Read("err"), "");
    ExpectNumberedCsv(scope.Read("csv"), 400);
    EXPECT_NE(scope.Read("svg").find("</svg>"), std::string::npos);
}


// The kernel's resources run out while clients ask: each of them is told
// that the page is busy, or served, and the recording goes on to its files.
// An address-space limit just above what the recorder holds leaves no room
// for another thread's stack. (Sanitizers reserve terabytes of address
// space: there the limit cannot be set.)
TEST(ScopeProgram, NoThreadToAnswerWithIsBusyAndTheRecordingGoesOn) {
    if (kSanitizerBuild) GTEST_SKIP() << "an address-space limit under a sanitizer";
    TestStreamServer server;
    ScopeProcess scope({"--serve", "0", "--port", std::to_string(server.Port())});
    const int port = LivePagePort(scope);
    ASSERT_GT(port, 0) << scope.Read("out") << scope.Read("err");

    std::istringstream status(ReadFile("/proc/" + std::to_string(scope.Pid()) + "/status"));
    long long vmKiB = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoll(line.substr(7));
    }
    ASSERT_GT(vmKiB, 0);
    const rlimit tight{static_cast<rlim_t>(vmKiB + 2048) * 1024, RLIM_INFINITY};
    ASSERT_EQ(prlimit(scope.Pid(), RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
    int busy = 0;
    for (const char* path : {"/", "/events", "/scope.js", "/"}) {
        SCOPED_TRACE(path);
        HttpGet client(port, path);
        EXPECT_TRUE(client.ReadUntil([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }))
            << client.Text();
        busy += client.Text().rfind("HTTP/1.1 503 ", 0) == 0;
    }
    EXPECT_EQ(busy, 4);
    const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(scope.Pid(), RLIMIT_AS, &lifted, nullptr), 0) << std::strerror(errno);

    HttpGet page(port, "/");
    EXPECT_TRUE(page.ReadUntil([](const std::string& t) { return t.find("</html>") != std::string::npos; }));
    ASSERT_NO_FATAL_FAILURE(RecordAndEnd(server, scope));
    ExpectNumberedCsv(scope.Read("csv"), 400);
}

}  // namespace
}  // namespace halvik::test
