// I/O privilege: the port bus and locked memory.
#include <cerrno>

#include "framework/platform/Internal.h"
#include "framework/platform/MemoryLock.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PortBus.h"

namespace platform {

int ThreadCtl(int cmd, void* /*data*/) {
    if (cmd != NTO_TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    // Before the bus: the simulated rig starts its threads there, and they
    // inherit the calling thread's CPUs and take the default stack size.
    detail::SetUpProgramThreads();
    if (BringUpPortBus() != 0) {
        errno = EPERM;
        return -1;
    }
    // Without CAP_IPC_LOCK (an unprivileged container, a user namespace) the
    // memory stays pageable: the program runs, only with less protection from
    // page faults.
    LockMemory();
    return 0;
}

}  // namespace platform
