/*
 * Decides whether a tool's outputs clash with its inputs or with each other, and whether an output
 * name holds something other than a regular file. OutputCollision finds an Identity for each
 * input, then checks each output in turn against every input and every earlier output, returning a
 * message at the first match. OutputRefusal judges the name with lstat, so a symbolic link is
 * judged itself, not its target.
 */
#include "tools/files/OutputCollision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace halvik::files {

namespace {

// What makes two names one file: its device and inode, or, for a file not
// there yet, its directory's and its own name.
struct Identity {
    // An existing file has its own device and inode and an empty name; a missing file has its
    // directory's device and inode and its own name.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // a file not there yet: its name in that directory
    bool operator==(const Identity&) const = default;
};

// Empty when nothing can be found: stat fails for a reason other than ENOENT, the directory is
// missing, or the name is empty. Examples: "out/a.csv" gives dir "out"; "/x" gives "/"; "a.csv"
// gives ".".
std::optional<Identity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (path == "-") {
        if (fstat(STDOUT_FILENO, &st) != 0) return std::nullopt;
        return Identity{st.st_dev, st.st_ino, ""};
    }
    if (stat(path.c_str(), &st) == 0) return Identity{st.st_dev, st.st_ino, ""};
    if (errno != ENOENT) return std::nullopt;
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || stat(dir.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, name};
}

std::string Named(const NamedFile& f) { return (f.option.empty() ? "" : f.option + " ") + f.path; }

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

}  // namespace

std::string OutputCollision(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    std::vector<std::pair<const NamedFile*, std::optional<Identity>>> seen;
    for (const NamedFile& in : inputs)
        if (!in.path.empty()) seen.emplace_back(&in, IdentityOf(in.path));
    const std::size_t inputCount = seen.size();
    for (const NamedFile& out : outputs) {
        if (out.path.empty()) continue;
        const std::optional<Identity> id = IdentityOf(out.path);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& [other, otherId] = seen[i];
            // Equal text matches even without identities; for "-" only the fstat identity decides.
            const bool same = (out.path == other->path && out.path != "-") || (id && otherId && *id == *otherId);
            if (same) {
                return Named(out) + " is the same file as " + (i < inputCount ? "the input " : "the output ") +
                       Named(*other) + ": not written";
            }
        }
        // Added only after its check, so later outputs meet it; indices from inputCount on are
        // outputs.
        seen.emplace_back(&out, id);
    }
    return "";
}

std::string OutputRefusal(const NamedFile& output) {
    if (output.path.empty()) return "";
    struct stat st {};
    // Nothing there yet, or a regular file: no refusal.
    if (lstat(output.path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    return Named(output) + " is " + KindOf(st.st_mode) + ": not written";
}

}  // namespace halvik::files
