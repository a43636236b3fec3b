#include "tools/scope/WebServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/scope/PageFiles.h"

namespace halvik::scope {
namespace {

constexpr std::size_t kMostPerEvent = 2400;  // 3 s of records: a catching-up viewer gets its history in a few events
constexpr int kWaitMs = 50;                  // a viewer's events come at least this often while records come
constexpr auto kStatusInterval = std::chrono::milliseconds(250);
// Each viewer's event stream holds a server thread; the rest serve files.
constexpr std::size_t kMaxViewers = 8;
constexpr std::size_t kThreads = kMaxViewers + 4;

}  // namespace

struct WebServer::Impl {
    httplib::Server server;
    std::thread thread;
    // This recorder among all that may serve the port: its process and its
    // start. A page that reconnects to another recorder, whose sample
    // numbers count from 0 again, starts a new series.
    const std::string run = std::to_string(::getpid()) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
};

WebServer::WebServer(ViewerFeed& feed) : impl_(std::make_unique<Impl>()), feed_(feed) {}

WebServer::~WebServer() { Stop(); }

std::string WebServer::Start(const std::string& host, int port) {
    httplib::Server& s = impl_->server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // A browser keeps its connection for the next request; a second is
    // enough, and lets Ctrl-C end the server at once.
    s.set_keep_alive_timeout(1);
    s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<ViewerFeed::Viewer> viewer = feed_.Join();
        if (viewer == nullptr) {
            res.status = 503;
            res.set_content("too many viewers\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        auto lastStatus = std::make_shared<std::chrono::steady_clock::time_point>();
        auto greeted = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, viewer, lastStatus, greeted](std::size_t, httplib::DataSink& sink) {
                RecordRun run;
                LinkStatus status;
                const bool open = feed_.Take(*viewer, kWaitMs, kMostPerEvent, run, status);
                std::string events;
                if (!*greeted) {  // before any record of this connection
                    events += "event: hello\ndata: {\"run\":\"" + impl_->run + "\"}\n\n";
                    *greeted = true;
                }
                if (!run.records.empty()) events += RecordsEvent(run);
                const auto now = std::chrono::steady_clock::now();
                if (now - *lastStatus >= kStatusInterval || !open) {
                    // Also the sign of life by which a vanished browser is found.
                    events += StatusEvent(status, run.dropped);
                    *lastStatus = now;
                }
                if (!events.empty() && !sink.write(events.data(), events.size())) return false;
                if (!open) sink.done();
                return true;
            },
            [this, viewer](bool) { feed_.Leave(viewer); });
    });
    s.Get(R"(/([A-Za-z0-9._-]*))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1].str().empty() ? "index.html" : req.matches[1].str();
        const PageFile* file = FindPageFile(name);
        if (file == nullptr) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        res.set_content(reinterpret_cast<const char*>(file->data), file->size, ContentType(name));
    });

    // SO_REUSEADDR alone (the library's default adds SO_REUSEPORT): a port
    // another recorder serves is refused rather than shared, and one left in
    // TIME_WAIT by the last run is taken again at once.
    s.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
        port_ = s.bind_to_any_port(host);
        if (port_ <= 0) return std::strerror(errno);
    } else {
        if (!s.bind_to_port(host, port)) return std::strerror(errno);
        port_ = port;
    }
    impl_->thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "scope web");
        impl_->server.listen_after_bind();
    });
    return "";
}

void WebServer::Stop() {
    if (!impl_->thread.joinable()) return;
    feed_.Close();
    impl_->server.stop();
    impl_->thread.join();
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
