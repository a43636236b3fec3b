// The signal stream: a TCP server on port 3100 that sends four signals of the
// control loop to one MATLAB client at a time.
//
// Wire format, controller to client: one 32-byte record per control cycle,
// back to back, with no header, length, sequence number or checksum. A record
// is four IEEE 754 doubles, least significant byte first, copied byte for
// byte from the loop's values: aCmd (rad/s^2), genMomentum, pos (rad), phi
// (rad). The client reads the stream in units of 32 bytes from the start of
// its connection; records never start mid-way. Nothing is read from the
// client.
//
// The loop's thread never waits for the network: Process copies 32 bytes
// into a three-record queue and triggers the link's own task, which sends at
// its own, lower priority. A client that reads too slowly loses records; the
// queue keeps the newest three.
//
// A client that stops reading is dropped within seconds, whatever the size of
// the kernel's buffers: the kernel holds at most about a second of records
// unsent for it (TCP_NOTSENT_LOWAT), and a record that finds no room for
// kStalledClientSeconds ends the connection. Before that, the client's own
// receive buffer fills, which takes as long as its size at 25.6 kB/s.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "framework/FifoQ.h"
#include "net/LinkServer.h"

class MatlabNet : public LinkServer {
public:
    static constexpr int kPort = 3100;
    static constexpr int kBacklog = 2;        // connection requests that wait while a client is served
    static constexpr int kSignals = 4;
    static constexpr int kRecordBytes = kSignals * static_cast<int>(sizeof(double));  // 32
    static constexpr int kQueueRecords = 3;   // the newest records kept while a send waits
    static constexpr int kDecimation = 1;     // every Process call while connected queues a record
    // A client whose connection takes nothing for this long is dropped, so
    // that the next one can connect: the task serves one client at a time.
    static constexpr int kStalledClientSeconds = 3;
    // The most the kernel holds unsent for a client: about a second of the
    // loop's 800 records a second. The kernel's own send buffer grows to
    // megabytes, minutes of records, before a send would wait.
    static constexpr int kUnsentBytes = 800 * kRecordBytes;

    // Listens on `port` (0: one the kernel chooses, ListeningPort tells)
    // and drops a client whose connection takes nothing for
    // `stalledClientMs`.
    explicit MatlabNet(int port = kPort, int stalledClientMs = kStalledClientSeconds * 1000);
    // The program's link lives until the process ends and this never runs; a
    // test that drops a link whose Init failed (no task) gets its queue back.
    ~MatlabNet();
    MatlabNet(const MatlabNet&) = delete;
    MatlabNet& operator=(const MatlabNet&) = delete;

    // Binds record element i (0..3) to the loop's double `source`. Ignored
    // for any other i and once Init has begun. All four are bound before Init.
    void AddSignal(int i, double* source);

    // Opens, binds and listens on the server socket and installs the SIGPIPE
    // handler. 1, or -1 after printing why.
    int TcpIpInit();

    // Creates the queue, sets up the server socket and starts the task at
    // `priority`. 1 when the task runs, -1 when the socket could not be set up
    // (no task then; the program runs on without the stream).
    int Init(double sampleRate, int priority);

    // Real-time path, called by the loop at the end of every cycle after it
    // has written the signals: while a client is connected, copies the four
    // signals into a record, queues it and triggers the task. Constant work,
    // no allocation, no printing; the queue's lock is held by the task only
    // for one 32-byte copy, so the wait for it is bounded.
    void Process();

    // Installed for SIGPIPE: a send to a client that has gone then fails with
    // an error instead of ending the process.
    static void sig_handler(int signal);

    // The task (LinkServer::Task) accepts one client at a time, from the
    // hosts SetPeers allows, and sends it the queued records, one per
    // trigger. The loop's thread writes `processCount` and `putRecord`; the
    // task writes `connected`, `clientSocket` and `sendRecord`. `signals`,
    // `queue` and `serverSocket` are set before the task thread exists.
    double sampleRate = 0.0;  // Hz, as given to Init; recorded only
    FifoQ* queue = nullptr;   // 32-byte records, capacity 3, OVERWRITE
    double sendRecord[kSignals] = {};
    double* signals[kSignals] = {};
    double putRecord[kSignals] = {};
    // Written by Init while the loop may already be calling Process.
    std::atomic<int> initialized{0};
    int processCount = 0;

private:
    // Sets the accepted connection's options: false (after a line) when one
    // cannot be set.
    bool Admit(int client) override;
    // Sends the client the records queued from its connection on, until a
    // send fails or the client has taken nothing for `stalledClientMs_`.
    void Serve(int client) override;
    // Sends `sendRecord` whole: 1, or -1 when the connection failed or the
    // client took nothing for `stalledClientMs_` (said in a line).
    int SendRecord();

    const int port_;
    // How long a record may wait for room before the client is dropped, in
    // ms.
    const int stalledClientMs_;
};
