// Things a path may name besides a program's own file, made in a test's
// directory, and a snapshot to show that a program left one as it was.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvik::test {

struct FileKind {
    const char* name;
    const char* said;  // what a refusal calls it
    // Makes it at `path` (beside it: `target`, what a link points to);
    // false where this machine does not let the test make it (a device node
    // without root).
    bool (*make)(const std::string& path, const std::string& target);
};

inline bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

// /dev/null's numbers: a writer that takes it for a file harms nothing else.
inline const FileKind kForeignFiles[] = {
    {"character device", "a character device",
     [](const std::string& p, const std::string&) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
    {"FIFO", "a FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0644) == 0; }},
    {"directory", "a directory", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0755) == 0; }},
    {"link to a file", "a symbolic link",
     [](const std::string& p, const std::string& t) {
         return WriteText(t, "the link's target\n") && ::symlink(t.c_str(), p.c_str()) == 0;
     }},
    {"dangling link", "a symbolic link",
     [](const std::string& p, const std::string& t) { return ::symlink(t.c_str(), p.c_str()) == 0; }},
    {"socket", "a socket",
     [](const std::string& p, const std::string&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (fd < 0 || p.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, p.c_str(), p.size());
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
     }},
    {"text file", "no flight recorder's box",
     [](const std::string& p, const std::string&) { return WriteText(p, "notes of the run\n"); }},
    {"empty file", "no flight recorder's box", [](const std::string& p, const std::string&) { return WriteText(p, ""); }},
};

// What lstat says of a path, and the bytes of a regular file there.
struct FileSnapshot {
    bool exists = false;
    mode_t mode = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::string bytes;

    bool operator==(const FileSnapshot&) const = default;
};

inline FileSnapshot Snapshot(const std::string& path) {
    FileSnapshot s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.inode = st.st_ino;
    s.size = st.st_size;
    if (S_ISREG(st.st_mode)) {
        std::ifstream file(path, std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    return s;
}

}  // namespace halvik::test
