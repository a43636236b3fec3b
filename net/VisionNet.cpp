#include "net/VisionNet.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>


VisionNet::VisionNet() : LinkServer("VisionNet", nullptr) {}

void VisionNet::AddSignal(int i, double* target) {
    if (initialized || i < 0 || i >= kSignals) {
        return;
    }
    signals[i] = target;
}

void VisionNet::BindCamera(std::atomic<int>* flag) {
    if (initialized) {
        return;
    }
    camera = flag;
}

void VisionNet::sig_handler(int) {}

int VisionNet::TcpIpInit() {
    return OpenServer(kPort, kBacklog, sig_handler);
}

int VisionNet::Init(double rate, int priority) {
    if (servedByLoop_) {
        return -1;  // the loop serves the link; no task may take its frames
    }
    initialized = 1;
    sampleRate = rate;
    // A rate that is no positive number gives no wait at all: Recv then only
    // takes a frame that is already there.
    recvTimeoutNs = rate > 0.0 && std::isfinite(rate) ? std::lround(1e9 / rate) : 0;
    if (TcpIpInit() == -1) {
        return -1;
    }
    AperiodicTask::Init("VisionNet Task", priority);
    return 1;
}

void VisionNet::ServeByLoop(int fd) {
    if (initialized) {
        return;
    }
    servedByLoop_ = true;
    source_ = nullptr;
    clientSocket = fd;
    connected = fd != -1;
    connectionEnded = false;
    pendingTrigger = 0;
    processCount = 0;
}

void VisionNet::ServeByLoop(FrameSource& source) {
    if (initialized) {
        return;
    }
    servedByLoop_ = true;
    source_ = &source;
    clientSocket = -1;
    connected = true;
    connectionEnded = false;
    pendingTrigger = 0;
    processCount = 0;
}

void VisionNet::TriggerOnce() {
    if (servedByLoop_) {
        return;  // no task to wake: the end stays marked for the caller
    }
    // Called only from the loop's thread and the task only clears the flag,
    // so the test and the store cannot race into a second trigger.
    if (pendingTrigger.load() == 0) {
        pendingTrigger = 1;
        Trigger(0);
    }
}

bool VisionNet::ClaimForLoop() {
    // Only the loop stores kLoop: finding it, the loop has the link already.
    if (receiver.load(std::memory_order_relaxed) == kLoop) {
        return true;
    }
    // Acquires what the task stored under its claim (the frame's doubles,
    // recvBuffer) before the loop writes them itself.
    int nobody = kNobody;
    return receiver.compare_exchange_strong(nobody, kLoop, std::memory_order_acquire, std::memory_order_relaxed);
}

bool VisionNet::ClaimForTask() {
    int nobody = kNobody;
    return receiver.compare_exchange_strong(nobody, kTask, std::memory_order_acquire, std::memory_order_relaxed);
}

void VisionNet::Process() {
    if (receiver.load(std::memory_order_relaxed) == kLoop) {
        receiver.store(kNobody, std::memory_order_release);
    }
    if (!connected || !initialized) {
        return;
    }
    if (++processCount != kDecimation) {
        return;
    }
    processCount = 0;
    TriggerOnce();
}

void VisionNet::StoreFrame() {
    for (int i = 0; i < kSignals; ++i) {
        std::memcpy(signals[i], recvBuffer + i * sizeof(double), sizeof(double));
    }
}

int VisionNet::Recv() {
    using Clock = std::chrono::steady_clock;
    if (!ClaimForLoop()) {
        return RECV_TIMEOUT;  // the task is inside its receive: nothing for the loop
    }
    if (connectionEnded) {
        return 0;  // reported already; the task closes the descriptor
    }
    ssize_t n;
    if (source_ != nullptr) {
        // The sender runs in the loop's own thread: a frame that is not there
        // now cannot come while the loop waits.
        n = source_->Take(recvBuffer, sizeof recvBuffer);
        if (n < 0) {
            return RECV_TIMEOUT;
        }
        return Received(n);
    }
    const int fd = clientSocket;
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(recvTimeoutNs);
    for (;;) {
        // The frame is normally queued already when the loop gets here, so
        // the first receive takes it without waiting. On a closed descriptor
        // (-1) it fails at once.
        n = recv(fd, recvBuffer, sizeof recvBuffer, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return RECV_TIMEOUT;
        }
        pollfd ready{fd, POLLIN, 0};
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        ppoll(&ready, 1, &wait, nullptr);  // whatever it says, the next receive tells
    }
    return Received(n);
}

