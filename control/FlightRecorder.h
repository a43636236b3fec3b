// The flight recorder: the loop's last seconds, every cycle, in a ring kept
// in memory that outlives the process, and copied to the box's file.
//
// Start-up takes the box's file (BoxFile: only a box or a new name, locked
// for the run), makes the ring in the memory file system, maps, locks and
// fills it and writes the header (Open), and arms the recorder (Arm): from
// then on every cycle of the loop leaves one entry with its timing, every
// port access and clock reading it made, the vision frame it received, the
// operator's settings it took, and the loop's state after it. A thread of
// low priority copies the completed cycles into the box's file about once a
// second; the loop never waits for it. The program's end (platform's end
// hook) adds the end record and copies the rest, and the ring goes; a crash
// handler's end adds the record async-signal-safely and leaves the ring, as
// a run killed outright (SIGKILL) does, for whoever opens the box next to
// complete it from (BoxRing.h).
//
// Every other port access, of whichever thread (the console, the shutdown,
// the stops, the exit handlers, a crash handler), goes to a second ring of
// the file, placed among the loop's accesses, so that the box holds the
// last writes of the motor's lines whoever made them.
//
// Real-time path (BeginCycle, EndCycle and the access tap between them):
// stores into memory mapped and locked at start-up, which the kernel never
// writes back and so never protects again, and reads of the processor's
// clock through the vDSO; no system call, no allocation, no lock, no page
// fault.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/BoxFormat.h"
#include "control/BoxFile.h"
#include "control/SampleLoopTask.h"

class FlightRecorder {
public:
    FlightRecorder() = default;
    ~FlightRecorder();
    FlightRecorder(const FlightRecorder&) = delete;
    FlightRecorder& operator=(const FlightRecorder&) = delete;

    // Makes the box at `path` and its ring for `seconds` of cycles at `rate`
    // Hz and writes the header (`settings`: the build kind and what else
    // describes the run; the HALVIK_ environment is added). The file appears
    // at `path` only once it is whole: an older box there is replaced, never
    // cut short. `copier`: a thread copies the ring into the file about once
    // a second (a run in lock-step, whose process has one thread, copies at
    // its end only). False with one line in `*error` when the box may not be
    // taken (BoxFile) or cannot be made.
    bool Open(const std::string& path, double seconds, double rate, const std::string& settings, std::string* error,
              bool copier = true);
    bool IsOpen() const { return header_ != nullptr; }

    // Start-up, once the loop runs: its threads' scheduling and placement,
    // and the tick timer's absolute schedule, into the header.
    void NoteLoop(const SampleLoopTask& loop);

    // Installs the access tap and the end hook and records `loop`'s cycles
    // from now on, with the first bytes of each frame received into `frame`
    // (the vision link's receive buffer, at least blackbox::kFrameBytes long;
    // nullptr: none recorded). One recorder is armed in a process at a time;
    // Disarm (and the destructor) take them away again.
    void Arm(SampleLoopTask& loop, const unsigned char* frame);
    void Disarm();

    // The loop, at the start and the end of each cycle.
    void BeginCycle(const SampleLoopTask& loop, const SampleLoopTask::LoopState& s);
    void EndCycle(const SampleLoopTask& loop, const SampleLoopTask::LoopState& s);

    // The loop's state as the box holds it, and back: the replay starts a
    // loop from the state an entry recorded.
    // `withVnum`: vnum too, which is the vision link task's while the camera
    // is off (the task stores the frames it takes then).
    static void Capture(const SampleLoopTask& loop, const SampleLoopTask::LoopState& s, blackbox::State* state,
                        bool withVnum = true);
    static void Restore(const blackbox::State& state, SampleLoopTask& loop, SampleLoopTask::LoopState& s);

    // The end record of an end that no exit brings (a run in lock-step
    // whose time is up), as the program's end hook writes it.
    void WriteEnd(int status, int signo, const char* report);

    // One port access of any thread but the loop inside its cycle (the
    // access tap's), placed among the loop's accesses. Async-signal-safe.
    void RecordOther(std::uint16_t port, std::uint8_t value, std::uint8_t flags);

    // Copies the whole cycles not yet in the box's file, and the header,
    // into it and makes them durable; what the copier does each second.
    // False when the file cannot be written (said once on standard error).
    bool Flush();

    // Where the ring lives while the run does.
    const std::string& RingPath() const { return ringPath_; }

    // Cycles begun since Arm.
    std::uint64_t Cycles() const { return sequence_.load(std::memory_order_relaxed); }

private:
    static void OnEnd(int status, int signo, const char* report);
    void Finish(blackbox::Cycle& c, const SampleLoopTask& loop, const SampleLoopTask::LoopState& s);

    bool CopyRing(bool last);
    void StopCopier();
    void Close();

    std::string path_;
    BoxFile file_;
    std::string ringPath_;
    void* mapping_ = nullptr;
    std::size_t bytes_ = 0;
    blackbox::Header* header_ = nullptr;
    blackbox::Cycle* slots_ = nullptr;
    std::uint64_t slotCount_ = 0;
    blackbox::Other* others_ = nullptr;
    std::uint32_t othersSlots_ = 0;
    std::atomic<std::uint64_t> othersCount_{0};
    // Written by the loop's thread alone; read by the ending thread too.
    std::atomic<std::uint64_t> sequence_{0};
    SampleLoopTask* loop_ = nullptr;
    const unsigned char* frame_ = nullptr;  // the vision link's receive buffer
    // vnum as the loop's last camera cycle left it: what a cycle with the
    // camera off records, since the loop reads vnum only in camera cycles
    // and the link's task may be storing a frame into it meanwhile.
    double loopsVnum_[3] = {0.0, 0.0, 0.0};
    // The cycle in progress and its LoopState, for an end inside it.
    const SampleLoopTask::LoopState* state_ = nullptr;

    // The copy into the box's file. copyMutex_ keeps the copier's rounds
    // and the end's last copy apart; a process forked from this one (a
    // death test's child) has no copier and takes no lock.
    std::unique_ptr<std::thread> copier_;
    int copierPid_ = 0;
    std::mutex copyMutex_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::uint64_t copied_ = 0;          // the box's file holds the cycles up to this one
    bool copyFailed_ = false;           // said once
    std::atomic<bool> finished_{false};  // the last copy is done: the ring is gone
    std::vector<blackbox::Cycle> buffer_;
    std::vector<blackbox::Other> othersBuffer_;  // the copier's copy of the other threads' ring
};
