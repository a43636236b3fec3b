// A task whose body runs in a thread of its own and is released by triggers:
// pulses any thread sends with Trigger(value), taken one at a time by the
// body's TriggerWait(). A time-critical thread hands work to a lower-priority
// one this way without ever waiting for it.
#pragma once

#include "framework/platform/Platform.h"

class AperiodicTask {
public:
    AperiodicTask();
    ~AperiodicTask() = default;  // releases nothing: the task lives as long as the process
    AperiodicTask(const AperiodicTask&) = delete;
    AperiodicTask& operator=(const AperiodicTask&) = delete;

    // The body: loops, calling TriggerWait() once per pass. Runs in the task
    // thread at `priority`.
    virtual void Task() = 0;

    // Creates the channel and the connection and starts the task thread at
    // `priority`. Any failure ends the process with exit status 1.
    void Init(const char* name, int priority);
    // Init's first half: the channel and the connection that carry the
    // triggers, without the thread. Whoever calls TriggerWait then takes
    // them: a test that plays the body on its own thread. Any failure ends
    // the process with exit status 1.
    void OpenChannel(const char* name, int priority);
    // Sends one trigger carrying `value` at the task's priority. Never waits
    // for the body; called up to once per cycle of the 800 Hz loop, so it
    // allocates nothing. Only after Init. A failure ends the process.
    void Trigger(int value);
    // Called by the body only: waits for the next trigger and returns its
    // value, or -1 for a pulse that is not a trigger (consumed). Triggers are
    // taken in the order sent. A failure to receive ends the process.
    int TriggerWait();

    static void* TaskThread(void* task);

    // Written by Init before the thread exists, only read afterwards.
    int chid;
    int coid;
    int priority;
    const char* name;
    platform::ThreadId taskThreadId;
};
