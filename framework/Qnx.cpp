#include "framework/Qnx.h"

int InitThread(platform::ThreadId* threadId, int priority, void* (*entry)(void*), void* argument,
               const char* threadName) {
    platform::ThreadAttr attr;
    if (platform::pthread_attr_init(&attr) != 0) return -1;
    if (platform::pthread_attr_setdetachstate(&attr, platform::PTHREAD_CREATE_DETACHED_) != 0) return -1;
    if (platform::pthread_attr_setinheritsched(&attr, platform::PTHREAD_EXPLICIT_SCHED_) != 0) return -1;
    if (platform::pthread_attr_setschedpolicy(&attr, platform::SCHED_FIFO_) != 0) return -1;
    // Only the priority changes; whatever else the parameters hold stays.
    platform::SchedParam param;
    if (platform::pthread_attr_getschedparam(&attr, &param) != 0) return -1;
    param.sched_priority = priority;
    if (platform::pthread_attr_setschedparam(&attr, &param) != 0) return -1;
    if (platform::pthread_create(threadId, &attr, entry, argument) != 0) return -1;
    // A name the kernel refuses leaves the thread running under its creator's.
    if (threadName != nullptr) platform::pthread_setname_np(*threadId, threadName);
    if (platform::pthread_attr_destroy(&attr) != 0) return -1;
    return 1;
}
