// Whether a tool would write a file it reads, or write one file twice: the
// check every tool makes before it opens an output.
#pragma once

#include <string>
#include <vector>

namespace halvik::files {

// A file named on the command line, with the option that names it ("" for
// a positional argument). "-" is standard output.
struct NamedFile {
    std::string option;
    std::string path;
};

// "" when no output is one of the inputs or another output; else one line
// naming both. Files are the same when they are the same file on disk
// (device and inode: a hard link, a symbolic link or another spelling of
// the path is caught), or, for outputs not made yet, the same name in the
// same directory. Empty paths are left out.
std::string OutputCollision(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

// "" when `output` names a regular file or nothing yet; else one line
// naming it and what it is: a device node, a FIFO, a socket, a directory or
// a symbolic link (to anything: the output replaces names, it never writes
// through a link). For the outputs made under a name of their own and
// renamed into place. An empty path is left out.
std::string OutputRefusal(const NamedFile& output);

}  // namespace halvik::files
