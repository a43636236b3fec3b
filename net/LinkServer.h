// The serving side that both links share: a listening socket on the link's
// fixed port, one client at a time, a connection from a host the link does
// not allow closed before a byte of it is read (said once per host and
// interval), and for each allowed client the link's own set-up and service.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "framework/AperiodicTask.h"
#include "net/PeerFilter.h"
#include "net/RefusalLog.h"

class LinkServer : public AperiodicTask {
public:
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    // The hosts that may connect (default: any). Set before Init.
    void SetPeers(const PeerFilter& allowed) { peers = allowed; }

    // The task body, forever: waits for a connection from an allowed host,
    // has the link set it up (Admit) and serve it (Serve), then closes it and
    // listens again.
    void Task() final;

    // The port the server socket listens on: the one asked for, or the one
    // the kernel chose for port 0. -1 while no socket listens.
    int ListeningPort() const;

    int serverSocket = -1;
    sockaddr_in serverAddress{};
    // The client being served, -1 while none is: written by the task, read
    // by the loop's thread too.
    std::atomic<int> clientSocket{-1};
    // True from the client's set-up until its service ends.
    std::atomic<bool> connected{false};
    PeerFilter peers;

protected:
    // `owner` names the link in its lines; `acceptFailure`, when not null, is
    // printed when an accept fails.
    LinkServer(const char* owner, const char* acceptFailure);
    ~LinkServer() = default;

    // Opens, binds and listens on `serverSocket` and installs `onSigpipe`
    // for SIGPIPE. 1, or -1 after printing why.
    int OpenServer(std::uint16_t port, int backlog, void (*onSigpipe)(int));

    // Sets up the accepted connection (`clientSocket` holds it already):
    // false to have it closed and listen again.
    virtual bool Admit(int client) = 0;
    // Serves the connection until it is gone, with `connected` up; the
    // connection is closed after the return.
    virtual void Serve(int client) = 0;
    // After the connection is closed and `clientSocket` is -1.
    virtual void Closed() {}

private:
    // The next connection from an allowed host, or -1 when an accept failed.
    int AcceptAllowed();

    const char* owner_;
    const char* acceptFailure_;
    RefusalLog refusals_;
};
