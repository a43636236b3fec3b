// Whole reads and writes at an offset of a box's file or ring: a short
// transfer (a signal, a full disk) is carried on or said, never taken for
// the whole.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace blackbox {

// False at the end of the file or on an error (errno says which).
inline bool ReadAllAt(int fd, void* to, std::size_t size, off_t at) {
    auto* bytes = static_cast<unsigned char*>(to);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, bytes + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// False on an error, with errno; a write that takes nothing is a full disk.
inline bool WriteAllAt(int fd, const void* from, std::size_t size, off_t at) {
    const auto* bytes = static_cast<const unsigned char*>(from);
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n = pwrite(fd, bytes + put, size - put, at + static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace blackbox
