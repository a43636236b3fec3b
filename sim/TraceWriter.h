// The rig's trace: the true plant state as CSV, one row per sync pulse.
//
// Rows are put into a fixed ring inside the bus write that raises the sync
// line (no allocation, no lock, no file access there); a thread of the writer
// turns them into text and writes the file every few tens of ms. A row that
// finds the ring full is dropped and counted.
//
// The file is written with write(2), whole rows at a time, and the rows are
// turned into text without the C library's formatting: a crash handler can
// then write the rows still in the ring and the last one itself, whatever the
// thread it interrupted was doing.
//
// A write or close that fails (a full disk) is said once on standard error,
// "<program>: cannot write the trace <path>: <reason>", the moment it is
// found; the rows it took are dropped, and Failed() tells the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// The row as one line of the file, with its line end: every value in the
// shortest text that reads back to the same bits. Returns the length; the
// line needs at most kMaxRowText bytes. Async-signal-safe.
constexpr std::size_t kMaxRowText = 256;
std::size_t FormatTraceRow(const TraceRow& row, char* text);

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
    bool IsOpen() const { return fd_ >= 0; }
    // Starts the thread that writes the rows out.
    void Start();
    // Ends the thread, writes what is left and closes the file.
    void Close();

    // One producer (the bus, under its lock). Never blocks; does nothing
    // while no file was opened.
    void Push(const TraceRow& row);
    // Writes every row pushed so far to the file. Safe from any thread.
    void Flush();
    // The row pushed last (all zeros before any): the ring keeps it until
    // kRingRows more are pushed. Async-signal-safe.
    TraceRow LastRow() const;
    // For a crash handler, before its first access of the rig: the rows
    // pushed from now on are never written (a row another thread is taking
    // meanwhile would show the crash stop's lines under an earlier time), and
    // LastRow is the last one before. Async-signal-safe; later calls keep
    // the first cut.
    void CutAtCrash();
    // For a crash handler, as the process ends without its exit handlers:
    // every row pushed so far, then `last`, written to the file as its last
    // lines. A flush under way on another thread is waited for (at most
    // kFinishWaitMs); one the handler interrupted is taken over.
    // Async-signal-safe.
    void FinishFromSignal(const TraceRow& last);
    // Rows that never reached the file: the ring was full, or the write
    // failed.
    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // True once a write or the close of the file failed.
    bool Failed() const { return error_.load(std::memory_order_relaxed) != 0; }

    static constexpr int kFinishWaitMs = 50;

private:
    void Drain();
    void WriteBatch(const char* text, std::size_t bytes, std::size_t rows);
    bool WriteText(const char* text, std::size_t bytes);
    // Keeps the first failure and says it; later ones add nothing.
    // Async-signal-safe.
    void Fail(int error);

    int fd_ = -1;
    std::string path_;
    std::atomic<int> error_{0};
    std::unique_ptr<TraceRow[]> ring_;
    std::atomic<std::size_t> head_{0};  // next row to write out
    std::atomic<std::size_t> tail_{0};  // next free slot
    // The tail at a crash handler's first access: no row from there on is
    // written. kNoCut until then.
    static constexpr std::size_t kNoCut = ~std::size_t{0};
    std::atomic<std::size_t> cut_{kNoCut};
    // The rows that may be written: those before the cut.
    std::size_t WritableTail() const;
    std::atomic<std::uint64_t> dropped_{0};
    // The thread id of the one drainer at a time (the thread, an exit flush,
    // a crash handler), or 0: a claim a crash handler can take over from the
    // thread it interrupted, where a mutex could not be.
    std::atomic<int> drainer_{0};
    std::thread thread_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};

}  // namespace sim
