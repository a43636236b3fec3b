/*
 * Sets up a link's listening socket in a fixed order: socket, SO_REUSEADDR, a bind to every local
 * address at the port, listen, then the SIGPIPE handler. The first step that fails prints its line
 * and returns -1, and the later steps are not done.
 */
#include "net/TcpServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int OpenServerSocket(const char* owner, std::uint16_t port, int backlog, int* serverSocket, sockaddr_in* address,
                     void (*onSigpipe)(int)) {
    *serverSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (*serverSocket == -1) {
        printf("%s:tcpIpInit: error opening socket\n", owner);
        return -1;
    }
    int one = 1;
    // Set before bind, since the option counts when the address is bound.
    if (setsockopt(*serverSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1) {
        printf("%s:tcpIpInit: error setting socket option for SO_REUSEADDR using SOL_SOCKET\n", owner);
        return -1;
    }
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    address->sin_port = htons(port);
    if (bind(*serverSocket, reinterpret_cast<sockaddr*>(address), sizeof *address) == -1) {
        printf("%s:tcpIpInit: error binding socket: %s\n", owner, strerror(errno));
        return -1;
    }
    if (listen(*serverSocket, backlog) == -1) {
        printf("%s:tcpIpInit: listen failed\n", owner);
        return -1;
    }
    // With sa_flags 0 and no SA_RESTART, a call interrupted by the handler returns EINTR instead
    // of resuming.
    struct sigaction action {};
    action.sa_handler = onSigpipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGPIPE, &action, nullptr);
    return 1;
}
