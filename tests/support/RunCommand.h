// A program started through the shell, as a user starts it: what it wrote on
// its standard output and how it ended.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace halvik::test {

struct CommandOutcome {
    // The exit status; 128 + the signal's number for a program a signal
    // ended; -1 when no shell could be started.
    int status = -1;
    std::string output;  // standard output (redirect standard error as needed)
};

inline CommandOutcome RunCommand(const std::string& command) {
    CommandOutcome run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != -1) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace halvik::test
