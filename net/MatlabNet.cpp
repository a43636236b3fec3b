#include "net/MatlabNet.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>

#include "net/SendWhole.h"

MatlabNet::MatlabNet(int port, int stalledClientMs)
    : LinkServer("MatlabNet", "MatlabNet:Task: error accepting socket\n"),
      port_(port),
      stalledClientMs_(stalledClientMs) {}

MatlabNet::~MatlabNet() { delete queue; }

void MatlabNet::AddSignal(int i, double* source) {
    if (initialized || i < 0 || i >= kSignals) {
        return;
    }
    signals[i] = source;
}

void MatlabNet::sig_handler(int) {}

int MatlabNet::TcpIpInit() {
    return OpenServer(static_cast<std::uint16_t>(port_), kBacklog, sig_handler);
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
    switch (SendWhole(clientSocket, sendRecord, sizeof sendRecord, stalledClientMs_)) {
    case SendOutcome::kSent:
        return 1;
    case SendOutcome::kStalled:
        printf("MatlabNet: the client took no data for %d s; its connection is closed.\n",
               (stalledClientMs_ + 999) / 1000);
        return -1;
    case SendOutcome::kFailed:
        break;
    }
    return -1;  // the client has gone
}
