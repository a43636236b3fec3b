#include "lockstep/ChildRun.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lockstep {

bool ChildEnd::Signalled() const { return WIFSIGNALED(status); }

int ChildEnd::Signal() const { return WTERMSIG(status); }

int ChildEnd::ExitStatus() const { return WEXITSTATUS(status); }

std::string ChildEnd::Why(const char* whose) const {
    const std::string process = std::string("the ") + whose + "'s process ";
    if (Signalled()) return process + "died of signal " + std::to_string(Signal());
    return process + "ended with status " + std::to_string(ExitStatus());
}

ChildRun::ChildRun(std::size_t bytes) : bytes_(bytes) {
    void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        mapError_ = std::string("mmap: ") + std::strerror(errno);
        return;
    }
    memory_ = memory;
}

ChildRun::~ChildRun() {
    if (memory_ != nullptr) munmap(memory_, bytes_);
}

ChildEnd ChildRun::Run(Output output, const std::function<void()>& body) {
    ChildEnd end;
    const bool kept = output == Output::kKept;
    int pipeFds[2] = {-1, -1};
    if (kept && pipe(pipeFds) != 0) {
        end.error = std::string("pipe: ") + std::strerror(errno);
        return end;
    }
    // What the caller's buffers hold would otherwise be written a second
    // time, by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    const int forkError = errno;
    if (child == 0) {
#if defined(__SANITIZE_ADDRESS__)
        // A sweep forks its runs from threads of its own, and the child
        // holds the forking thread alone: at the exit() of a run the
        // controller ends, the leak checker would take what the sweep's
        // other threads held for leaked. The child leaves before that
        // check, after its own exit handlers (registered later, run first),
        // with its status; the caller's process is checked as ever.
        on_exit([](int status, void*) {
            std::fflush(nullptr);
            _exit(status);
        }, nullptr);
#endif
        if (kept) {
            ::close(pipeFds[0]);
            if (dup2(pipeFds[1], STDOUT_FILENO) < 0) _exit(kSetUpFailed);
            ::close(pipeFds[1]);
        } else if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            _exit(kSetUpFailed);
        }
        body();
        std::fflush(stdout);
        _exit(0);
    }
    if (kept) ::close(pipeFds[1]);
    if (child < 0) {
        end.error = std::string("fork: ") + std::strerror(forkError);
        if (kept) ::close(pipeFds[0]);
        return end;
    }
    // Read to the end before the wait: a child that prints more than the
    // pipe holds would otherwise wait for ever on its write.
    if (kept) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) {
                end.output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(pipeFds[0]);
    }
    while (waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

}  // namespace lockstep
