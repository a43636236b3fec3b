#include "framework/platform/MemoryLock.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstddef>

namespace platform {

namespace {

// Whether a locked process may map more than RLIMIT_MEMLOCK allows. With
// MCL_FUTURE in force a new mapping counts against the limit unless the
// process holds CAP_IPC_LOCK where the kernel asks for it (a user namespace's
// root does not): a mapping of the limit's size on top of what is locked
// already is refused exactly when the limit binds. It is PROT_NONE, so the
// lock populates none of it.
bool LockUnbounded() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    // A limit beyond the address space a mapping can take binds nothing.
    constexpr rlim_t kBeyondAnyProgram = rlim_t{1} << 40;
    if (limit.rlim_cur >= kBeyondAnyProgram) return true;
    const std::size_t probeBytes = static_cast<std::size_t>(limit.rlim_cur) + 4096;
    void* probe = ::mmap(nullptr, probeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    ::munmap(probe, probeBytes);
    return true;
}

}  // namespace

bool LockMemory() {
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return false;
    if (LockUnbounded()) return true;
    ::munlockall();
    return false;
}

}  // namespace platform
