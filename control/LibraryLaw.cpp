// An experimenter's law from a shared library (include/halvik_law.h): loaded,
// checked and asked once at start-up; afterwards only its command is called.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/BalanceLaw.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/SettingNumbers.h"

namespace {

using AbiFn = unsigned (*)();
using OpenFn = void* (*)(const halvik_law_param*, unsigned, unsigned*, char*, unsigned);
using CommandFn = double (*)(void*, const halvik_law_input*);
using CloseFn = void (*)(void*);

// At most this many NAME=VALUE pairs; ParseParams refuses the seventeenth.
constexpr std::size_t kMaxParams = 16;
constexpr std::size_t kMaxName = 31;
// Passed to ParseDecimal as both bounds of a parameter's value.
constexpr double kMaxValue = 1e15;
// Every read flag a law may declare; any other bit in the reads it reports refuses the library.
constexpr unsigned kAllReads =
    HALVIK_LAW_READS_KP | HALVIK_LAW_READS_KD | HALVIK_LAW_READS_KI | HALVIK_LAW_READS_ICMD_INPUT;

// Owns the loaded library and the law object it opened; each cycle's Command goes straight to the
// library's command function with the law's own pointer.
class LibraryLaw final : public BalanceLaw {
public:
    LibraryLaw(std::string text, unsigned reads, void* handle, void* law, CommandFn command, CloseFn close)
        : BalanceLaw(std::move(text), reads), handle_(handle), law_(law), command_(command), close_(close) {}
    // The law is closed before the library is unloaded, since close_ is code inside that library.
    ~LibraryLaw() override {
        close_(law_);
        dlclose(handle_);
    }
    double Command(const halvik_law_input& in) noexcept override { return command_(law_, &in); }

private:
    void* handle_;
    void* law_;
    CommandFn command_;
    CloseFn close_;
};

// A C-style identifier of 1 to 31 characters: a letter or _ first, digits allowed only after it,
// so "k2" passes and "2k" fails.
bool NameOk(const std::string& name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

struct Param {
    std::string name;
    double value;
};

// "NAME=VALUE,..." into `params`; "" when every pair is one, else why not.
std::string ParseParams(const std::string& text, std::vector<Param>* params) {
    // No text gives no parameters and no error.
    if (text.empty()) return "";
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        // On the last pair comma is npos, so the length wraps and substr takes the rest; an empty
        // pair, as from "a=1,,b=2" or a trailing comma, has no '=' and is refused.
        const std::string pair = text.substr(from, comma - from);
        const std::size_t equals = pair.find('=');
        Param p{pair.substr(0, equals), 0.0};
        if (equals == std::string::npos || !NameOk(p.name))
            return "the parameter \"" + pair +
                   "\": expected NAME=VALUE, NAME a letter or _ and then letters, digits or _, at most 31";
        if (!platform::ParseDecimal(pair.c_str() + equals + 1, -kMaxValue, kMaxValue, &p.value))
            return "the parameter " + p.name + ": expected a finite decimal number within +-1e15";
        // Names are compared exactly, so "kp" and "Kp" count as two parameters.
        for (const Param& q : *params)
            if (q.name == p.name) return "the parameter " + p.name + " is given twice";
        params->push_back(p);
        // Checked after the push: sixteen pairs pass, the seventeenth fails.
        if (params->size() > kMaxParams) return "more than 16 parameters";
        if (comma == std::string::npos) return "";
        from = comma + 1;
    }
}

// Whether `path` is a regular file that can be read: dlopen would wait on a
// FIFO for a writer, and a device or directory is never a library.
std::string CheckFile(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO; the type is taken with fstat on this
    // descriptor, so it is that of the file actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    const bool stated = fstat(fd, &st) == 0;
    ::close(fd);
    if (!stated || !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size == 0) return "an empty file";
    return "";
}

}  // namespace

