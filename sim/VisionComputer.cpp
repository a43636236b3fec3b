#include "sim/VisionComputer.h"

#include "framework/platform/Platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "framework/platform/Platform.h"

namespace sim {

VisionComputer::VisionComputer(platform::PiMutex& busLock, const Plant& plant, double noiseMm, std::uint64_t latencyNs,
                               std::uint32_t seed)
    : busLock_(busLock), camera_(plant, noiseMm, seed), latencyNs_(latencyNs) {}

VisionComputer::~VisionComputer() { Stop(); }

void VisionComputer::Encode(const CameraFrame& frame, std::uint8_t (&bytes)[kFrameBytes]) {
    const double values[3] = {frame.id, frame.xMm, frame.yMm};
    for (int i = 0; i < 3; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(values[i]);
        for (int k = 0; k < 8; ++k) bytes[8 * i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
}

void VisionComputer::SetNoise(double noiseMm) {
    std::lock_guard lock(busLock_);
    camera_.SetNoise(noiseMm);
}

void VisionComputer::SetFrameBytes(int bytes) {
    frameBytes_.store(bytes < 1 ? 1 : bytes > kMaxFrameBytes ? kMaxFrameBytes : bytes, std::memory_order_relaxed);
}

void VisionComputer::SetFrameDelay(int frames) {
    std::lock_guard lock(busLock_);
    frameDelay_ = frames < 0 ? 0 : frames > kMaxFrameDelay ? kMaxFrameDelay : frames;
}

void VisionComputer::Connect(int fd) { Install(fd); }

void VisionComputer::Connect(FrameSink& sink) {
    {
        std::lock_guard lock(busLock_);
        sink_ = &sink;
    }
    Install(-1);
}

void VisionComputer::ShutdownConnection() {
    if (sink_ != nullptr)
        sink_->Shutdown();
    else
        ::shutdown(fd_, SHUT_RDWR);
}

void VisionComputer::OnSyncRisingEdge(std::uint64_t now, const PlantState& current) {
    // The camera sees every edge, answered or not: its pipeline runs on.
    pastHead_ = (pastHead_ + 1) % (kMaxFrameDelay + 1);
    past_[pastHead_] = current;
    if (seen_ <= kMaxFrameDelay) ++seen_;
    const int back = frameDelay_ < seen_ ? frameDelay_ : seen_ - 1;
    const PlantState& state = past_[(pastHead_ + kMaxFrameDelay + 1 - back) % (kMaxFrameDelay + 1)];
    if ((fd_ < 0 && sink_ == nullptr) || broken_ || silent_.load(std::memory_order_relaxed)) {
        unanswered_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (dropPending_.exchange(false, std::memory_order_relaxed)) {
        // The connection ends with a FIN where the frame was due; the watching
        // thread sees it broken and connects again.
        broken_ = true;
        ShutdownConnection();
        unanswered_.fetch_add(1, std::memory_order_relaxed);
        ScheduleToggle(now);
        return;
    }
    if (toggleOnly_.load(std::memory_order_relaxed)) {
        unanswered_.fetch_add(1, std::memory_order_relaxed);
        ScheduleToggle(now);
        return;
    }
    CameraFrame frame = camera_.Capture(state, nextMarker_);
    if (nonFinite_.load(std::memory_order_relaxed)) {
        frame.xMm = std::numeric_limits<double>::quiet_NaN();
        frame.yMm = std::numeric_limits<double>::quiet_NaN();
    }
    std::uint8_t encoded[kFrameBytes];
    Encode(frame, encoded);
    std::uint8_t bytes[kMaxFrameBytes];
    std::memset(bytes, kTrailerByte, sizeof bytes);
    std::memcpy(bytes, encoded, sizeof encoded);
    const int length = frameBytes_.load(std::memory_order_relaxed);
    const ssize_t sent = sink_ != nullptr ? sink_->Send(bytes, static_cast<std::size_t>(length))
                                          : ::send(fd_, bytes, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(length)) {
        unanswered_.fetch_add(1, std::memory_order_relaxed);
        // A full socket (the controller not reading) drops this frame alone;
        // a part-sent frame would shift every later one, and a failed send
        // means the connection is gone: either way, start a new connection.
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            broken_ = true;
            ShutdownConnection();
        }
        return;
    }
    framesSent_.fetch_add(1, std::memory_order_relaxed);
    nextMarker_ ^= 1;
    ScheduleToggle(now);
}

void VisionComputer::ScheduleToggle(std::uint64_t now) {
    if (dueCount_ == kMaxPendingToggles) {
        level_ ^= 1;
        dueHead_ = (dueHead_ + 1) % kMaxPendingToggles;
        --dueCount_;
    }
    due_[(dueHead_ + dueCount_) % kMaxPendingToggles] = now + latencyNs_.load(std::memory_order_relaxed);
    ++dueCount_;
}

std::uint8_t VisionComputer::FrameToggle(std::uint64_t now) {
    while (dueCount_ > 0 && due_[dueHead_] <= now) {
        level_ ^= 1;
        dueHead_ = (dueHead_ + 1) % kMaxPendingToggles;
        --dueCount_;
    }
    return level_;
}

void VisionComputer::Start(std::uint16_t port, std::uint64_t firstAttemptDelayMs, std::uint64_t cameraStartMs) {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this, port, firstAttemptDelayMs, cameraStartMs] {
        platform::UseSignalStack();
        platform::pthread_setname_np(platform::pthread_self(), "rig vision");
        Run(port, firstAttemptDelayMs, cameraStartMs);
    });
}

void VisionComputer::Stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    {
        // Wakes the watching thread out of its poll.
        std::lock_guard lock(busLock_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
}

bool VisionComputer::Pause(std::uint64_t ms) {
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

namespace {

int ConnectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Each frame leaves at once, not held back to be merged with the next.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

void VisionComputer::Install(int fd) {
    std::lock_guard lock(busLock_);
    fd_ = fd;
    broken_ = false;
    nextMarker_ = 0;
    connected_.store(true, std::memory_order_relaxed);
    connections_.fetch_add(1, std::memory_order_relaxed);
}

void VisionComputer::Remove(int fd) {
    {
        std::lock_guard lock(busLock_);
        fd_ = -1;
        connected_.store(false, std::memory_order_relaxed);
    }
    ::close(fd);
}

void VisionComputer::Run(std::uint16_t port, std::uint64_t firstAttemptDelayMs, std::uint64_t cameraStartMs) {
    if (firstAttemptDelayMs > 0 && !Pause(firstAttemptDelayMs)) return;
    for (;;) {
        {
            std::lock_guard lock(stopMutex_);
            if (stopping_) return;
        }
        const int fd = ConnectTo(port);
        if (fd < 0) {
            if (!Pause(kRetryMs)) return;
            continue;
        }
        // The connection is made as soon as the controller listens, before
        // its link has accepted it; frames sent meanwhile would pile up in
        // the connection, and the link takes one receive for one frame. The
        // vision computer's camera starts a moment after the connection.
        if (cameraStartMs > 0 && !Pause(cameraStartMs)) {
            ::close(fd);
            return;
        }
        Install(fd);
        WatchUntilClosed(fd);
        Remove(fd);
    }
}

void VisionComputer::WatchUntilClosed(int fd) {
    // The controller never sends: the socket turns readable only at its end
    // of the connection (or with bytes that mean nothing here).
    for (;;) {
        {
            std::lock_guard lock(stopMutex_);
            if (stopping_) return;
        }
        {
            std::lock_guard lock(busLock_);
            if (broken_) return;
        }
        pollfd watch{fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&watch, 1, kRetryMs);
        if (ready <= 0) continue;
        if (watch.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return;
        char discard[64];
        const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

}  // namespace sim
