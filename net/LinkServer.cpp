/*
 * Runs a link's server on its own task. It opens the listening socket, accepts one client at a
 * time, and closes connections from hosts the peer filter does not allow, while RefusalLog gathers
 * those refusals for timed reports. Each allowed client goes to the subclass's Admit, then Serve,
 * then Closed. clientSocket and connected are the state other threads read.
 */
#include "net/LinkServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "net/TcpServer.h"

namespace {

long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic, so setting the wall clock does not shift the refusal intervals.
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

LinkServer::LinkServer(const char* owner, const char* acceptFailure)
    : owner_(owner), acceptFailure_(acceptFailure), refusals_(owner) {}

int LinkServer::OpenServer(std::uint16_t port, int backlog, void (*onSigpipe)(int)) {
    return OpenServerSocket(owner_, port, backlog, &serverSocket, &serverAddress, onSigpipe);
}

int LinkServer::ListeningPort() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (serverSocket == -1 || getsockname(serverSocket, reinterpret_cast<sockaddr*>(&bound), &length) == -1) {
        return -1;
    }
    return ntohs(bound.sin_port);
}

int LinkServer::AcceptAllowed() {
    for (;;) {
        // Counts of refusals are said when their interval ends, also when the
        // host has stopped trying: the accept waits only until then.
        const long due = refusals_.Flush(NowMs());
        // When a report is due within `due` ms, the poll waits at most that long. A timeout (0)
        // goes round to flush again; otherwise a connection is waiting and the accept follows.
        if (due >= 0) {
            pollfd waiting{serverSocket, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(due)) == 0) continue;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int client = accept(serverSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (client == -1) {
            if (acceptFailure_ != nullptr) printf("%s", acceptFailure_);
            return -1;
        }
        if (peers.Allows(peer)) return client;
        close(client);
        refusals_.Refused(ntohl(peer.sin_addr.s_addr), NowMs());
    }
}

void LinkServer::Task() {
    for (;;) {
        // Lowered before each wait, so other threads see no client while it listens.
        connected = false;
        const int client = AcceptAllowed();
        if (client == -1) {
            // A failed accept has already been reported, and the task listens again.
            continue;
        }
        // Set before Admit, which relies on it already holding the client.
        clientSocket = client;
        if (!Admit(client)) {
            clientSocket = -1;
            close(client);
            continue;
        }
        connected = true;
        Serve(client);
        clientSocket = -1;
        close(client);
        Closed();
    }
}
