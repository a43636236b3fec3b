// The flight recorder: the loop's last seconds, every cycle, in a ring inside
// a file mapping, so that they are on disk whatever ends the process.
//
// Start-up makes the file, sizes it, maps and locks it and writes the header
// (Open), and arms the recorder (Arm): from then on every cycle of the loop
// leaves one entry with its timing, every port access and clock reading it
// made, the vision frame it received, the operator's settings it took, and
// the loop's state after it. The program's end (platform's end hook) adds
// the end record; a crash handler's end does too, async-signal-safely. A run
// killed outright (SIGKILL) leaves the ring up to its last whole cycle.
//
// Every other port access, of whichever thread (the console, the shutdown,
// the stops, the exit handlers, a crash handler), goes to a second ring of
// the file, placed among the loop's accesses, so that the box holds the
// last writes of the motor's lines whoever made them.
//
// Real-time path (BeginCycle, EndCycle and the access tap between them):
// stores into memory mapped and locked at start-up, and reads of the
// processor's clock through the vDSO; no system call, no allocation, no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "blackbox/BoxFormat.h"
#include "control/SampleLoopTask.h"

class FlightRecorder {
public:
    FlightRecorder() = default;
    ~FlightRecorder();
    FlightRecorder(const FlightRecorder&) = delete;
    FlightRecorder& operator=(const FlightRecorder&) = delete;

    // Makes the file at `path` for `seconds` of cycles at `rate` Hz and
    // writes its header (`settings`: the build kind and what else describes
    // the run; the HALVIK_ environment is added). The file appears at `path`
    // only once it is whole: an older file there, or one another process
    // still maps, is replaced, never cut short. False with one line in
    // `*error` when it cannot be made.
    bool Open(const std::string& path, double seconds, double rate, const std::string& settings, std::string* error);
    bool IsOpen() const { return header_ != nullptr; }

    // Start-up, once the loop runs: its threads' scheduling and placement,
    // and the tick timer's absolute schedule, into the header.
    void NoteLoop(const SampleLoopTask& loop);

    // Installs the access tap and the end hook and records `loop`'s cycles
    // from now on. One recorder is armed in a process at a time; Disarm
    // (and the destructor) take them away again.
    void Arm(SampleLoopTask& loop);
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

    // Cycles begun since Arm.
    std::uint64_t Cycles() const { return sequence_.load(std::memory_order_relaxed); }

private:
    static void OnEnd(int status, int signo, const char* report);
    void Finish(blackbox::Cycle& c, const SampleLoopTask& loop, const SampleLoopTask::LoopState& s);

    std::string path_;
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
};
