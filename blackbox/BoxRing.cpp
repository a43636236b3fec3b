/*
 * Finds the ring file that belongs to a box and, once the recording process is gone, copies it
 * over the box so the box holds the run's last cycles. A ring is named by the box file's device
 * and inode, and its header carries the recorder's pid. CompleteBox opens the path without
 * following links and takes a non-blocking exclusive lock. CompleteFromRing then checks that the
 * ring belongs to this box, copies it in, truncates, syncs and removes it. RemoveLeftRing deletes
 * a ring that is no ring of ours or whose process is gone.
 */
#include "blackbox/BoxRing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "blackbox/BoxFormat.h"
#include "blackbox/FileIo.h"

namespace blackbox {

namespace {

// More slots than this (an hour at 800 Hz) is no ring the recorder makes.
constexpr std::uint64_t kMostSlots = 3600ull * 800ull;
// One mebibyte copied per read and write; the buffer is allocated once per copy.
constexpr std::size_t kChunk = 1 << 20;

// Owns one descriptor and closes it on destruction; a negative value (a failed open) is never
// closed, and copies are deleted so it is closed only once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The field must hold a NUL within its size before it is read as a C string, so a full,
// unterminated field counts as different rather than being read past its end.
bool SameText(const char* field, std::size_t size, const std::string& text) {
    return std::memchr(field, '\0', size) != nullptr && text == field;
}

// A header this build writes, with the sizes it writes.
bool OurHeader(const Header& h) {
    return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && ReadableVersion(h.version) &&
           h.headerBytes == sizeof(Header) && h.cycleBytes == sizeof(Cycle) && h.slots >= 1 && h.slots <= kMostSlots;
}

}  // namespace

// Keyed on device and inode, not the path: a box moved or renamed keeps its ring; st_dev 2049 and
// st_ino 131 give "halvik-box-2049-131".
std::string RingName(const struct stat& box) {
    return "halvik-box-" + std::to_string(static_cast<unsigned long long>(box.st_dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(box.st_ino));
}

std::string RingPath(const struct stat& box) { return std::string(kRingDirectory) + "/" + RingName(box); }

// Our own pid is never gone; a pid of 0 or below counts as gone. kill with signal 0 sends nothing,
// and any failure but ESRCH (such as EPERM) means the process exists.
bool ProcessGone(int pid) {
    if (pid == getpid()) return false;
    if (pid <= 0) return true;
    if (kill(pid, 0) != 0) return errno == ESRCH;
    // A process that has ended but whose parent has not yet waited for it
    // (a zombie) holds nothing any more.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const Fd stat(open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t n = stat.get() < 0 ? -1 : read(stat.get(), text, sizeof text - 1);
    // A stat file that cannot be read counts as alive, so its ring is kept.
    if (n <= 0) return false;
    text[n] = '\0';
    // The state follows the ")" that closes the name, which may hold any
    // character.
    const char* close = std::strrchr(text, ')');
    // The last ")" is taken, so a name holding ")" cannot shift the state; Z and X are the ended
    // states.
    return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

void RemoveLeftRing(const struct stat& box) {
    const std::string path = RingPath(box);
    const Fd ring(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat rs {};
    Header h{};
    // A ring that is not a regular file, or is owned by someone other than the box's owner, is
    // never removed.
    if (ring.get() < 0 || fstat(ring.get(), &rs) != 0 || !S_ISREG(rs.st_mode) || rs.st_uid != box.st_uid) return;
    if (!ReadAllAt(ring.get(), &h, sizeof h, 0) || !OurHeader(h) || ProcessGone(h.pid)) unlink(path.c_str());
}

RingOutcome CompleteFromRing(int fd, std::string* note) {
    struct stat box {};
    if (fstat(fd, &box) != 0 || !S_ISREG(box.st_mode)) return RingOutcome::kNone;
    const std::string name = RingName(box);
    const std::string path = RingPath(box);
    const Fd ring(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (ring.get() < 0) {
        if (errno == ENOENT) return RingOutcome::kNone;
        *note = "cannot open its ring " + path + ": " + std::strerror(errno);
        return RingOutcome::kFailed;
    }
    struct stat rs {};
    Header ringHeader{};
    if (fstat(ring.get(), &rs) != 0 || !S_ISREG(rs.st_mode) || rs.st_uid != box.st_uid ||
        !ReadAllAt(ring.get(), &ringHeader, sizeof ringHeader, 0) || !OurHeader(ringHeader) ||
        static_cast<std::uint64_t>(rs.st_size) != FileBytes(ringHeader) ||
        !SameText(ringHeader.ring, sizeof ringHeader.ring, name)) {
        *note = path + " is no ring of this box: left alone";
        return RingOutcome::kFailed;
    }
    Header boxHeader{};
    // Same ring name, pid and start time: a ring from another run whose box reused this inode is
    // not copied in.
    const bool boxNamesIt = ReadAllAt(fd, &boxHeader, sizeof boxHeader, 0) &&
                            SameText(boxHeader.ring, sizeof boxHeader.ring, name) &&
                            boxHeader.pid == ringHeader.pid && boxHeader.startUnixNs == ringHeader.startUnixNs;
    if (!ProcessGone(ringHeader.pid)) {
        if (!boxNamesIt) return RingOutcome::kNone;
        *note = "the controller of pid " + std::to_string(ringHeader.pid) +
                " still records it: its last second is in memory (" + path + ")";
        return RingOutcome::kLive;
    }
    // Reached only once the process is gone.
    if (!boxNamesIt) {
        // The ring of a box since removed, whose inode this file took over.
        unlink(path.c_str());
        return RingOutcome::kNone;
    }
    // The copy starts at offset 0, so the ring's header replaces the box's.
    const std::uint64_t bytes = FileBytes(ringHeader);
    std::vector<unsigned char> chunk(kChunk);
    for (std::uint64_t at = 0; at < bytes; at += kChunk) {
        const std::size_t n = static_cast<std::size_t>(bytes - at < kChunk ? bytes - at : kChunk);
        if (!ReadAllAt(ring.get(), chunk.data(), n, static_cast<off_t>(at))) {
            *note = "cannot read its ring " + path + ": " + (errno != 0 ? std::strerror(errno) : "cut short");
            return RingOutcome::kFailed;
        }
        if (!WriteAllAt(fd, chunk.data(), n, static_cast<off_t>(at))) {
            *note = "cannot copy its ring " + path + " into it: " + std::strerror(errno);
            return RingOutcome::kFailed;
        }
    }
    // The box takes the ring's length, and the data reaches the disk before the ring is unlinked.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fdatasync(fd) != 0) {
        *note = "cannot copy its ring " + path + " into it: " + std::strerror(errno);
        return RingOutcome::kFailed;
    }
    unlink(path.c_str());
    return RingOutcome::kCompleted;
}

RingOutcome CompleteBox(const std::string& path, std::string* note) {
    struct stat st {};
    // lstat reports a symbolic link as no regular file, so a link is refused here.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return RingOutcome::kNone;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const bool writable = fd >= 0;
    // Opened read-only only to report a ring left behind.
    if (!writable) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const Fd box(fd);
    struct stat opened {};
    char magic[sizeof kMagic] = {};
    // The inode and device must match what lstat saw, so a file swapped in between is refused.
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || !ReadAllAt(fd, magic, sizeof magic, 0) ||
        std::memcmp(magic, kMagic, sizeof kMagic - 1) != 0) {
        return RingOutcome::kNone;
    }
    if (!writable) {
        if (access(RingPath(opened).c_str(), F_OK) != 0) return RingOutcome::kNone;
        *note = "its ring " + RingPath(opened) + " is left in memory, and the box cannot be written to take it";
        return RingOutcome::kFailed;
    }
    // A lock held elsewhere is taken as a live recorder; the lock is held through the copy and
    // released when the box closes.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Header h{};
        ReadAllAt(fd, &h, sizeof h, 0);
        *note = "the controller of pid " + std::to_string(h.pid) + " still records it: its last second is in memory";
        return RingOutcome::kLive;
    }
    return CompleteFromRing(fd, note);
}

}  // namespace blackbox
