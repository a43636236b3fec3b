// Locked memory where the lock can grow, and none where a finite limit would
// make the program's later mappings fail.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "framework/platform/MemoryLock.h"

namespace halvik::test {
namespace {

#ifdef HALVIK_SANITIZED
// The sanitizers take mlockall over and lock nothing, so the lock can never
// be refused: only what the program does after it is checked there.
constexpr bool kLockSeen = false;
#else
constexpr bool kLockSeen = true;
#endif

constexpr rlim_t kLimit = rlim_t{8} << 20;  // the kernel's usual default, bytes

// The kernel counts CAP_IPC_LOCK and CAP_SYS_RESOURCE only where it checks
// them, in the first user namespace: root of another has neither, whatever
// its own set says.
bool Holds(int capability) {
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    if (!(map >> inside >> outside >> count) || inside != "0" || outside != "0" || count != "4294967295") return false;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> capability) & 1u;
    }
    return false;
}

bool DropLockCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

long LockedKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void* Nothing(void*) { return nullptr; }

struct LockCase {
    const char* name;
    bool capability;  // CAP_IPC_LOCK kept
    rlim_t limit;     // RLIMIT_MEMLOCK
    bool locked;      // what LockMemory says and does
};

// In a child: the limit and the capability set, the lock taken, then what a
// program does later: a mapping four times the limit, written through, and a
// thread. Exit status 0 when all came as the case says.
[[noreturn]] void LockThenGrow(const LockCase& c) {
    const rlimit limit{c.limit, c.limit};
    if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) std::_Exit(20);
    if (!c.capability && !DropLockCapability()) std::_Exit(21);
    if (platform::LockMemory() != c.locked && kLockSeen) std::_Exit(10);
    if (kLockSeen && (LockedKiB() > 0) != c.locked) std::_Exit(11);
    const std::size_t bytes = 4 * static_cast<std::size_t>(kLimit);
    void* more = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (more == MAP_FAILED) std::_Exit(12);
    std::memset(more, 1, bytes);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Nothing, nullptr) != 0) std::_Exit(13);
    pthread_join(thread, nullptr);
    std::_Exit(0);
}

// Exit 10: the wrong verdict; 11: locked or not otherwise than it says; 12:
// the later mapping refused; 13: the later thread refused.
TEST(MemoryLock, LocksOnlyWhereTheLockMayGrowAndTheProgramGrowsEitherWay) {
    const LockCase cases[] = {
        {"without CAP_IPC_LOCK, a finite limit", false, kLimit, false},
        {"without CAP_IPC_LOCK, no limit", false, RLIM_INFINITY, true},
        {"with CAP_IPC_LOCK, a finite limit", true, kLimit, true},
    };
    for (const LockCase& c : cases) {
        // Raising the limit to infinity takes CAP_SYS_RESOURCE.
        if ((c.limit == RLIM_INFINITY && !Holds(CAP_SYS_RESOURCE)) || (c.capability && !Holds(CAP_IPC_LOCK))) {
            std::printf("not tried here, for want of the capability: %s\n", c.name);
            continue;
        }
        EXPECT_EXIT(LockThenGrow(c), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

}  // namespace
}  // namespace halvik::test
