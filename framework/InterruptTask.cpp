#include "framework/InterruptTask.h"

#include <cstdio>

#include "framework/FatalExit.h"
#include "framework/Qnx.h"

int interruptId = -1;

InterruptTask::InterruptTask() : inHandler(false), irq(-1), name(nullptr), intThreadId(0) {}

int InterruptTask::Init(const char* name, int priority, int irq) {
    this->name = name;
    this->irq = irq;
    // The line's number first: the name is cut at 15 characters.
    char threadName[16];
    std::snprintf(threadName, sizeof threadName, "irq%d %s", irq, name);
    if (InitThread(&intThreadId, priority, IntThread, this, threadName) == -1) {
        FatalExit("%s:InitThread:IntThread failed\n", name);
    }
    return 1;
}

void* InterruptTask::IntThread(void* arg) {
    InterruptTask& task = *static_cast<InterruptTask*>(arg);
    platform::SigEvent event;
    platform::SIGEV_INTR_INIT(&event);
    // The thread unmasks with its own copy of the id, so that a second task
    // in the process (as in the tests) cannot redirect it.
    const int id = platform::InterruptAttachEvent(task.irq, &event, 0);
    interruptId = id;
    if (id == -1) {
        // Without an attachment no interrupt can ever arrive, and a wait
        // would fail at once for ever; nothing depends on the handler, so
        // the thread ends after one report.
        std::printf("%s:IntThread:InterruptAttachEvent failed\n", task.name);
        std::fflush(stdout);
        return nullptr;
    }
    for (;;) {
        if (platform::InterruptWait(0, nullptr) == -1) continue;
        // The line stays masked from the interrupt until here, so the board
        // cannot interrupt again before the handler's turn.
        platform::InterruptUnmask(task.irq, id);
        task.inHandler.store(true);
        task.IntTask();
        task.inHandler.store(false);
    }
    return nullptr;
}