std::unique_ptr<BalanceLaw> MakeLibraryLaw(const std::string& path, const std::string& paramText, std::string* error) {
    // Every refusal: the message starts with the given path, control characters become '?' so it
    // stays one line, and the result is an empty pointer.
    const auto refuse = [&](const std::string& why) {
        std::string line = "lib=" + path + ": " + why;
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        *error = line;
        return std::unique_ptr<BalanceLaw>();
    };
    if (path.empty()) return refuse("expected the path of a shared library");
    std::vector<Param> params;
    if (const std::string why = ParseParams(paramText, &params); !why.empty()) return refuse(why);

    // The absolute path is the law's name: a replay in another directory
    // loads the same file, and dlopen never searches the library path.
    char resolved[PATH_MAX];
    // realpath also fails on a path that does not exist, and errno's text becomes the reason.
    if (realpath(path.c_str(), resolved) == nullptr) return refuse(std::strerror(errno));
    const std::string absolute = resolved;
    // The law's text joins path and parameters with commas, so a comma in the path would read back
    // as a split.
    if (absolute.find(',') != std::string::npos) return refuse("a path with a comma cannot be told from a parameter");
    if (const std::string why = CheckFile(absolute); !why.empty()) return refuse(why);

    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here and not inside a
    // cycle; RTLD_LOCAL keeps the library's symbols from later loads.
    void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return refuse(why != nullptr ? why : "cannot be loaded");
    }
    // Every refusal after a successful dlopen unloads the library first.
    const auto fail = [&](const std::string& why) {
        dlclose(handle);
        return refuse(why);
    };
    const auto abi = reinterpret_cast<AbiFn>(dlsym(handle, "halvik_law_abi"));
    const auto open = reinterpret_cast<OpenFn>(dlsym(handle, "halvik_law_open"));
    const auto command = reinterpret_cast<CommandFn>(dlsym(handle, "halvik_law_command"));
    const auto close = reinterpret_cast<CloseFn>(dlsym(handle, "halvik_law_close"));
    if (abi == nullptr || open == nullptr || command == nullptr || close == nullptr)
        return fail(
            "not a balance law: it lacks halvik_law_abi, halvik_law_open, halvik_law_command or halvik_law_close");
    // The version is checked before open is called, so a mismatched library runs none of its code
    // but halvik_law_abi.
    if (const unsigned version = abi(); version != HALVIK_LAW_ABI)
        return fail("built for interface version " + std::to_string(version) + "; this program takes version " +
                    std::to_string(HALVIK_LAW_ABI) + ": rebuild it against include/halvik_law.h");

    std::vector<halvik_law_param> given;
    // The names point into params, which stays unchanged and alive across the open call.
    for (const Param& p : params) given.push_back({p.name.c_str(), p.value});
    char why[256] = "";
    unsigned reads = 0;
    void* law = open(given.data(), static_cast<unsigned>(given.size()), &reads, why, sizeof why);
    // Terminates the reason even when the library filled all 256 bytes.
    why[sizeof why - 1] = '\0';
    if (law == nullptr) return fail(why[0] != '\0' ? why : "the law refused its parameters");
    // Once open has succeeded, each later refusal closes the law before the library is unloaded.
    if ((reads & ~kAllReads) != 0) {
        close(law);
        return fail("declares that it reads values that do not exist (bits " + std::to_string(reads & ~kAllReads) +
                    ")");
    }
    // Once at rest on the target with the default settings: a law that gives
    // no number there would only stop the motor at its first frame.
    const halvik_law_input rest{0.0, 0.0, TARGET_THETAH, 0.0, 1.0 / 800.0, 350.0, 1.0, 0.0, 0.0};
    // The fields follow the loop's order: phi 0, its rate 0, the hand angle at the target, hand
    // rate 0, a period of 1/800 s, Kp 350, Kd 1, Ki 0 and no current input, as SetDefaults leaves
    // them.
    if (const double a = command(law, &rest); !std::isfinite(a)) {
        close(law);
        return fail("gives no finite command at rest on the target");
    }

    // The path and then each parameter in the order given; this text names the law and must fit
    // within kMaxLawText characters.
    std::string text = "lib=" + absolute;
    for (const Param& p : params) text += "," + p.name + "=" + ExactNumber(p.value);
    if (text.size() > kMaxLawText) {
        close(law);
        return fail("the law's name and parameters are longer than " + std::to_string(kMaxLawText) + " characters");
    }
    // The LibraryLaw takes over handle and law; from here its destructor releases them.
    return std::make_unique<LibraryLaw>(text, reads, handle, law, command, close);
}
