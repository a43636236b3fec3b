#include "net/MatlabNet.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include "net/TcpServer.h"

MatlabNet::MatlabNet() = default;

MatlabNet::~MatlabNet() { delete queue; }

void MatlabNet::AddSignal(int i, double* source) {
    if (initialized || i < 0 || i >= kSignals) {
        return;
    }
    signals[i] = source;
}

void MatlabNet::sig_handler(int) {}

int MatlabNet::TcpIpInit() {
    return OpenServerSocket("MatlabNet", kPort, kBacklog, &serverSocket, &serverAddress, sig_handler);
}

int MatlabNet::Init(double rate, int priority) {
    initialized = 1;
    sampleRate = rate;
    queue = new FifoQ(kRecordBytes, kQueueRecords, FifoQ::OVERWRITE);
    if (TcpIpInit() == -1) {
        return -1;
    }
    AperiodicTask::Init("MatlabNet Task", priority);
    return 1;
}

void MatlabNet::Process() {
    if (!connected || !initialized) {
        return;
    }
    if (++processCount != kDecimation) {
        return;
    }
    processCount = 0;
    for (int i = 0; i < kSignals; ++i) {
        putRecord[i] = *signals[i];
    }
    queue->Put(putRecord);  // OVERWRITE: always stored, the oldest record gives way
    Trigger(0);
}

void MatlabNet::Task() {
    for (;;) {
        connected = false;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int client = accept(serverSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (client == -1) {
            printf("MatlabNet:Task: error accepting socket\n");
            continue;
        }
        if (!peers.Allows(peer)) {
            printf("MatlabNet: refused the connection from %s\n", PeerAddress(peer).c_str());
            close(client);
            continue;
        }
        // A send that can put no byte into the connection for this long gives
        // up: the client has stopped reading.
        const timeval stalled{kStalledClientSeconds, 0};
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
        clientSocket = client;
        // Each record leaves at once instead of waiting to be merged with the
        // next ones.
        int one = 1;
        if (setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) {
            printf("MatlabNet:Task: Error setting socket option for TCP_NODELAY using IPPROTO\n");
            close(client);
            clientSocket = -1;
            continue;
        }
        // `connected` goes up before the reset, so that a record the loop puts
        // in between belongs to no one and is discarded with the rest of an
        // earlier client's records.
        connected = true;
        queue->Reset();
        Stream();
        close(client);
        clientSocket = -1;
    }
}

void MatlabNet::Stream() {
    for (;;) {
        if (TriggerWait() == -1) {
            continue;  // a pulse that is no trigger of ours
        }
        // Triggers sent while a send waited outnumber the three records the
        // queue kept; those left over find it empty.
        if (queue->Get(sendRecord) == -1) {
            continue;
        }
        if (SendRecord() == -1) {
            return;
        }
    }
}

int MatlabNet::SendRecord() {
    // One blocking send normally takes the whole record. A signal can cut it
    // short after part of it went out; the rest must follow, or every later
    // record would reach the client shifted against its 32-byte grid.
    const char* bytes = reinterpret_cast<const char*>(sendRecord);
    std::size_t sent = 0;
    while (sent < sizeof sendRecord) {
        const ssize_t n = send(clientSocket, bytes + sent, sizeof sendRecord - sent, 0);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                printf("MatlabNet: the client took no data for %d s; its connection is closed.\n",
                       kStalledClientSeconds);
            }
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return 1;
}
