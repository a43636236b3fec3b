// Helpers for tests of code that reports on standard output and runs threads.
// (A test program whose death tests fork from running threads includes
// tests/support/ThreadsafeDeathTests.h as well.)
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace halvik::test {

// Sanitizers reserve terabytes of shadow address space: such a build can
// neither lock its memory nor run under a small address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// A file's whole bytes ("" when it cannot be read).
inline std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reports go to standard output with printf, death tests see standard error:
// call this first in a death statement to check the report with the regex.
inline void StdoutToStderr() {
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Waits until `done()` holds, polling every millisecond, for at most
// `limit`; returns the last value of `done()`. For threads on a loaded
// machine: the limit is a bound on a hang, never a measure of speed.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Captures what the process writes to standard output (printf included)
// while it lives; Text() may be called at any time, from any thread. A test
// that has failed by the end of the capture shows what was captured.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        const std::string text = Text();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fclose(file_);
        if (::testing::Test::HasFailure()) {
            std::printf("--- standard output during the capture ---\n%s--- end ---\n", text.c_str());
        }
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed since the capture began.
    std::string Text() const {
        std::fflush(stdout);
        std::string text;
        char chunk[4096];
        const int fd = ::fileno(file_);
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    // Waits until Text() contains `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return WaitUntil([&] { return Text().find(text) != std::string::npos; }, limit);
    }

private:
    std::FILE* file_;
    int saved_;
};

}  // namespace halvik::test
