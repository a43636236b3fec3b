// The listening socket that both links serve their one client from.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// Opens an IPv4 TCP socket into *serverSocket, with SO_REUSEADDR (a restarted
// controller binds again at once while the previous run's connections linger
// in TIME_WAIT), binds it to every local address at `port` (*address), listens
// with `backlog`, and installs `onSigpipe` for SIGPIPE, so that a client gone
// in the middle of a send is a failed send, not the end of the program.
// Returns 1, or -1 after printing "<owner>:tcpIpInit: ..." with what failed;
// the socket then stays as it is.
int OpenServerSocket(const char* owner, std::uint16_t port, int backlog, int* serverSocket, sockaddr_in* address,
                     void (*onSigpipe)(int));
