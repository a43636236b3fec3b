// The rig's trace: the true plant state as CSV, one row per sync pulse.
//
// Rows are put into a fixed ring inside the bus write that raises the sync
// line (no allocation, no lock, no file access there); a thread of the writer
// turns them into text and writes the file every few tens of ms. A row that
// finds the ring full is dropped and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

struct TraceRow {
    double time = 0.0;      // s since the rig started
    double theta = 0.0;     // rad
    double thetaDot = 0.0;  // rad/s
    double phi = 0.0;       // rad
    double phiDot = 0.0;    // rad/s
    double current = 0.0;   // A, what flows in the motor
    int motorEnable = 0;    // the MOTOR_ENABLE line, 0 or 1
    double motorVolts = 0.0;  // V on analog output 0, the amplifier's command
};

class TraceWriter {
public:
    static constexpr std::size_t kRingRows = 16384;  // about 20 s at 800 Hz
    static constexpr int kDrainMs = 50;
    static constexpr const char* kHeader = "time,theta,theta_dot,phi,phi_dot,current,motor_enable,motor_volts\n";

    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Creates (truncates) the file and writes the header; "" when done, else
    // the system's reason.
    std::string Open(const std::string& path);
    bool IsOpen() const { return file_ != nullptr; }
    // Starts the thread that writes the rows out.
    void Start();
    // Ends the thread, writes what is left and closes the file.
    void Close();

    // One producer (the bus, under its lock). Never blocks; does nothing
    // while no file was opened.
    void Push(const TraceRow& row);
    // Writes every row pushed so far to the file. Safe from any thread.
    void Flush();
    // Flush, if `lock` gets the drain lock (a crash handler's bounded try).
    void TryFlush(bool (*lock)(std::mutex&));
    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void FlushLocked();
    std::FILE* file_ = nullptr;
    std::unique_ptr<TraceRow[]> ring_;
    std::atomic<std::size_t> head_{0};  // next row to write out
    std::atomic<std::size_t> tail_{0};  // next free slot
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex drainMutex_;  // one drainer at a time (the thread, or an exit flush)
    std::thread thread_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};

}  // namespace sim
