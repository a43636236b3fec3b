/*
 * Turns the CSV trace that a run's forked process writes into an in-memory file into a MAT file.
 * TraceInMemory makes that file with memfd_create and keeps its descriptor open across exec, so
 * the child reaches it by its /proc name; Open must come before the child runs. Once the run is
 * over, WriteTraceMat reads the whole text back, checks the header against TraceWriter's, parses
 * each row into one column per field, and writes the columns and a `run` struct of the scenario's
 * settings and the summary through MatFile.
 */
#include "tools/sim/TraceMat.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "sim/TraceWriter.h"
#include "tools/mat/MatFile.h"

namespace halvik::simtool {

namespace {

constexpr std::size_t kColumns = 8;
constexpr std::size_t kEnableColumn = 6;

// Every comma starts a new cell, so "a,,b" gives three cells and an empty line one empty cell.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = line.find(',', from);
        cells.push_back(line.substr(from, comma - from));
        if (comma == std::string::npos) return cells;
        from = comma + 1;
    }
}

// pread reads from an explicit offset, so the result does not depend on where the descriptor's
// file position stands; interrupted reads are retried.
bool ReadAll(int fd, std::string* text) {
    char buffer[1 << 16];
    std::size_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buffer, static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
    }
}

}  // namespace

// ".mat" alone is not taken as a MAT name; the name needs something before the extension.
bool IsMatName(const std::string& path) { return path.size() > 4 && path.ends_with(".mat"); }

TraceInMemory::~TraceInMemory() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TraceInMemory::Open() {
    // Not closed on exec: the run's process is a fork of this one, which
    // reopens it by its name under /proc.
    fd_ = ::memfd_create("halvik-sim trace", 0);
    return fd_ < 0 ? std::strerror(errno) : "";
}

std::string TraceInMemory::Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string WriteTraceMat(const std::string& path, const TraceInMemory& trace, const lockstep::Scenario& scenario,
                          const std::string& summary) {
    const auto fail = [&](const std::string& why) { return "cannot write " + path + ": " + why; };
    std::string text;
    if (!ReadAll(trace.fd(), &text)) return fail("the run's trace does not read back: " + std::string(std::strerror(errno)));
    const std::string header = sim::TraceWriter::kHeader;
    if (text.compare(0, header.size(), header) != 0) return fail("the run's trace has no header");
    // The header without its last character is split into the column names.
    const std::vector<std::string> names = Split(header.substr(0, header.size() - 1));
    // kColumns and kEnableColumn are fixed here, so a header of other columns is refused instead
    // of misread.
    if (names.size() != kColumns || names[kEnableColumn] != "motor_enable") return fail("the trace's columns are not known here");
    std::vector<std::vector<double>> numbers(kColumns);
    std::vector<std::int32_t> enable;
    std::size_t at = header.size();
    std::size_t line = 1;
    while (at < text.size()) {
        ++line;
        const std::size_t end = text.find('\n', at);
        // A final line without an LF is refused, as it may be a row cut off.
        if (end == std::string::npos) return fail("the run's trace ends within line " + std::to_string(line));
        const std::vector<std::string> cells = Split(text.substr(at, end - at));
        at = end + 1;
        if (cells.size() != kColumns) return fail("line " + std::to_string(line) + " of the run's trace is no row");
        for (std::size_t i = 0; i < kColumns; ++i) {
            const std::string& cell = cells[i];
            const char* const last = cell.data() + cell.size();
            std::from_chars_result read{};
            if (i == kEnableColumn) {
                std::int32_t v = 0;
                read = std::from_chars(cell.data(), last, v);
                enable.push_back(v);
            } else {
                double v = 0.0;
                read = std::from_chars(cell.data(), last, v);
                numbers[i].push_back(v);
            }
            // from_chars takes no leading space or '+', and an int32 out of range fails with
            // result_out_of_range; "1.5x" fails because ptr stops before the end.
            if (cell.empty() || read.ec != std::errc() || read.ptr != last)
                return fail("line " + std::to_string(line) + " of the run's trace is no row");
        }
    }
    mat::MatFile file;
    if (std::string why = file.Create(path); !why.empty()) return why;
    for (std::size_t i = 0; i < kColumns; ++i) {
        // Each column is moved exactly once, since each index comes up only once.
        const mat::Variable column = i == kEnableColumn ? mat::Variable{names[i], std::move(enable)}
                                                         : mat::Variable{names[i], std::move(numbers[i])};
        if (std::string why = file.WriteColumn(column); !why.empty()) return why;
    }
    const lockstep::Scenario& s = scenario;
    // Each setting is written as a one-element vector of its own type, so the struct keeps the
    // seed as uint32 and the latencies as uint64.
    const std::vector<mat::Variable> run = {
        {"seconds", std::vector<double>{s.seconds}},
        {"phi0", std::vector<double>{s.phi0}},
        {"noise_mm", std::vector<double>{s.noiseMm}},
        {"seed", std::vector<std::uint32_t>{s.seed}},
        {"latency_us", std::vector<std::uint64_t>{s.latencyUs}},
        {"camera_delay", std::vector<std::int32_t>{s.cameraDelayFrames}},
        {"skip_ticks", std::vector<double>{s.skipRate}},
        {"jitter_us", std::vector<std::uint64_t>{s.jitterUs}},
        {"summary", summary},
    };
    if (std::string why = file.WriteStruct("run", run); !why.empty()) return why;
    return file.Commit();
}

}  // namespace halvik::simtool
