// The emulated interrupt controller: lines a bus backend raises and threads
// wait on. Its lock is a priority-inheriting mutex held for a few flag
// updates, so a board model at any priority may raise a line.
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "framework/platform/Hooks.h"
#include "framework/platform/Internal.h"
#include "framework/platform/Platform.h"

namespace platform {

using namespace detail;

namespace {

// The emulated interrupt controller. An edge on a line that is enabled masks
// the line and hands one event to the attached thread; an edge on a masked
// line is latched and delivered when the line is unmasked, as a PC's PIC
// keeps a request in its request register. One latch per line: edges that
// come while one is latched merge into it.
struct IrqLine {
    bool attached = false;
    std::uint64_t owner = 0;  // token of the thread that attached, the one InterruptWait releases
    bool masked = false;
    bool latched = false;    // raised while masked
    bool eventPending = false;  // delivered to the owner, not yet taken by InterruptWait
};

IrqLine lines[kMaxIrq];
pthread_mutex_t irqMutex;
pthread_cond_t irqCond;

int AttachmentId(int irq) { return irq + 1; }

// A token per thread that is never reused: a pthread_t is, as soon as its
// thread has ended, and a new thread must not inherit a dead one's line.
std::atomic<std::uint64_t> lastThreadToken{0};
thread_local const std::uint64_t threadToken = ++lastThreadToken;

// Hands one interrupt of `line` to its thread: the line is masked until the
// thread unmasks it.
void Deliver(IrqLine& line) {
    line.masked = true;
    line.eventPending = true;
    ::pthread_cond_broadcast(&irqCond);
}

// Sets up the controller's lock before main() runs, so that no thread of
// the program sees it half made.
struct IrqSetUp {
    IrqSetUp() {
        InitPiMutex(&irqMutex);
        InitMonotonicCond(&irqCond);
    }
};
const IrqSetUp irqSetUp;

}  // namespace

void SIGEV_INTR_INIT(SigEvent* event) {
    *event = SigEvent{};
    event->notify = SIGEV_INTR_;
}

int InterruptAttachEvent(int irq, const SigEvent* event, unsigned /*flags*/) {
    if (irq < 0 || irq >= kMaxIrq || event == nullptr || event->notify != SIGEV_INTR_) {
        errno = EINVAL;
        return -1;
    }
    Lock lock(&irqMutex);
    IrqLine& line = lines[irq];
    if (line.attached) {
        errno = EBUSY;
        return -1;
    }
    line.attached = true;
    line.owner = threadToken;
    line.masked = false;
    line.eventPending = false;
    if (line.latched) {
        line.latched = false;
        Deliver(line);
    }
    return AttachmentId(irq);
}

int InterruptWait(int /*flags*/, const std::uint64_t* timeout) {
    timespec deadline{};
    if (timeout != nullptr) deadline = FromNs(ToNs(Now()) + static_cast<std::int64_t>(*timeout));
    Lock lock(&irqMutex);
    for (;;) {
        bool ownsALine = false;
        for (auto& line : lines) {
            if (!line.attached || line.owner != threadToken) continue;
            ownsALine = true;
            if (line.eventPending) {
                line.eventPending = false;
                return 0;
            }
        }
        if (!ownsALine) {
            errno = EINVAL;
            return -1;
        }
        if (timeout == nullptr) {
            ::pthread_cond_wait(&irqCond, &irqMutex);
        } else if (::pthread_cond_timedwait(&irqCond, &irqMutex, &deadline) == ETIMEDOUT) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

int InterruptUnmask(int irq, int id) {
    if (irq < 0 || irq >= kMaxIrq || id != AttachmentId(irq)) {
        errno = EINVAL;
        return -1;
    }
    Lock lock(&irqMutex);
    IrqLine& line = lines[irq];
    if (!line.attached) {
        errno = EINVAL;
        return -1;
    }
    line.masked = false;
    if (line.latched) {
        line.latched = false;
        Deliver(line);
    }
    return 0;
}

// Called by bus backends and board models from any thread: a few flag updates
// under the interrupt controller's priority-inheriting mutex.
void RaiseInterrupt(int irq) {
    if (irq < 0 || irq >= kMaxIrq) return;
    Lock lock(&irqMutex);
    IrqLine& line = lines[irq];
    if (line.attached && !line.masked)
        Deliver(line);
    else
        line.latched = true;
}

namespace test {

bool IrqMasked(int irq) {
    if (irq < 0 || irq >= kMaxIrq) return false;
    Lock lock(&irqMutex);
    return lines[irq].masked;
}


}  // namespace test

}  // namespace platform
