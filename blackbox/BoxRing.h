// Where a box lives while its run does, and how a killed run's box is made
// whole again.
//
// The recorder keeps its ring in a file of the memory file system
// (/dev/shm), locked in memory: the kernel never writes such pages back, so
// it never write-protects them again, and the loop's stores never fault. The
// file at the box's own name is the ring's copy: a thread of the controller
// writes the completed cycles into it about once a second, and the end the
// program reaches writes the rest. A run killed outright (SIGKILL, a crash)
// leaves its ring in memory; whoever opens the box next (halvik-blackbox,
// halvik-sim --replay, the controller's next start) copies it into the box
// and removes it. A power loss takes the ring and leaves the copy: all but
// about the last second.
//
// The ring's name comes from the box file's identity (its device and inode)
// and is recorded in both headers, so that a ring is only ever taken for the
// box it was made for.
#pragma once

#include <sys/stat.h>

#include <string>

namespace blackbox {

inline constexpr const char* kRingDirectory = "/dev/shm";

// "halvik-box-<device>-<inode>" of the box file `box`.
std::string RingName(const struct stat& box);
// The ring's path: kRingDirectory/RingName.
std::string RingPath(const struct stat& box);

enum class RingOutcome {
    kNone,       // no ring of this box is left in memory
    kLive,       // its run still records: the box is its copy of a second ago
    kCompleted,  // a killed run's ring was copied into the box and removed
    kFailed,     // a ring is left that could not be copied (`*note` says why)
};

// With `fd` open for writing on the box and flock'ed by the caller: copies a
// ring that a run now dead left in memory into the box, makes it durable and
// removes the ring. A ring whose run lives is left alone; a stray that names
// another box of the same identity (the file was removed and its inode
// reused) and whose run is dead is removed. `*note`: one line for kFailed
// and kLive.
RingOutcome CompleteFromRing(int fd, std::string* note);

// CompleteFromRing of the file at `path` for a reader: a regular file only
// (opened without following a link or blocking on a FIFO), locked while it
// is completed; a box another process holds is its live run's. Nothing is
// done to a file that is not a box.
RingOutcome CompleteBox(const std::string& path, std::string* note);

// Removes the ring named after `box` if one is there whose run is dead: the
// ring of a temporary its controller never finished, or a stray.
void RemoveLeftRing(const struct stat& box);

// Whether process `pid` is gone (never the case for our own).
bool ProcessGone(int pid);

}  // namespace blackbox
