// Runs the built halvik binary as a user would: a real pipe for the console,
// the rig's settings in the environment, and a time limit on everything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace halvik::e2e {

using namespace std::chrono_literals;

class HalvikProcess {
public:
    // Starts `binary` with `env` added to this process's environment. The
    // rig runs on the cycle clock (HALVIK_RIG_CLOCK=cycle, one period per
    // sync pulse) and the flight recorder is off (HALVIK_BLACKBOX=off)
    // unless `env` says otherwise.
    // `closedStdout`: the program starts with its standard output closed
    // (`halvik >&-`); its standard error still reaches Output().
    explicit HalvikProcess(const std::map<std::string, std::string>& env = {}, bool closedStdout = false);
    ~HalvikProcess();  // kills the process if it still runs
    HalvikProcess(const HalvikProcess&) = delete;
    HalvikProcess& operator=(const HalvikProcess&) = delete;

    // Sends one console line (a line end is added).
    void Send(const std::string& line);
    // Closes the console's standard input (end of input).
    void CloseInput();
    // Waits until `text` has appeared in the output after the last match;
    // false on time-out or when the process ended without printing it.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 15s);
    // Waits for the process to end; its wait status, or -1 on time-out.
    int WaitExit(std::chrono::milliseconds timeout = 15s);
    void Signal(int signo);
    pid_t Pid() const { return pid_; }

    // Everything the program printed so far (stdout and stderr interleaved).
    std::string Output();

private:
    void Pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    bool outputClosed_ = false;
    std::string output_;
    std::size_t searchFrom_ = 0;
    int status_ = -1;
};

// Exit code of a wait status that ended normally, or -1.
int ExitCode(int status);
// Signal number of a wait status that ended by a signal, or 0.
int TermSignal(int status);

// The rig's trace of the true plant: one row per sync pulse, and a last one
// taken as the program ends.
struct TraceRow {
    double t, theta, thetaDot, phi, phiDot, current, enable, volts;
};
std::vector<TraceRow> ReadTrace(const std::string& path);

// A fresh file name in the test's temporary directory.
std::string TempPath(const std::string& stem);

}  // namespace halvik::e2e
