#include "tools/scope/WebServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/scope/HttpRequest.h"
#include "tools/scope/PageFiles.h"
#include "tools/scope/SendBefore.h"

namespace halvik::scope {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMostPerEvent = 2400;  // 3 s of records: a catching-up viewer gets its history in a few events
constexpr int kWaitMs = 50;                  // a viewer's events come at least this often while records come
constexpr auto kStatusInterval = std::chrono::milliseconds(250);
// A request's head (request line and headers) must have arrived this long
// after its connection was accepted, whatever its pace: a client that sends
// a byte now and then is closed then, and holds nothing while it waits.
constexpr auto kHeadTime = std::chrono::seconds(5);
// Connections whose head is still coming; the oldest is closed for a new one.
constexpr std::size_t kMostWaiting = 64;
// Requests being answered at once, the viewers' event streams among them
// (ViewerFeed takes at most eight).
constexpr int kMostServing = 32;
// A file's whole answer must have been taken by then, and each of a
// viewer's events: a client that reads a byte now and then is closed, so
// that slow readers hold a serving slot for a bounded time only. The page's
// largest file, the chart library, is some 50 KB.
constexpr auto kAnswerTime = std::chrono::seconds(10);
constexpr auto kEventTime = std::chrono::seconds(5);
// How long what a refused client still sends is read before the close.
constexpr auto kDrainTime = std::chrono::seconds(2);

bool SendAll(int fd, int wake, const std::string& text, Clock::time_point deadline) {
    return SendBefore(fd, wake, text.data(), text.size(), deadline);
}

// Reads and drops what the client sends until it closes its end, `deadline`
// passes (however fast the bytes come) or the server stops.
void DrainBefore(int fd, int wake, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(ready, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return;
        if (ready[1].revents != 0) return;
    }
}

std::string AnswerHead(const char* status, const char* type, std::size_t size, const char* more = "") {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(size) + "\r\n" + more + "Connection: close\r\n\r\n";
}

// The answer to everything but a file and the feed: its status as a line
// of text.
std::string RefusalOf(Reply reply) {
    const std::string body = std::string(StatusOf(reply)) + "\n";
    return AnswerHead(StatusOf(reply), "text/plain", body.size(), reply == Reply::kNotAllowed ? "Allow: GET\r\n" : "") +
           body;
}

}  // namespace

struct WebServer::Impl {
    int listener = -1;
    int wake[2] = {-1, -1};  // written by Stop: every poll of the server's threads returns
    std::thread thread;
    std::mutex mutex;
    std::condition_variable idle;
    int serving = 0;  // requests being answered, each on a thread of its own
    // This recorder among all that may serve the port: its process and its
    // start. A page that reconnects to another recorder, whose sample
    // numbers count from 0 again, starts a new series.
    const std::string run =
        std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
};

WebServer::WebServer(ViewerFeed& feed) : impl_(std::make_unique<Impl>()), feed_(feed) {}

WebServer::~WebServer() { Stop(); }

std::string WebServer::Start(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    // SO_REUSEADDR alone: a port another recorder serves is refused rather
    // than shared, and one left in TIME_WAIT by the last run is taken again.
    const int yes = 1;
    const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                       ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
    const int error = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        if (fd >= 0) ::close(fd);
        return std::strerror(error);
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd);
        return std::strerror(errno);
    }
    impl_->listener = fd;
    try {
        impl_->thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "scope web");
            AcceptRequests();
        });
    } catch (const std::exception& e) {
        ::close(fd);
        ::close(impl_->wake[0]);
        ::close(impl_->wake[1]);
        impl_->listener = impl_->wake[0] = impl_->wake[1] = -1;
        return e.what();
    }
    return "";
}

// One thread takes every connection and collects each request's head
// without waiting on any one client; a request whose head is whole is
// answered on a thread of its own. Whatever goes wrong with one connection
// (memory for its head) closes that connection, never the recorder.
void WebServer::AcceptRequests() {
    struct Waiting {
        int fd;
        Clock::time_point deadline;
        std::string head;
    };
    std::deque<Waiting> waiting;
    std::vector<pollfd> polled;
    try {
        for (;;) {
            const Clock::time_point now = Clock::now();
            while (!waiting.empty() && waiting.front().deadline <= now) {  // deadlines come in accept order
                ::close(waiting.front().fd);
                waiting.pop_front();
            }
            polled.assign({{impl_->wake[0], POLLIN, 0}, {impl_->listener, POLLIN, 0}});
            for (const Waiting& w : waiting) polled.push_back({w.fd, POLLIN, 0});
            int timeoutMs = 1000;
            if (!waiting.empty()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - now).count();
                timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, left));
            }
            if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) break;
            if (polled[0].revents != 0) break;  // Stop
            // The waiting connections first: their indices in `polled` follow
            // `waiting` until the accepted ones are added.
            std::deque<Waiting> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Waiting& w = waiting[i];
                if (polled[i + 2].revents == 0) {
                    still.push_back(std::move(w));
                    continue;
                }
                char buffer[2048];
                const ssize_t n = ::recv(w.fd, buffer, sizeof buffer, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    still.push_back(std::move(w));
                    continue;
                }
                if (n <= 0) {
                    ::close(w.fd);
                    continue;
                }
                w.head.append(buffer, static_cast<std::size_t>(n));
                const Route route = RouteRequest(w.head);
                if (route.reply == Reply::kWaitForMore) {
                    still.push_back(std::move(w));
                } else {
                    Dispatch(w.fd, route);
                }
            }
            waiting.swap(still);
            if (polled[1].revents != 0) {
                for (;;) {
                    const int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) break;
                    if (waiting.size() >= kMostWaiting) {
                        ::close(waiting.front().fd);
                        waiting.pop_front();
                    }
                    try {
                        waiting.push_back({fd, Clock::now() + kHeadTime, {}});
                    } catch (...) {
                        ::close(fd);
                        throw;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        // Only memory runs out here. The recording goes on without its page.
        std::fprintf(stderr, "halvik-scope: the live page stopped: %s\n", e.what());
    }
    for (const Waiting& w : waiting) ::close(w.fd);
}

