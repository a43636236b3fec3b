// Threads with the attributes the framework sets, on the kernel's FIFO
// scheduler when the process may use it.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "framework/platform/Hooks.h"
#include "framework/platform/Platform.h"

namespace platform {

namespace {

std::atomic<bool> realtimeFallback{false};

// Starts `entry` with normal scheduling after the kernel refused FIFO
// scheduling, and says so once per process.
int CreateWithNormalScheduling(pthread_t* thread, bool detached, void* (*entry)(void*), void* arg) {
    if (!realtimeFallback.exchange(true)) {
        std::fprintf(stderr,
                     "halvik: no permission for real-time scheduling; threads run with normal scheduling\n");
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param param{};
    param.sched_priority = 0;
    ::pthread_attr_setschedparam(&attr, &param);
    const int rc = ::pthread_create(thread, &attr, entry, arg);
    ::pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace

int pthread_attr_init(ThreadAttr* attr) {
    if (attr == nullptr) return EINVAL;
    *attr = ThreadAttr{};
    attr->initialised = true;
    return 0;
}

int pthread_attr_setdetachstate(ThreadAttr* attr, int state) {
    if (attr == nullptr || !attr->initialised || (state != 0 && state != PTHREAD_CREATE_DETACHED_)) return EINVAL;
    attr->detached = state == PTHREAD_CREATE_DETACHED_;
    return 0;
}

int pthread_attr_setinheritsched(ThreadAttr* attr, int inherit) {
    if (attr == nullptr || !attr->initialised || (inherit != 0 && inherit != PTHREAD_EXPLICIT_SCHED_)) return EINVAL;
    attr->explicitSched = inherit == PTHREAD_EXPLICIT_SCHED_;
    return 0;
}

int pthread_attr_setschedpolicy(ThreadAttr* attr, int policy) {
    if (attr == nullptr || !attr->initialised || (policy != 0 && policy != SCHED_FIFO_)) return EINVAL;
    attr->policy = policy;
    return 0;
}

int pthread_attr_getschedparam(const ThreadAttr* attr, SchedParam* param) {
    if (attr == nullptr || !attr->initialised || param == nullptr) return EINVAL;
    param->sched_priority = attr->priority;
    return 0;
}

namespace {
bool PriorityValid(int policy, int priority) {
    return policy == SCHED_FIFO_ ? priority >= kMinPriority && priority <= kMaxPriority : priority == 0;
}
}  // namespace

int pthread_attr_setschedparam(ThreadAttr* attr, const SchedParam* param) {
    if (attr == nullptr || !attr->initialised || param == nullptr) return EINVAL;
    if (!PriorityValid(attr->policy, param->sched_priority)) return EINVAL;
    attr->priority = param->sched_priority;
    return 0;
}

int pthread_create(ThreadId* id, const ThreadAttr* attr, void* (*entry)(void*), void* arg) {
    if (entry == nullptr) return EINVAL;
    const ThreadAttr defaults = [] {
        ThreadAttr a;
        a.initialised = true;
        return a;
    }();
    if (attr == nullptr) attr = &defaults;
    if (!attr->initialised) return EINVAL;
    if (attr->explicitSched && !PriorityValid(attr->policy, attr->priority)) return EINVAL;

    pthread_attr_t native;
    ::pthread_attr_init(&native);
    ::pthread_attr_setdetachstate(&native, attr->detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (attr->explicitSched) {
        ::pthread_attr_setinheritsched(&native, PTHREAD_EXPLICIT_SCHED);
        ::pthread_attr_setschedpolicy(&native, attr->policy == SCHED_FIFO_ ? SCHED_FIFO : SCHED_OTHER);
        sched_param param{};
        param.sched_priority = attr->priority;
        ::pthread_attr_setschedparam(&native, &param);
    } else {
        ::pthread_attr_setinheritsched(&native, PTHREAD_INHERIT_SCHED);
    }
    pthread_t thread;
    int rc = ::pthread_create(&thread, &native, entry, arg);
    ::pthread_attr_destroy(&native);
    if (rc == EPERM && attr->explicitSched && attr->policy == SCHED_FIFO_)
        rc = CreateWithNormalScheduling(&thread, attr->detached, entry, arg);
    if (rc == 0 && id != nullptr) *id = static_cast<ThreadId>(thread);
    return rc;
}

int pthread_attr_destroy(ThreadAttr* attr) {
    if (attr == nullptr || !attr->initialised) return EINVAL;
    attr->initialised = false;
    return 0;
}

bool RealtimeFallbackUsed() { return realtimeFallback.load(); }

}  // namespace platform
