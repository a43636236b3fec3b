// A handler that runs in a thread of its own, once per hardware interrupt on
// one IRQ line. The thread attaches an interrupt event to the line, waits for
// the interrupt, re-enables the line and calls the handler, forever. No code
// of the program runs in interrupt context.
#pragma once

#include <atomic>

#include "framework/platform/Platform.h"

// The attachment of the one interrupt task the program has.
extern int interruptId;

class InterruptTask {
public:
    InterruptTask();
    ~InterruptTask() = default;  // neither detaches the interrupt nor ends the thread
    InterruptTask(const InterruptTask&) = delete;
    InterruptTask& operator=(const InterruptTask&) = delete;

    // The handler: runs in the interrupt thread once per interrupt, after the
    // line has been re-enabled.
    virtual void IntTask() = 0;

    // Starts the interrupt thread at `priority` for line `irq`. Returns 1; a
    // thread that cannot start ends the process with exit status 1. A line
    // that cannot be attached is reported once by the thread, which then
    // ends: the program runs on without the handler.
    int Init(const char* name, int priority, int irq);

    static void* IntThread(void* task);

    std::atomic<bool> inHandler;  // true while IntTask() runs; written by the interrupt thread only
    int irq;
    const char* name;
    platform::ThreadId intThreadId;
};
