#include "sim/TraceWriter.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/platform/Platform.h"

namespace sim {

TraceWriter::~TraceWriter() { Close(); }

std::string TraceWriter::Open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return std::strerror(errno);
    ring_ = std::make_unique<TraceRow[]>(kRingRows);
    std::fputs(kHeader, file);
    file_ = file;
    return "";
}

void TraceWriter::Start() {
    if (file_ == nullptr || thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] {
        platform::pthread_setname_np(platform::pthread_self(), "rig trace");
        std::unique_lock lock(stopMutex_);
        while (!stopSignal_.wait_for(lock, std::chrono::milliseconds(kDrainMs), [this] { return stopping_; })) {
            lock.unlock();
            Flush();
            lock.lock();
        }
    });
}

void TraceWriter::Close() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (thread_.joinable()) thread_.join();
    Flush();
    std::lock_guard lock(drainMutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void TraceWriter::Push(const TraceRow& row) {
    if (!ring_) return;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= kRingRows) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring_[tail % kRingRows] = row;
    tail_.store(tail + 1, std::memory_order_release);
}

void TraceWriter::Flush() {
    std::lock_guard lock(drainMutex_);
    FlushLocked();
}

void TraceWriter::TryFlush(bool (*lock)(std::mutex&)) {
    if (!lock(drainMutex_)) return;
    std::lock_guard hold(drainMutex_, std::adopt_lock);
    FlushLocked();
}

void TraceWriter::FlushLocked() {
    if (file_ == nullptr) return;
    std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    for (; head != tail; ++head) {
        const TraceRow& r = ring_[head % kRingRows];
        std::fprintf(file_, "%.6f,%.9g,%.9g,%.9g,%.9g,%.9g,%d,%.9g\n", r.time, r.theta, r.thetaDot, r.phi,
                     r.phiDot, r.current, r.motorEnable, r.motorVolts);
        head_.store(head + 1, std::memory_order_release);
    }
    std::fflush(file_);
}

}  // namespace sim
