#include "tools/scope/WebServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/scope/PageFiles.h"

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
constexpr std::size_t kHeadBytes = 8192;
// Connections whose head is still coming; the oldest is closed for a new one.
constexpr std::size_t kMostWaiting = 64;
// Requests being answered at once, the viewers' event streams among them.
constexpr int kMostServing = 32;
// A browser that takes nothing for this long is gone.
constexpr int kSendTimeoutSeconds = 5;

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

void Respond(int fd, const char* status, const char* type, const char* body, std::size_t size) {
    const std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (SendAll(fd, head)) SendAll(fd, body, size);
}

void RespondText(int fd, const char* status, const char* text) {
    Respond(fd, status, "text/plain", text, std::strlen(text));
}

// A page file's name: letters, digits, '.', '_' and '-' only.
bool PlainName(const std::string& name) {
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

struct WebServer::Impl {
    int listener = -1;
    int wake[2] = {-1, -1};  // written by Stop: the accept thread's poll returns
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
    impl_->thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "scope web");
        AcceptRequests();
    });
    return "";
}

// One thread takes every connection and collects each request's head
// without waiting on any one client; a request whose head is whole is
// answered on a thread of its own.
void WebServer::AcceptRequests() {
    struct Waiting {
        int fd;
        Clock::time_point deadline;
        std::string head;
    };
    std::deque<Waiting> waiting;
    std::vector<pollfd> polled;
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
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().deadline - now).count();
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
            const std::size_t end = w.head.find("\r\n\r\n");
            if (end != std::string::npos) {
                w.head.resize(end);
                Dispatch(w.fd, w.head);
            } else if (w.head.size() >= kHeadBytes) {
                ::close(w.fd);
            } else {
                still.push_back(std::move(w));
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
                waiting.push_back({fd, Clock::now() + kHeadTime, {}});
            }
        }
    }
    for (const Waiting& w : waiting) ::close(w.fd);
}

void WebServer::Dispatch(int fd, const std::string& head) {
    // The answer is written blocking, with a bound on each send.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->serving >= kMostServing) {
            RespondText(fd, "503 Service Unavailable", "busy\n");
            ::close(fd);
            return;
        }
        ++impl_->serving;
    }
    std::thread([this, fd, head] {
        Answer(fd, head);
        ::close(fd);
        std::lock_guard lock(impl_->mutex);
        --impl_->serving;
        impl_->idle.notify_all();
    }).detach();
}

void WebServer::Answer(int fd, const std::string& head) {
    // "GET /path?query HTTP/1.1"
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.find(' ');
    const std::size_t second = line.find(' ', space == std::string::npos ? line.size() : space + 1);
    if (space == std::string::npos || second == std::string::npos) {
        RespondText(fd, "400 Bad Request", "bad request\n");
        return;
    }
    if (line.compare(0, space, "GET") != 0) {
        RespondText(fd, "405 Method Not Allowed", "only GET\n");
        return;
    }
    std::string path = line.substr(space + 1, second - space - 1);
    path = path.substr(0, path.find('?'));
    if (path == "/events") {
        Stream(fd);
        return;
    }
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    const PageFile* file = path.empty() || path[0] != '/' || !PlainName(name) ? nullptr : FindPageFile(name);
    if (file == nullptr) {
        RespondText(fd, "404 Not Found", "not found\n");
        return;
    }
    Respond(fd, "200 OK", ContentType(name), reinterpret_cast<const char*>(file->data), file->size);
}

// A viewer's Server-Sent Events: this recorder's run first, then its records
// and the link's state, until the feed closes or the browser takes nothing.
void WebServer::Stream(int fd) {
    std::shared_ptr<ViewerFeed::Viewer> viewer = feed_.Join();
    if (viewer == nullptr) {
        RespondText(fd, "503 Service Unavailable", "too many viewers\n");
        return;
    }
    bool open = SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                            "Connection: close\r\n\r\nevent: hello\ndata: {\"run\":\"" +
                                impl_->run + "\"}\n\n");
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
        if (!events.empty() && !SendAll(fd, events)) break;
    }
    feed_.Leave(viewer);
}

void WebServer::Stop() {
    if (!impl_->thread.joinable()) return;
    feed_.Close();
    (void)!::write(impl_->wake[1], "x", 1);
    impl_->thread.join();
    ::close(impl_->listener);
    // The viewers' streams end with the feed; a file's answer within the
    // send's bound.
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [this] { return impl_->serving == 0; });
    lock.unlock();
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

const PageFile* FindPageFile(std::string_view name) {
    for (std::size_t i = 0; i < kPageFileCount; ++i) {
        if (name == kPageFiles[i].name) return &kPageFiles[i];
    }
    return nullptr;
}

const char* ContentType(std::string_view name) {
    struct Type {
        std::string_view extension;
        const char* type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
    };
    for (const Type& t : kTypes) {
        if (name.size() >= t.extension.size() && name.substr(name.size() - t.extension.size()) == t.extension) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace halvik::scope
