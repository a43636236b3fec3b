#include "tools/mat/MatFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <matio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "tools/files/OutputCollision.h"

namespace halvik::mat {

namespace {

// libmatio, loaded when the first file is made. Linked into the program, it
// and the libraries it needs (HDF5 and, through it, the network and crypto
// libraries of curl) take some 15 million instructions to load and relocate
// at every start of the tools that can write a MAT file, ten times what
// halvik-sim's own start-up takes; most of their runs write none.
struct Matio {
    decltype(&::Mat_LogInitFunc) LogInitFunc;
    decltype(&::Mat_CreateVer) CreateVer;
    decltype(&::Mat_Close) Close;
    decltype(&::Mat_Open) Open;
    decltype(&::Mat_VarCreate) VarCreate;
    decltype(&::Mat_VarCreateStruct2) VarCreateStruct2;
    decltype(&::Mat_VarFree) VarFree;
    decltype(&::Mat_VarGetStructFieldByIndex) VarGetStructFieldByIndex;
    decltype(&::Mat_VarSetStructFieldByIndex) VarSetStructFieldByIndex;
    decltype(&::Mat_VarWrite) VarWrite;
    decltype(&::Mat_VarReadNext) VarReadNext;
};

// The library, or nullptr and why not (`why`). Loaded once; never unloaded.
const Matio* LoadMatio(std::string* why) {
    static std::string failure;
    static const Matio* const matio = []() -> const Matio* {
        void* handle = ::dlopen(HALVIK_MATIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = ::dlerror();
            failure = error != nullptr ? error : "cannot load " HALVIK_MATIO_LIBRARY;
            return nullptr;
        }
        static Matio m{};
        bool whole = true;
        const auto find = [&](auto& function, const char* name) {
            void* symbol = ::dlsym(handle, name);
            if (symbol == nullptr && whole) {
                whole = false;
                failure = std::string(HALVIK_MATIO_LIBRARY ": no ") + name;
            }
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
        };
        find(m.LogInitFunc, "Mat_LogInitFunc");
        find(m.CreateVer, "Mat_CreateVer");
        find(m.Close, "Mat_Close");
        find(m.Open, "Mat_Open");
        find(m.VarCreate, "Mat_VarCreate");
        find(m.VarCreateStruct2, "Mat_VarCreateStruct2");
        find(m.VarFree, "Mat_VarFree");
        find(m.VarGetStructFieldByIndex, "Mat_VarGetStructFieldByIndex");
        find(m.VarSetStructFieldByIndex, "Mat_VarSetStructFieldByIndex");
        find(m.VarWrite, "Mat_VarWrite");
        find(m.VarReadNext, "Mat_VarReadNext");
        return whole ? &m : nullptr;
    }();
    if (matio == nullptr && why != nullptr) *why = failure;
    return matio;
}

// The loaded library, where a file has been made (and so it loaded).
const Matio& Lib() { return *LoadMatio(nullptr); }

// What the library said last about a failure. Its own logger would print
// it, and for some errors end the program: the tools say one line of their
// own and decide their status.
std::string& LibraryMessage() {
    static std::string message;
    return message;
}

void KeepMessage(int level, char* message) {
    if ((level & (MATIO_LOG_LEVEL_ERROR | MATIO_LOG_LEVEL_CRITICAL)) != 0 && LibraryMessage().empty() &&
        message != nullptr)
        LibraryMessage() = message;
}

// Before each call of the library whose failure is to be told.
void ListenToLibrary() {
    static const bool installed = (Lib().LogInitFunc("halvik", KeepMessage), true);
    (void)installed;
    LibraryMessage().clear();
    errno = 0;
}

// Why the last call failed: the library's own words, else the system's.
std::string Reason() {
    if (!LibraryMessage().empty()) return LibraryMessage();
    if (errno != 0) return std::strerror(errno);
    return "the library gave no reason";
}

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 63) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

// UTF-8 as the UTF-16 units MATLAB's characters are; a byte that begins no
// whole character becomes U+FFFD.
std::vector<std::uint16_t> Utf16(const std::string& text) {
    std::vector<std::uint16_t> units;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = byte(i);
        const std::size_t more = lead < 0x80             ? 0
                                 : (lead & 0xe0) == 0xc0 ? 1
                                 : (lead & 0xf0) == 0xe0 ? 2
                                 : (lead & 0xf8) == 0xf0 ? 3
                                                         : 4;
        std::uint32_t code = 0xfffd;
        std::size_t length = 1;
        if (more == 0) {
            code = lead;
        } else if (more < 4 && i + more < text.size()) {
            std::uint32_t value = lead & (0x7fu >> (more + 1));
            bool whole = true;
            for (std::size_t k = 1; k <= more && whole; ++k) {
                whole = (byte(i + k) & 0xc0) == 0x80;
                value = (value << 6) | (byte(i + k) & 0x3f);
            }
            // Neither an overlong form nor a surrogate's.
            constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
            if (whole && value >= kLeast[more] && value <= 0x10ffff && (value < 0xd800 || value > 0xdfff)) {
                code = value;
                length = more + 1;
            }
        }
        if (code >= 0x10000) {
            units.push_back(static_cast<std::uint16_t>(0xd800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xdc00 + ((code - 0x10000) & 0x3ff)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
        i += length;
    }
    return units;
}

template <typename T>
struct ClassOf;
template <>
struct ClassOf<double> {
    static constexpr matio_classes kClass = MAT_C_DOUBLE;
    static constexpr matio_types kType = MAT_T_DOUBLE;
};
template <>
struct ClassOf<std::int64_t> {
    static constexpr matio_classes kClass = MAT_C_INT64;
    static constexpr matio_types kType = MAT_T_INT64;
};
template <>
struct ClassOf<std::uint64_t> {
    static constexpr matio_classes kClass = MAT_C_UINT64;
    static constexpr matio_types kType = MAT_T_UINT64;
};
template <>
struct ClassOf<std::int32_t> {
    static constexpr matio_classes kClass = MAT_C_INT32;
    static constexpr matio_types kType = MAT_T_INT32;
};
template <>
struct ClassOf<std::uint32_t> {
    static constexpr matio_classes kClass = MAT_C_UINT32;
    static constexpr matio_types kType = MAT_T_UINT32;
};

// A variable of the library over `values` (not copied: `values` and
// `texts` must outlive it). Numbers form a column, or a row where `column`
// is false (one number: a scalar); a text is a row.
matvar_t* Make(const char* name, const Values& values, bool column, std::vector<std::vector<std::uint16_t>>* texts) {
    static std::uint64_t none = 0;  // the data of an empty variable
    return std::visit(
        [&](const auto& v) -> matvar_t* {
            using V = std::decay_t<decltype(v)>;
            std::size_t dims[2];
            if constexpr (std::is_same_v<V, std::string>) {
                texts->push_back(Utf16(v));
                auto& units = texts->back();
                dims[0] = 1;
                dims[1] = units.size();
                return Lib().VarCreate(name, MAT_C_CHAR, MAT_T_UINT16, 2, dims, units.empty() ? static_cast<void*>(&none) : units.data(),
                                     MAT_F_DONT_COPY_DATA);
            } else {
                using T = typename V::value_type;
                dims[0] = column ? v.size() : 1;
                dims[1] = column ? 1 : v.size();
                void* data = v.empty() ? static_cast<void*>(&none) : const_cast<T*>(v.data());
                return Lib().VarCreate(name, ClassOf<T>::kClass, ClassOf<T>::kType, 2, dims, data,
                                     MAT_F_DONT_COPY_DATA);
            }
        },
        values);
}

}  // namespace

MatFile::~MatFile() { Discard(); }

void MatFile::Discard() {
    if (mat_ != nullptr) Lib().Close(mat_);
    mat_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
    temporary_.clear();
    directory_.clear();
}

std::string MatFile::Failed(const std::string& what) {
    const std::string line = "cannot write " + path_ + ": " + what;
    Discard();
    return line;
}

std::string MatFile::Create(const std::string& path) {
    Discard();
    names_.clear();
    path_ = path;
    if (const std::string refused = files::OutputRefusal({"", path}); !refused.empty()) return refused;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return path + " names no file: not written";
    if (std::string unloaded; LoadMatio(&unloaded) == nullptr) return Failed(unloaded);
    std::string pattern = path + ".new-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return "cannot create " + path + ": " + std::strerror(errno);
    directory_ = pattern;
    temporary_ = directory_ + "/" + name;
    ListenToLibrary();
    mat_ = Lib().CreateVer(temporary_.c_str(), nullptr, MAT_FT_MAT5);
    if (mat_ == nullptr) return Failed(Reason());  // what it made of the file goes too
    return "";
}

std::string MatFile::WriteColumn(const Variable& column) {
    return WriteStruct("", {column});
}

std::string MatFile::WriteStruct(const std::string& name, const std::vector<Variable>& fields) {
    if (mat_ == nullptr) return "cannot write " + path_ + ": not created";
    const bool single = name.empty();  // one column of its own
    for (const Variable& f : fields)
        if (!ValidName(f.name)) return Failed("no variable may be named \"" + f.name + "\"");
    if (!single && !ValidName(name)) return Failed("no variable may be named \"" + name + "\"");
    std::vector<std::vector<std::uint16_t>> texts;
    texts.reserve(fields.size());
    ListenToLibrary();
    matvar_t* var = nullptr;
    if (single) {
        var = Make(fields.front().name.c_str(), fields.front().values, true, &texts);
    } else {
        std::vector<const char*> names;
        for (const Variable& f : fields) names.push_back(f.name.c_str());
        const std::size_t dims[2] = {1, 1};
        names.push_back(nullptr);  // the list's end
        var = Lib().VarCreateStruct2(name.c_str(), 2, dims, names.data());
        for (std::size_t i = 0; var != nullptr && i < fields.size(); ++i) {
            matvar_t* field = Make(nullptr, fields[i].values, false, &texts);
            // The call hands back the field it replaces (none here), so
            // whether it took the new one is read back.
            if (field != nullptr) Lib().VarFree(Lib().VarSetStructFieldByIndex(var, i, 0, field));
            if (field != nullptr && Lib().VarGetStructFieldByIndex(var, i, 0) == field) continue;
            if (field != nullptr) Lib().VarFree(field);
            Lib().VarFree(var);
            var = nullptr;
        }
    }
    if (var == nullptr) return Failed("cannot make the variable " + (single ? fields.front().name : name) + ": " + Reason());
    const int rc = Lib().VarWrite(mat_, var, MAT_COMPRESSION_ZLIB);
    const std::string reason = rc != 0 ? Reason() : "";
    Lib().VarFree(var);
    if (rc != 0) return Failed("the variable " + (single ? fields.front().name : name) + ": " + reason);
    names_.push_back(single ? fields.front().name : name);
    return "";
}

std::string MatFile::Commit() {
    if (mat_ == nullptr) return "cannot write " + path_ + ": not created";
    ListenToLibrary();
    const int closed = Lib().Close(mat_);
    mat_ = nullptr;
    if (closed != 0) return Failed("the close: " + Reason());
    // The file as it reached the disk: every variable, whole, in order.
    ListenToLibrary();
    mat_t* back = Lib().Open(temporary_.c_str(), MAT_ACC_RDONLY);
    if (back == nullptr) return Failed("it does not read back: " + Reason());
    std::vector<std::string> found;
    while (matvar_t* var = Lib().VarReadNext(back)) {
        found.push_back(var->name != nullptr ? var->name : "");
        Lib().VarFree(var);
    }
    Lib().Close(back);
    if (found != names_)
        return Failed("it reads back with " + std::to_string(found.size()) + " of its " +
                      std::to_string(names_.size()) + " variables whole");
    const int fd = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return Failed(reason);
    }
    if (::close(fd) != 0) return Failed(std::strerror(errno));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return Failed(std::strerror(errno));
    temporary_.clear();
    ::rmdir(directory_.c_str());
    directory_.clear();
    return "";
}

}  // namespace halvik::mat
