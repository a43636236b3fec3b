/*
 * Starts the controller as a child process wired to two pipes, gathers everything it prints into
 * one buffer, and reaps it with WaitExit or kills its whole process group on destruction. Pump is
 * the only reader of the output pipe, and WaitFor, WaitExit and Output all go through it, so the
 * buffer grows only while one of them runs. WaitFor searches forward from its last match, which
 * makes successive waits an ordered check of the output. Free helpers decode wait statuses, parse
 * the rig's trace, name temporary files and ask the console for the overrun count.
 */
#include "tests/e2e/HalvikProcess.h"

#include "tests/e2e/Checks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef HALVIK_BINARY
#error "HALVIK_BINARY must name the built controller"
#endif

namespace halvik::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, clamped at 0 so it serves both as a poll timeout and as the
// stop test of the waiting loops.
long Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? left : 0;
}

}  // namespace

HalvikProcess::HalvikProcess(const std::map<std::string, std::string>& env, bool closedStdout) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the exec'd program; the dup2
    // copies onto 0, 1 and 2 do not carry that flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A process group of its own, so that a kill reaches nothing else.
        setpgid(0, 0);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // Standard error still holds a copy of the pipe, so Output keeps receiving it.
        if (closedStdout) close(STDOUT_FILENO);
        // The scenarios are about what the program does, not how fast this
        // machine runs it: the rig's time is that of the loop's cycles.
        setenv("HALVIK_RIG_CLOCK", "cycle", 1);
        // No flight recorder's file in the test's directory unless asked for.
        setenv("HALVIK_BLACKBOX", "off", 1);
        // Set after the two defaults, so `env` can override either.
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execl(HALVIK_BINARY, HALVIK_BINARY, static_cast<char*>(nullptr));
        std::fprintf(stderr, "exec %s: %s\n", HALVIK_BINARY, std::strerror(errno));
        // Status 127 marks the failed exec; _exit leaves the parent's copied stdio buffers and
        // exit handlers alone.
        _exit(127);
    }
    // The parent closes the child's ends so the output pipe reaches end-of-file once the program
    // ends.
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    // A write to a console that has already ended must not kill the test.
    signal(SIGPIPE, SIG_IGN);
}

HalvikProcess::~HalvikProcess() {
    // status_ stays -1 until reaped; the group is killed, then the pid itself in case the child
    // had not yet run setpgid.
    if (status_ == -1 && pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (stdinFd_ >= 0) close(stdinFd_);
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

void HalvikProcess::Send(const std::string& line) {
    std::string text = line + "\n";
    // A failed or short write is ignored; with SIGPIPE ignored, writing to an ended console
    // returns an error instead.
    if (stdinFd_ >= 0) (void)!write(stdinFd_, text.data(), text.size());
}

void HalvikProcess::CloseInput() {
    if (stdinFd_ >= 0) close(stdinFd_);
    stdinFd_ = -1;
}

// Reads at most one 4096-byte chunk per call; a poll timeout or interrupted poll just returns.
void HalvikProcess::Pump(std::chrono::milliseconds timeout) {
    if (outputClosed_) return;
    pollfd fd{stdoutFd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return;
    char chunk[4096];
    ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
    if (n > 0)
        output_.append(chunk, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
        outputClosed_ = true;
}

bool HalvikProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto at = output_.find(text, searchFrom_);
        if (at != std::string::npos) {
            // Moving past the match means two WaitFor calls for the same text need two occurrences
            // of it.
            searchFrom_ = at + text.size();
            return true;
        }
        if (outputClosed_ || Remaining(deadline) == 0) return false;
        Pump(std::chrono::milliseconds(Remaining(deadline)));
    }
}

int HalvikProcess::WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (status_ == -1) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (Remaining(deadline) == 0) return -1;
        // After end-of-file Pump returns at once, so a short sleep keeps this loop from spinning.
        if (outputClosed_)
            usleep(5000);
        else
            Pump(std::chrono::milliseconds(std::min<long>(Remaining(deadline), 20)));
    }
    // Collect what the program printed last.
    while (!outputClosed_) Pump(std::chrono::milliseconds(100));
    return status_;
}

void HalvikProcess::Signal(int signo) { kill(pid_, signo); }

std::string HalvikProcess::Output() {
    Pump(std::chrono::milliseconds(0));
    return output_;
}

// A child that called exit(3) gives 3; one killed by a signal, or the -1 of a time-out, gives -1.
int ExitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int TermSignal(int status) { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::vector<TraceRow> ReadTrace(const std::string& path) {
    std::vector<TraceRow> rows;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Only rows starting with a digit or minus are parsed, skipping the header; a row with
        // fewer than eight readable numbers is dropped.
        if (line.empty() || !(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        TraceRow row{};
        if (fields >> row.t >> row.theta >> row.thetaDot >> row.phi >> row.phiDot >> row.current >> row.enable >> row.volts)
            rows.push_back(row);
    }
    return rows;
}

std::string TempPath(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    // The pid and the clock's tick count keep names from parallel test processes and repeated
    // calls apart.
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/halvik-" + stem + "-" +
                       std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
    return path;
}

int Overruns(HalvikProcess& halvik) {
    static const std::string kPrefix = "SampleLoop Overrun = ";
    halvik.Send("o");
    if (!halvik.WaitFor(kPrefix) || !halvik.WaitFor("\n")) return -1;
    const std::string out = halvik.Output();
    // rfind takes the latest report in the output, just after its prefix, and atoi reads the
    // count's digits.
    return std::atoi(out.c_str() + out.rfind(kPrefix) + kPrefix.size());
}

}  // namespace halvik::e2e
