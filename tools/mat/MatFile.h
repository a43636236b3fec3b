// MAT files, the format MATLAB and Octave load (level 5, compressed),
// written through libmatio: a run's columns as variables and its
// description as a struct, read by the lab's own scripts with `load`.
//
// The file is made whole under a name of its own and renamed into place:
// `<out>.new-XXXXXX/`, a directory only this process may write, beside the
// output, holds it until then. A file that could not be written whole is
// removed with its directory, and the name keeps what it held before. Every
// write and the close are checked, and the closed file is read back through
// its list of variables before it is renamed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

struct _mat_t;

namespace halvik::mat {

// The values of one variable: numbers of one class (stored as they are, bit
// for bit), or a text (UTF-8; stored as characters).
using Values = std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<std::uint64_t>,
                            std::vector<std::int32_t>, std::vector<std::uint32_t>, std::string>;

struct Variable {
    std::string name;  // a MATLAB name: a letter, then letters, digits and '_'
    Values values;
};

class MatFile {
public:
    MatFile() = default;
    ~MatFile();  // an uncommitted file is removed
    MatFile(const MatFile&) = delete;
    MatFile& operator=(const MatFile&) = delete;

    // Makes the new file for `path`. "" when done, else one line. A path
    // that names a device node, a FIFO, a socket, a directory or a symbolic
    // link is refused.
    std::string Create(const std::string& path);
    // One variable of n rows and one column (a text: one row).
    std::string WriteColumn(const Variable& column);
    // A 1x1 struct `name` of `fields`: a single number as a scalar, more as
    // one row, a text as one row of characters.
    std::string WriteStruct(const std::string& name, const std::vector<Variable>& fields);
    // Closes the file, reads its variables back, flushes it to disk and
    // renames it into place. "" when done, else one line (and the new file
    // is gone).
    std::string Commit();

private:
    std::string Failed(const std::string& what);
    void Discard();

    _mat_t* mat_ = nullptr;
    std::string path_;
    std::string directory_;  // the new file's own directory, until Commit
    std::string temporary_;  // the new file
    std::vector<std::string> names_;  // written so far, in order
};

}  // namespace halvik::mat
