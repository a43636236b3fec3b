// halvik-sim's trace as a MAT file, for a --trace name ending in ".mat": one
// variable per column of the CSV trace, under the same names (doubles, and
// motor_enable as int32), each a column of every row, and `run`, a struct
// of the run's settings and its summary line.
//
// The run's own process writes the trace as CSV, every number in the
// shortest text that reads back to the same bits; for a MAT file that text
// goes to a file in memory, and is read back here once the run is over.
#pragma once

#include <string>

#include "lockstep/LockStep.h"

namespace halvik::simtool {

bool IsMatName(const std::string& path);

// The file in memory the run's process writes the trace into.
class TraceInMemory {
public:
    TraceInMemory() = default;
    ~TraceInMemory();
    TraceInMemory(const TraceInMemory&) = delete;
    TraceInMemory& operator=(const TraceInMemory&) = delete;

    // "" when made, else the system's reason.
    std::string Open();
    // The name the run's process opens it by (the descriptor it inherits).
    std::string Path() const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Writes the trace `trace` holds to `path` as a MAT file. "" once it is in
// place, else one line.
std::string WriteTraceMat(const std::string& path, const TraceInMemory& trace, const lockstep::Scenario& scenario,
                          const std::string& summary);

}  // namespace halvik::simtool