void WebServer::Dispatch(int fd, const Route& route) {
    bool taken = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->serving < kMostServing) {
            ++impl_->serving;
            taken = true;
        }
    }
    if (taken) {
        try {
            std::thread([this, fd, route] {
                try {
                    Answer(fd, route);
                } catch (...) {
                    // Memory for one answer: that client goes without it.
                }
                ::close(fd);
                std::lock_guard lock(impl_->mutex);
                --impl_->serving;
                impl_->idle.notify_all();
            }).detach();
            return;
        } catch (...) {
            // No thread to be had now: this client is told to come back.
            std::lock_guard lock(impl_->mutex);
            --impl_->serving;
            impl_->idle.notify_all();
        }
    }
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nbusy\n";
    // Into the socket's buffer or not at all: this thread waits on no client.
    (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void WebServer::Answer(int fd, const Route& route) {
    const Clock::time_point deadline = Clock::now() + kAnswerTime;
    switch (route.reply) {
    case Reply::kEvents:
        Stream(fd);
        return;
    case Reply::kPageFile: {
        const PageFile& file = *route.file;
        if (SendAll(fd, impl_->wake[0], AnswerHead("200 OK", ContentType(file.name), file.size), deadline)) {
            SendBefore(fd, impl_->wake[0], reinterpret_cast<const char*>(file.data), file.size, deadline);
        }
        return;
    }
    default:
        // A refusal may come before the client has sent all it meant to:
        // what it still sends is read and dropped for a moment, as a close
        // with bytes unread would reset the connection and could take the
        // answer with it.
        if (SendAll(fd, impl_->wake[0], RefusalOf(route.reply), deadline)) {
            ::shutdown(fd, SHUT_WR);
            DrainBefore(fd, impl_->wake[0], std::min(deadline, Clock::now() + kDrainTime));
        }
        return;
    }
}

// A viewer's Server-Sent Events: this recorder's run first, then its records
// and the link's state, until the feed closes or the browser takes nothing.
void WebServer::Stream(int fd) {
    const int wake = impl_->wake[0];
    std::shared_ptr<ViewerFeed::Viewer> viewer = feed_.Join();
    if (viewer == nullptr) {
        static const std::string kTooMany =
            AnswerHead("503 Service Unavailable", "text/plain", 17) + "too many viewers\n";
        SendAll(fd, wake, kTooMany, Clock::now() + kAnswerTime);
        return;
    }
    struct Leave {
        ViewerFeed& feed;
        const std::shared_ptr<ViewerFeed::Viewer>& viewer;
        ~Leave() { feed.Leave(viewer); }
    } leave{feed_, viewer};
    bool open = SendAll(fd, wake,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                        "Connection: close\r\n\r\nevent: hello\ndata: {\"run\":\"" +
                            impl_->run + "\"}\n\n",
                        Clock::now() + kEventTime);
    Clock::time_point lastStatus{};
    while (open) {
        RecordRun run;
        LinkStatus status;
        open = feed_.Take(*viewer, kWaitMs, kMostPerEvent, run, status);
        std::string events;
        if (!run.records.empty()) events += RecordsEvent(run);
        const Clock::time_point now = Clock::now();
        if (now - lastStatus >= kStatusInterval || !open) {
            // Also the sign of life by which a vanished browser is found.
            events += StatusEvent(status, run.dropped);
            lastStatus = now;
        }
        if (!events.empty() && !SendAll(fd, wake, events, Clock::now() + kEventTime)) break;
    }
}

void WebServer::Stop() {
    if (!impl_->thread.joinable()) return;
    feed_.Close();
    (void)!::write(impl_->wake[1], "x", 1);
    impl_->thread.join();
    ::close(impl_->listener);
    // The byte on the wake pipe ends every answer's wait to send; the
    // viewers' streams end with the feed.
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [this] { return impl_->serving == 0; });
    lock.unlock();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

}  // namespace halvik::scope
