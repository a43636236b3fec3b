#include "net/MatlabNet.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

MatlabNet::MatlabNet() : LinkServer("MatlabNet", "MatlabNet:Task: error accepting socket\n") {}

MatlabNet::~MatlabNet() { delete queue; }

void MatlabNet::AddSignal(int i, double* source) {
    if (initialized || i < 0 || i >= kSignals) {
        return;
    }
    signals[i] = source;
}

void MatlabNet::sig_handler(int) {}

int MatlabNet::TcpIpInit() {
    return OpenServer(kPort, kBacklog, sig_handler);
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

bool MatlabNet::Admit(int client) {
    // Each record leaves at once instead of waiting to be merged with the
    // next ones.
    int one = 1;
    if (setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) {
        printf("MatlabNet:Task: Error setting socket option for TCP_NODELAY using IPPROTO\n");
        return false;
    }
    // The connection reads as writable only while it holds fewer unsent
    // bytes than this, so a client that stops reading makes the task wait
    // after about a second of records rather than after the megabytes the
    // kernel's send buffer grows to.
    const int unsent = kUnsentBytes;
    if (setsockopt(client, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) == -1) {
        printf("MatlabNet:Task: Error setting socket option for TCP_NOTSENT_LOWAT using IPPROTO\n");
        return false;
    }
    return true;
}

void MatlabNet::Serve(int) {
    // `connected` went up before this reset, so that a record the loop puts
    // in between belongs to no one and is discarded with the rest of an
    // earlier client's records.
    queue->Reset();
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
    // A send can take part of the record (a signal, or room for only a few
    // bytes); the rest must follow, or every later record would reach the
    // client shifted against its 32-byte grid.
    const int fd = clientSocket;
    const char* bytes = reinterpret_cast<const char*>(sendRecord);
    std::size_t sent = 0;
    const long limit = stalledClientMs;
    const SendCall sendBytes = sendCall;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (sent < sizeof sendRecord) {
        // Writable means fewer unsent bytes than the bound (a send alone
        // would still append to the last unsent segment): the wait lasts
        // until the client has taken enough of what is held for it, or this
        // record's time is up.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd room{fd, POLLOUT, 0};
        if (waited >= limit || poll(&room, 1, static_cast<int>(limit - waited)) == 0) {
            printf("MatlabNet: the client took no data for %ld s; its connection is closed.\n", (limit + 999) / 1000);
            return -1;
        }
        const ssize_t n = sendBytes(fd, bytes + sent, sizeof sendRecord - sent, MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;  // the client has gone
        }
    }
    return 1;
}
