// The live page's web server: the page's files, and each browser's feed of
// records and link state as Server-Sent Events on /events. A request's head
// must arrive within a few seconds of its connection, and the connections
// still sending theirs wait on one thread, so that slow or idle clients hold
// up neither the page nor its viewers. One request per connection; each
// answer is given within a bounded time, and nothing one client sends or
// fails to take ends the recorder.
#pragma once

#include <memory>
#include <string>

#include "tools/scope/HttpRequest.h"
#include "tools/scope/ViewerFeed.h"

namespace halvik::scope {

class WebServer {
public:
    explicit WebServer(ViewerFeed& feed);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on host:port (port 0: a free one) and serves from a thread of
    // its own. "" on success, else what went wrong.
    std::string Start(const std::string& host, int port);
    int Port() const { return port_; }
    // Ends every viewer's feed and the server; waits for its threads.
    void Stop();

private:
    void AcceptRequests();
    void Dispatch(int fd, const Route& route);
    void Answer(int fd, const Route& route);
    void Stream(int fd);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    ViewerFeed& feed_;
    int port_ = 0;
};

}  // namespace halvik::scope
