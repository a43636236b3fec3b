// The vision computer: a TCP client of the controller's vision link. On every
// rising edge of SYNC_PULSE it takes a camera frame of the next marker
// (alternating 0, 1), sends it as one 24-byte frame - three little-endian
// doubles: marker identifier, x mm, y mm - and then toggles FRAME_TOGGLE, its
// answer latency after the edge.
//
// The answer is given inside the bus write that raises SYNC_PULSE: the frame
// goes out at once (non-blocking, on the established connection) and the line
// takes its new level once the latency has passed on the rig's clock. No
// thread has to wake within the controller's 0.6 ms frame wait, which a shared
// machine cannot promise. A thread of its own only connects, watches the
// connection and connects again after the controller closes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "sim/Camera.h"
#include "framework/platform/PiMutex.h"
#include "sim/Plant.h"

namespace sim {

// Where the vision computer's frames go instead of a socket: a link in memory
// to a receiver in the same thread (a lock-step run).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // As send() with MSG_DONTWAIT on a stream socket: the bytes taken, or -1
    // with errno EAGAIN when there is no room for them.
    virtual long Send(const std::uint8_t* bytes, std::size_t length) = 0;
    // The end of the connection, as shutdown(): the receiver reads 0 once it
    // has taken what was sent before.
    virtual void Shutdown() = 0;
};

class VisionComputer {
public:
    static constexpr int kFrameBytes = 24;
    static constexpr int kMaxFrameBytes = 256;  // the longest frame SetFrameBytes sends
    static constexpr std::uint8_t kTrailerByte = 0xFF;
    static constexpr int kRetryMs = 100;  // between connection attempts
    // Toggles still due at once; beyond that the oldest is applied early.
    static constexpr int kMaxPendingToggles = 256;
    static constexpr int kMaxFrameDelay = 64;

    // `busLock` guards the connection and the line: the rig holds it for the
    // whole of each port access.
    VisionComputer(platform::PiMutex& busLock, const Plant& plant, double noiseMm, std::uint64_t latencyNs, std::uint32_t seed);
    ~VisionComputer();
    VisionComputer(const VisionComputer&) = delete;
    VisionComputer& operator=(const VisionComputer&) = delete;

    // Starts connecting to 127.0.0.1:`port`, the first attempt after
    // `firstAttemptDelayMs`, then every kRetryMs until the controller accepts.
    // Each connection is answered from `cameraStartMs` after it was made.
    void Start(std::uint16_t port, std::uint64_t firstAttemptDelayMs, std::uint64_t cameraStartMs = 0);
    // Ends the connecting thread and closes the connection.
    void Stop();
    // Takes `fd`, one end of a connection made elsewhere (a socket pair in
    // lock-step), as its connection instead of connecting itself; no thread
    // watches it, and its camera answers from the next sync edge. The caller
    // closes it after Stop.
    void Connect(int fd);
    // The same with `sink` as its connection; the caller keeps it alive.
    void Connect(FrameSink& sink);

    // Called with the bus lock held, inside the write that raises SYNC_PULSE.
    void OnSyncRisingEdge(std::uint64_t now, const PlantState& state);
    // FRAME_TOGGLE's level at `now`, 0 or 1. Called with the bus lock held.
    std::uint8_t FrameToggle(std::uint64_t now);
    // When FRAME_TOGGLE next changes, after a FrameToggle call: the earliest
    // change still due; UINT64_MAX when none is (only a sync edge schedules
    // one). Called with the bus lock held.
    std::uint64_t NextToggle() const { return dueCount_ > 0 ? due_[dueHead_] : UINT64_MAX; }

    // Faults and scenario, each taking effect at the next sync edge; none of
    // them blocks, so they may be set from inside a bus access.
    //   SetSilent: nothing is sent and the line stays still.
    //   SetToggleOnly: the line announces a frame that is never sent.
    //   DropConnection: once, the connection is closed where the next frame
    //     was due (the line still announces it); the vision computer then
    //     connects again as after any end of its connection. Waits for a
    //     connection if there is none.
    //   SetFrameBytes: every frame goes out as `bytes` (1 to kMaxFrameBytes):
    //     fewer than 24 cut it short, more add a trailer of 0xFF bytes (each
    //     eight of them a NaN) after its 24 bytes.
    //   SetNonFinite: x and y go out as NaN; the identifier stays valid.
    //   SetLatency: the time from the sync edge to the line's change.
    //   SetFrameDelay: each frame shows the object as it was `frames` sync
    //     edges earlier (0 to kMaxFrameDelay; before that many edges, as at
    //     the first), a camera whose pipeline is that many frames deep.
    void SetSilent(bool silent) { silent_.store(silent, std::memory_order_relaxed); }
    void SetToggleOnly(bool on) { toggleOnly_.store(on, std::memory_order_relaxed); }
    void DropConnection() { dropPending_.store(true, std::memory_order_relaxed); }
    void SetFrameBytes(int bytes);
    void SetNonFinite(bool on) { nonFinite_.store(on, std::memory_order_relaxed); }
    void SetLatency(std::uint64_t ns) { latencyNs_.store(ns, std::memory_order_relaxed); }
    void SetNoise(double noiseMm);
    void SetFrameDelay(int frames);

    bool Connected() const { return connected_.load(std::memory_order_relaxed); }
    std::uint64_t Connections() const { return connections_.load(std::memory_order_relaxed); }
    std::uint64_t FramesSent() const { return framesSent_.load(std::memory_order_relaxed); }
    // Sync edges that got no frame: not connected, silent, toggling only,
    // dropping the connection, or the socket full.
    std::uint64_t Unanswered() const { return unanswered_.load(std::memory_order_relaxed); }

    // The frame's bytes as they go on the wire.
    static void Encode(const CameraFrame& frame, std::uint8_t (&bytes)[kFrameBytes]);

private:
    void Run(std::uint16_t port, std::uint64_t firstAttemptDelayMs, std::uint64_t cameraStartMs);
    bool Pause(std::uint64_t ms);  // false when stopping
    void WatchUntilClosed(int fd);
    void Install(int fd);
    void Remove(int fd);
    // Queues the line's change for `latency` after the edge at `now`.
    void ScheduleToggle(std::uint64_t now);

    platform::PiMutex& busLock_;
    Camera camera_;
    std::atomic<std::uint64_t> latencyNs_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> toggleOnly_{false};
    std::atomic<bool> dropPending_{false};
    std::atomic<int> frameBytes_{kFrameBytes};
    std::atomic<bool> nonFinite_{false};

    // The connection's end, as ::shutdown does it.
    void ShutdownConnection();

    // Guarded by the bus lock.
    int fd_ = -1;
    FrameSink* sink_ = nullptr;  // instead of fd_
    bool broken_ = false;
    int nextMarker_ = 0;
    std::uint8_t level_ = 0;
    std::uint64_t due_[kMaxPendingToggles] = {};
    int dueHead_ = 0;
    int dueCount_ = 0;
    // The object at the last kMaxFrameDelay + 1 sync edges, newest at
    // pastHead_; `seen_` edges so far (capped).
    int frameDelay_ = 0;
    PlantState past_[kMaxFrameDelay + 1] = {};
    int pastHead_ = 0;
    int seen_ = 0;

    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> framesSent_{0};
    std::atomic<std::uint64_t> unanswered_{0};

    std::thread thread_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};

}  // namespace sim
