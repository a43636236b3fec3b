// The vision link: a TCP server on port 3490 that receives the marker frames
// of one vision computer at a time.
//
// Wire format, vision computer to controller: one frame per receive, at most
// 128 bytes, whose first 24 bytes are three IEEE 754 doubles, least
// significant byte first: marker identifier (0.0 or 1.0), the marker's x and
// y in mm. Bytes after the 24th are ignored. There is no header, length or
// checksum; the vision computer announces each frame on FRAME_TOGGLE, not on
// the connection. Nothing is sent to the vision computer.
//
// Two threads receive, never at the same time: while the camera is off, the
// link's own task, woken by Process, receives and switches the camera on at
// the first frame; while it is on, the loop itself receives each frame
// through Recv after FRAME_TOGGLE has changed.
//
// Which of them may receive is one atomic word, `receiver`. The loop takes
// the link (ClaimForLoop) at the start of each cycle with the camera on,
// before the sync pulse its frame answers, and keeps it until a cycle with
// the camera off (Process). The task waits for bytes without taking them,
// and takes the link only for a receive that does not wait and the store of
// what it got. Neither ever waits for the other: a cycle that finds the task
// inside its receive runs as one with the camera off, and a task that finds
// the link the loop's leaves the bytes to it. So no frame that answers a
// camera cycle's pulse can reach the task, and the frame's doubles and
// `recvBuffer` have one writer at a time.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "net/LinkServer.h"

class VisionNet : public LinkServer {
public:
    static constexpr int kPort = 3490;
    static constexpr int kBacklog = 2;       // vision computers that wait while one is served
    static constexpr int kSignals = 3;
    static constexpr int kFrameBytes = kSignals * static_cast<int>(sizeof(double));  // 24
    static constexpr int kRecvBytes = 128;   // the most one receive takes
    static constexpr int kDecimation = 1;    // every Process call while connected triggers

    // What Recv returns when no frame arrived within one sample period; a
    // failed receive gives -1 and a closed connection 0.
    static constexpr int RECV_TIMEOUT = -2;

    VisionNet();
    VisionNet(const VisionNet&) = delete;
    VisionNet& operator=(const VisionNet&) = delete;

    // Binds frame element i (0..2) to the loop's double `target`. Ignored for
    // any other i and once Init has begun. All three are bound before Init.
    void AddSignal(int i, double* target);

    // Binds the loop's camera flag: the task switches it on at the first
    // frame, and leaves every receive to the loop while it is on. Ignored once
    // Init has begun; bound before Init.
    void BindCamera(std::atomic<int>* flag);

    // Opens, binds and listens on the server socket and installs the SIGPIPE
    // handler. 1, or -1 after printing why.
    int TcpIpInit();

    // Sets up the server socket and starts the task at `priority`; `sampleRate`
    // (Hz) bounds Recv's wait to one period. 1 when the task runs, -1 when the
    // socket could not be set up (no task then; the program runs on without a
    // vision link), and at once for a link served by the loop.
    int Init(double sampleRate, int priority);

    // Who may receive on the link and write the frame's doubles.
    enum Receiver : int {
        kNobody = 0,  // the task may take the link
        kLoop = 1,    // from a camera cycle's start to the next cycle with the camera off
        kTask = 2,    // the task is inside a receive, or closing the connection it ended
    };

    // Real-time path, called by the loop at the start of every cycle with the
    // camera on, before its sync pulse: makes the loop the link's only
    // receiver until the next Process. False, at once, while the task is
    // inside a receive of its own (the bytes it takes came before this
    // cycle's pulse): the cycle then runs as one with the camera off. One
    // atomic operation; never waits, no system call.
    bool ClaimForLoop();

    // Real-time path, called by the loop every cycle while the camera is off:
    // gives the link back to the task and wakes it to receive a frame while a
    // vision computer is connected. Never blocks; at most one trigger is
    // outstanding.
    void Process();

    // Real-time path, called by the loop once per frame while the camera is
    // on, after FRAME_TOGGLE has shown that a frame was sent, in a cycle
    // whose ClaimForLoop succeeded. Receives one frame and returns the byte
    // count of the receive; the three doubles are stored only for a receive
    // of at least 24 bytes. Waits at most one sample period and returns
    // RECV_TIMEOUT when nothing came, storing nothing. 0: the vision computer
    // closed the connection: the task is told and closes it (Recv never
    // closes the descriptor), and every later Recv returns 0 at once until
    // the task accepts the next connection. Negative: the receive failed (no
    // vision computer connected: at once), nothing stored. Called without
    // the link, Recv takes it first, and returns RECV_TIMEOUT at once, having
    // received nothing, while the task is inside its receive. No allocation,
    // no printing.
    int Recv();

