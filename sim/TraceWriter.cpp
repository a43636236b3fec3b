#include "sim/TraceWriter.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "framework/platform/Platform.h"

namespace sim {

namespace {

// The longest text of a double: "-2.2250738585072014e-308".
constexpr std::size_t kMaxNumberText = 24;

// The digits of `value`, at least `width` of them (leading zeros).
char* AppendDigits(char* p, std::uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < width);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// The shortest text that reads back to the same double ("0.00125",
// "-1.2345678901234567e-05", "nan", "inf"). std::to_chars allocates nothing,
// takes no lock and reads no locale: a crash handler may call it.
char* AppendExact(char* p, double v) {
    return std::to_chars(p, p + kMaxNumberText, v).ptr;
}

int ThisThread() { return static_cast<int>(::gettid()); }

}  // namespace

std::size_t FormatTraceRow(const TraceRow& r, char* text) {
    char* p = AppendExact(text, r.time);
    for (double v : {r.theta, r.thetaDot, r.phi, r.phiDot, r.current}) {
        *p++ = ',';
        p = AppendExact(p, v);
    }
    *p++ = ',';
    p = AppendDigits(p, r.motorEnable != 0 ? 1 : 0, 1);
    *p++ = ',';
    p = AppendExact(p, r.motorVolts);
    *p++ = '\n';
    return static_cast<std::size_t>(p - text);
}

TraceWriter::~TraceWriter() { Close(); }

std::string TraceWriter::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    fd_ = fd;
    if (!WriteText(kHeader, std::strlen(kHeader))) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        fd_ = -1;
        return reason;
    }
    ring_ = std::make_unique<TraceRow[]>(kRingRows);
    path_ = path;
    error_.store(0, std::memory_order_relaxed);
    return "";
}

void TraceWriter::Start() {
    if (fd_ < 0 || thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] {
        platform::UseSignalStack();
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
    if (fd_ >= 0 && ::close(fd_) != 0) Fail(errno);
    fd_ = -1;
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

// A row below the cut was published before the crash handler read the tail,
// so it was taken before the crash began (CrashBegins), or at the latest
// before the handler's first access.
void TraceWriter::CutAtCrash() {
    std::size_t none = kNoCut;
    cut_.compare_exchange_strong(none, tail_.load());
}

std::size_t TraceWriter::WritableTail() const {
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t cut = cut_.load();
    return cut < tail ? cut : tail;
}

TraceRow TraceWriter::LastRow() const {
    const std::size_t tail = WritableTail();
    if (!ring_ || tail == 0) return {};
    return ring_[(tail - 1) % kRingRows];
}

void TraceWriter::Flush() {
    const int self = ThisThread();
    int idle = 0;
    while (!drainer_.compare_exchange_weak(idle, self)) {
        idle = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Drain();
    drainer_.store(0);
}

void TraceWriter::FinishFromSignal(const TraceRow& last) {
    const int self = ThisThread();
    for (int waited = 0; waited < kFinishWaitMs * 10; ++waited) {
        int idle = 0;
        if (drainer_.compare_exchange_strong(idle, self) || idle == self) break;
        const timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
    }
    Drain();
    char text[kMaxRowText];
    WriteBatch(text, FormatTraceRow(last, text), 1);
    drainer_.store(0);
}

// Rows go out in batches of whole lines; the head moves past a batch once it
// is written, so that a drain taken over halfway writes no row twice but the
// batch under way.
void TraceWriter::Drain() {
    if (fd_ < 0) return;
    // Small enough for a signal stack.
    char batch[8 * 1024];
    std::size_t used = 0;
    std::size_t rows = 0;
    std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = WritableTail();
    for (; head != tail; ++head) {
        if (used + kMaxRowText > sizeof batch) {
            WriteBatch(batch, used, rows);
            head_.store(head, std::memory_order_release);
            used = 0;
            rows = 0;
        }
        used += FormatTraceRow(ring_[head % kRingRows], batch + used);
        ++rows;
    }
    WriteBatch(batch, used, rows);
    head_.store(head, std::memory_order_release);
}

// After a failed write the file stays as it was cut: a row written later,
// once there is room again, would hide the gap.
void TraceWriter::WriteBatch(const char* text, std::size_t bytes, std::size_t rows) {
    if (fd_ < 0) return;  // closed at exit: nothing more to write
    if (Failed()) {
        dropped_.fetch_add(rows, std::memory_order_relaxed);
        return;
    }
    if (WriteText(text, bytes)) return;
    Fail(errno);
    dropped_.fetch_add(rows, std::memory_order_relaxed);
}

bool TraceWriter::WriteText(const char* text, std::size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::write(fd_, text, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        text += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

void TraceWriter::Fail(int error) {
    int none = 0;
    if (!error_.compare_exchange_strong(none, error, std::memory_order_relaxed)) return;
    // Put together without the C library's formatting and written in one
    // call, as a crash handler's drain may come here.
    const char* reason = strerrordesc_np(error);
    char line[512];
    char* const end = line + sizeof line - 1;
    char* p = line;
    for (const char* part : {static_cast<const char*>(program_invocation_short_name), ": cannot write the trace ",
                             path_.c_str(), ": ", reason != nullptr ? reason : "unknown error"}) {
        while (*part != '\0' && p < end - 1) *p++ = *part++;
    }
    *p++ = '\n';
    (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(p - line));
}

}  // namespace sim
