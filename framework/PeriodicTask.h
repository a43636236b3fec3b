// A task whose body runs once per system clock tick.
//
// Init sets the system tick to the requested period, reads back the tick in
// force and arms a repeating timer at that tick. Each expiry's pulse reaches
// a control thread, which releases the body through `timerSem`, or counts an
// overrun and skips the tick when the body is still busy with its cycle.
#pragma once

#include <semaphore.h>

#include <atomic>

#include "framework/platform/Platform.h"

class PeriodicTask {
public:
    PeriodicTask();
    ~PeriodicTask() = default;  // stops nothing: the task lives as long as the process
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // The body: loops, calling TimerWait() at the start of every cycle. Runs
    // in the body's thread at `priority` - 1.
    virtual void Task() = 0;

    // `rate`: requested tick rate in Hz; `*achievedRate` receives the rate of
    // the tick in force. The control thread and the timer pulses run at
    // `priority`, the body at `priority` - 1. Any failure ends the process
    // with exit status 1.
    int Init(const char* name, double rate, double* achievedRate, int priority);
    // The clock and timer part of Init: 1, or -1 at the first failing step.
    int InitTimer(int priority, double rate, double* achievedRate);

    static void* TimerThread(void* task);
    static void* TimerControlThread(void* task);

    // Called by the body at the start of each cycle: blocks until the next
    // released tick. 1, or -1 when the wait fails (reported; the body decides).
    int TimerWait();

    // Written by the control thread only, read by the console. Whole-word
    // accesses: no lock.
    std::atomic<int> overrunCount;
    // Written by the body only, read by the control thread at every tick.
    std::atomic<bool> busy;
    sem_t timerSem;  // posted once per released tick
    int chid;        // receives the timer pulses
    int coid;        // the timer's pulse target
    platform::TimerId timer = -1;  // the tick's timer, once InitTimer has made it
    const char* name;
    platform::ThreadId timerThreadId;         // runs Task()
    platform::ThreadId timerControlThreadId;  // receives the pulses
};
