#include "control/BoxFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "blackbox/BoxFormat.h"
#include "blackbox/BoxRing.h"

namespace {

// What a file that is no regular file is, for the line that refuses it.
const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

bool ReadAt(int fd, void* to, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, static_cast<char*>(to) + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Begins as a box of any version.
bool LooksLikeBox(int fd) {
    char magic[sizeof blackbox::kMagic];
    return ReadAt(fd, magic, sizeof magic) && std::memcmp(magic, blackbox::kMagic, sizeof magic - 1) == 0;
}

// The holder's pid as its header records it.
int HolderOf(int fd) {
    blackbox::Header h{};
    return ReadAt(fd, &h, sizeof h) ? h.pid : 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string Directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Into place only where nothing is: a file another process put at the name
// meanwhile is kept. File systems without RENAME_NOREPLACE take a hard link.
int RenameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

}  // namespace

void RemoveStaleTemporaries(const std::string& path) {
    const std::string prefix = BaseName(path) + ".new-";
    DIR* dir = opendir(Directory(path).c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* digits = name + prefix.size();
        const std::size_t length = std::strlen(digits);
        if (length == 0 || length > 9 || std::strspn(digits, "0123456789") != length) continue;
        const int pid = std::atoi(digits);
        if (pid != getpid() && !blackbox::ProcessGone(pid)) continue;
        const int fd = openat(dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;  // a link, or nothing we may read: not ours
        struct stat st {};
        const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_size == 0 || LooksLikeBox(fd)) &&
                          flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (ours) {
            blackbox::RemoveLeftRing(st);
            unlinkat(dirfd(dir), name, 0);
        }
        close(fd);
    }
    closedir(dir);
}

BoxFile::~BoxFile() { Release(); }

void BoxFile::Release() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    if (fd_ >= 0) close(fd_);
    if (oldFd_ >= 0) close(oldFd_);
    fd_ = -1;
    oldFd_ = -1;
}

bool BoxFile::Claim(const std::string& path, std::uint64_t bytes, std::string* error) {
    Release();
    path_ = path;
    RemoveStaleTemporaries(path);
    // The box there now, locked and still at the name once locked; or none.
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) break;
            *error = "cannot look at " + path + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = path + " is " + KindOf(st.st_mode) + ", not a flight recorder's box: left as it is";
            return false;
        }
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat opened {};
        struct stat now {};
        if (fstat(fd, &opened) != 0 || !SameFile(opened, st)) {
            close(fd);
            if (attempt < 3) continue;  // replaced between the look and the open
            *error = path + " keeps changing";
            return false;
        }
        if (!LooksLikeBox(fd)) {
            close(fd);
            *error = path + " is no flight recorder's box: left as it is";
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *error = path + " is held by the controller of pid " + std::to_string(HolderOf(fd)) + ", which still runs";
            close(fd);
            return false;
        }
        if (stat(path.c_str(), &now) != 0 || !SameFile(now, opened)) {
            close(fd);  // its holder replaced it before it let go
            if (attempt < 3) continue;
            *error = path + " keeps changing";
            return false;
        }
        // The run it holds was killed: its ring goes into it first, so that
        // whoever still has the old file open reads it whole.
        std::string note;
        blackbox::CompleteFromRing(fd, &note);
        oldFd_ = fd;
        break;
    }

    const std::string temporary = path + ".new-" + std::to_string(getpid());
    fd_ = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *error = "cannot create " + temporary + ": " + std::strerror(errno);
        Release();
        return false;
    }
    temporary_ = temporary;
    // Marked as a box at once, so that a start-up killed from here on leaves
    // a temporary the next one recognises and removes.
    const auto fail = [&](const char* what, int err) {
        *error = std::string(what) + " " + path + ": " + std::strerror(err);
        Release();
        return false;
    };
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock", errno);
    if (pwrite(fd_, blackbox::kMagic, sizeof blackbox::kMagic, 0) != static_cast<ssize_t>(sizeof blackbox::kMagic))
        return fail("cannot write", errno);
    // The blocks are reserved now: the copy never meets a full disk.
    if (const int rc = posix_fallocate(fd_, 0, static_cast<off_t>(bytes)); rc != 0)
        return fail("cannot reserve the space of", rc);
    if (fstat(fd_, &identity_) != 0) return fail("cannot look at", errno);
    return true;
}

bool BoxFile::Commit(std::string* error) {
    const int rc = oldFd_ >= 0 ? rename(temporary_.c_str(), path_.c_str())
                               : RenameNoReplace(temporary_.c_str(), path_.c_str());
    if (rc != 0) {
        *error = "cannot rename the new box to " + path_ + ": " +
                 (errno == EEXIST ? std::string("another file took the name meanwhile") : std::strerror(errno));
        return false;
    }
    temporary_.clear();
    if (oldFd_ >= 0) close(oldFd_);
    oldFd_ = -1;
    return true;
}