    // Where Recv takes its bytes from instead of the connection's socket: a
    // link in memory that a lock-step run puts between the rig's vision
    // computer and the loop, so that a frame passes without a system call.
    class FrameSource {
    public:
        virtual ~FrameSource() = default;
        // As recv() with MSG_DONTWAIT on a stream socket: up to `size` bytes
        // of what was sent and not yet taken, 0 after the sender's end, -1
        // when nothing is waiting.
        virtual long Take(unsigned char* buffer, std::size_t size) = 0;
    };

    // Served by the loop, no task: the link's task is never started, and
    // the loop, running its cycles on the caller's thread, is the link's one
    // receiver. The lock-step run, the replay of a box, the loop's tests and
    // the vision fuzzer run the link so. The frames come from `fd`, a
    // connection the caller owns and closes (-1: none, every Recv fails at
    // once), or from `source`. No trigger is ever sent, as no task would
    // take one: Process only gives the link back, and Recv that meets the
    // end of the connection marks it, every later Recv returning 0, until
    // the caller hands the link its next connection here. Called before the
    // loop's first cycle or between two cycles, on the loop's thread; ignored
    // once Init has begun.
    void ServeByLoop(int fd);
    void ServeByLoop(FrameSource& source);

    // The task's pass for each trigger it takes, in its two steps: Serve runs
    // them in turn after each TriggerWait. They are public so that a test
    // can run them on its own thread, with the trigger channel opened but no
    // task started, and act between them.
    // Takes the trigger and looks for the end of the connection that Recv
    // met: false, after a line, when it has ended and the task closes it.
    bool TakeTrigger();
    // While the camera is off, waits for the vision computer on `fd`, takes
    // what came and switches the camera on at a frame; with the camera on,
    // nothing. False, after a line, when the vision computer has closed the
    // connection.
    bool ReceiveForTrigger(int fd);

    // Installed for SIGPIPE: a write on a broken connection anywhere in the
    // process fails with an error instead of ending the process.
    static void sig_handler(int signal);

    double sampleRate = 0.0;  // Hz, as given to Init
    unsigned char recvBuffer[kRecvBytes] = {};
    double* signals[kSignals] = {};
    // The loop's flag, written by the task and the console, read by the loop
    // once per cycle.
    std::atomic<int>* camera = nullptr;
    // Written by Init while the loop may already be calling Process.
    std::atomic<int> initialized{0};
    int processCount = 0;
    // Set by Recv when it meets the end of the connection. The task owns the
    // descriptor and alone closes it; Recv only reports the end, and from
    // then on receives nothing more from that descriptor, whose number a
    // later accept may give to a new connection.
    std::atomic<bool> connectionEnded{false};
    // A Receiver: kLoop is set and cleared by the loop alone, kTask by the
    // task alone, each only from kNobody.
    std::atomic<int> receiver{kNobody};
    // 1 from a trigger's sending until the task has taken it. Triggers sent
    // while the task waits in its receive would otherwise pile up, one per
    // cycle, and each would start a further receive later on.
    std::atomic<int> pendingTrigger{0};

private:
    // The task (LinkServer::Task) accepts one vision computer at a time, from
    // the hosts SetPeers allows: a line says so.
    bool Admit(int client) override;
    // Receives a frame per trigger while the camera is off, until the
    // connection is gone.
    void Serve(int client) override;
    // Gives back the link the task kept while it closed the connection.
    void Closed() override;
    // The task takes the link, unless the loop has it.
    bool ClaimForTask();
    // Sends the one trigger allowed to be outstanding, unless it is already.
    void TriggerOnce();
    // Copies the three doubles of the frame in `recvBuffer` to the loop.
    void StoreFrame();
    // Recv's end, after a receive of `n` bytes into `recvBuffer`.
    int Received(ssize_t n);
    // Drops the bytes queued on `fd` without waiting (task, with the link).
    static void DropQueuedFrames(int fd);

    long recvTimeoutNs = 0;  // one sample period
    // Set by ServeByLoop, before the loop's cycles or between them, on their
    // thread, and read only there.
    bool servedByLoop_ = false;
    FrameSource* source_ = nullptr;  // nullptr: the socket, clientSocket
};
