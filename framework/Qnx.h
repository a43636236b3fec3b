// Thread creation: the one way the program starts a thread.
#pragma once

#include "framework/platform/Platform.h"

// Starts a detached thread that runs entry(argument) under SCHED_FIFO at
// exactly `priority` (1..99), whatever the creating thread's priority, and
// stores its id through `threadId`. Returns 1, or -1 when any step fails (a
// refused priority creates no thread). Prints nothing: the caller reports.
// `threadName` (cut to 15 characters) names the thread; none: it keeps its
// creator's name.
int InitThread(platform::ThreadId* threadId, int priority, void* (*entry)(void*), void* argument,
               const char* threadName = nullptr);