int VisionNet::Received(ssize_t n) {
    if (n >= kFrameBytes) {
        StoreFrame();
    } else if (n == 0) {
        // The task owns the descriptor: it closes it, once, when it wakes.
        connectionEnded = true;
        TriggerOnce();
    }
    // 1 to 23 bytes: no whole frame, nothing stored, so the loop sees the
    // marker identifier it set before the receive.
    return static_cast<int>(n);
}

// The vision computer sends a frame for every sync pulse, camera on or off.
// Frames that queued while this task waited for its turn (a loaded machine)
// are older than the one just taken, and a receive of 128 bytes can end inside
// one of them: the loop's receives would then start mid-frame and take an x
// for the marker identifier. Dropped before the camera comes on, they leave
// the loop to start on the next whole frame.
void VisionNet::DropQueuedFrames(int fd) {
    unsigned char stale[kRecvBytes];
    while (recv(fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
    }
}

bool VisionNet::Admit(int) {
    connectionEnded = false;
    printf("\nVisionNet accepted the connection from the vision system\n");
    return true;
}

void VisionNet::Closed() {
    connectionEnded = false;  // Recv fails at once from now on
    // Kept by the task when its own receive met the end: until the
    // descriptor was closed and clientSocket -1, the loop could not take the
    // link and receive on a number that a new socket may have got.
    int task = kTask;
    receiver.compare_exchange_strong(task, kNobody, std::memory_order_release, std::memory_order_relaxed);
}

void VisionNet::Serve(int fd) {
    for (;;) {
        if (TriggerWait() == -1) {
            continue;  // a pulse that is no trigger of ours
        }
        if (!TakeTrigger() || !ReceiveForTrigger(fd)) {
            return;
        }
    }
}

bool VisionNet::TakeTrigger() {
    // Cleared before the end is looked at. Recv marks the end and then
    // sends a trigger unless one is outstanding: an end marked after this
    // store comes with a trigger of its own, one marked before it is seen
    // below. Cleared after the look, an end marked in between would find
    // the trigger still outstanding, send none, and leave this task asleep
    // with the connection open.
    pendingTrigger = 0;
    if (connectionEnded) {
        // The loop's Recv met the end of the connection.
        printf("VisionNet: The connection is closed.\n");
        return false;
    }
    return true;
}

bool VisionNet::ReceiveForTrigger(int fd) {
    if (camera->load() != 0) {
        // The loop receives every frame itself while the camera is on.
        return true;
    }
    // Waits for the vision computer without taking a byte: the operator
    // may switch the camera on meanwhile, and the frame that answers the
    // loop's next pulse is the loop's. Triggers sent during the wait are
    // one at most: the next pass takes it.
    pollfd ready{fd, POLLIN, 0};
    poll(&ready, 1, -1);  // whatever it says, the receive below tells
    if (!ClaimForTask()) {
        return true;  // the loop has the link: what came is its
    }
    const ssize_t n = recv(fd, recvBuffer, sizeof recvBuffer, MSG_DONTWAIT);
    if (n == 0) {
        // The link stays the task's until the connection is closed.
        printf("VisionNet: The connection is closed.\n");
        return false;
    }
    const bool frame = n >= kFrameBytes;
    if (frame) {
        StoreFrame();
        DropQueuedFrames(fd);
    }
    // Releases the doubles stored to the loop's next claim. The camera
    // goes on after that, so its first cycle finds the link free.
    receiver.store(kNobody, std::memory_order_release);
    // The operator may have switched the camera on in the meantime and
    // said so; the line is said by whoever switched it.
    if (frame && camera->exchange(1) == 0) {
        printf("camera is ON.\n");
    }
    // Nothing waiting (the loop took it first), a failed receive, or
    // fewer than 24 bytes: no frame; wait for the next trigger.
    return true;
}
