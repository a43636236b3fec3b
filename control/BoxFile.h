// The file at a box's name, as the recorder takes it for a run: it writes
// only a regular file that is a box, or a name where nothing is, and holds
// the box locked (flock) for the run, so that no other controller takes it.
//
// Claim refuses, with one line, a device node, a FIFO, a directory, a
// symbolic link, a socket, a regular file that is no box, and a box that a
// live controller holds (naming its pid). It removes the temporaries that
// dead controllers left beside the name, completes a box whose run was
// killed from the ring it left in memory, and makes the new box under a
// temporary name of its own (`<box>.new-<pid>`, created exclusively without
// following a link), sized and locked. Commit renames it into place; the
// box it replaces is never cut short under a reader.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

class BoxFile {
public:
    BoxFile() = default;
    ~BoxFile();  // closes the file (its lock goes with it); an uncommitted temporary is removed
    BoxFile(const BoxFile&) = delete;
    BoxFile& operator=(const BoxFile&) = delete;

    // False with one line in `*error` when `path` may not or cannot be
    // taken for a box of `bytes`.
    bool Claim(const std::string& path, std::uint64_t bytes, std::string* error);
    // Renames the new box into place. False with one line in `*error`.
    bool Commit(std::string* error);

    int fd() const { return fd_; }
    const struct stat& Identity() const { return identity_; }
    const std::string& Path() const { return path_; }

    // Gives the name up: closes the file and removes an uncommitted
    // temporary.
    void Release();

private:

    std::string path_;
    std::string temporary_;  // until Commit
    int fd_ = -1;            // the new box, locked
    int oldFd_ = -1;         // the box it replaces, locked until Commit
    struct stat identity_ {};
};

// The temporaries `<box>.new-<pid>` beside `path` whose process is gone (or
// is this one), as regular files that are empty or begin as a box: removed,
// with the rings they had made.
void RemoveStaleTemporaries(const std::string& path);
