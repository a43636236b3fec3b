// Locking the process's memory against page faults, where the lock can hold.
#pragma once

namespace platform {

// Locks every page the process has and every one it maps from now on. Done
// only where the kernel lets the lock grow without a bound (CAP_IPC_LOCK, or
// an unlimited RLIMIT_MEMLOCK): a lock that counts against a finite limit
// makes every later mapping past it fail, a thread's stack among them, at
// whatever moment the program reaches it. Elsewhere the memory stays
// pageable, as it does without any privilege. True when locked.
bool LockMemory();

}  // namespace platform
