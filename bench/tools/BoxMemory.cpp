// The box's readers against the longest box the recorder keeps. A box of
// 600 s at 800 Hz (480 000 cycles, about 1.5 GB) is written slot by slot,
// then halvik-blackbox makes its summary, its CSV and its plot, and
// halvik-sim --replay reads it; each one's peak resident memory (ru_maxrss)
// and wall time are printed. Then a sparse file of 10 GB, with and without
// a box's header, is given to halvik-blackbox, which must refuse it at once.
//
//   box_memory [DIR]      (the files go in DIR, default /tmp; removed after)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "blackbox/BoxFormat.h"
#include "tests/blackbox/BoxBuilder.h"

extern char** environ;

namespace {

constexpr std::uint32_t kSlots = 600 * 800;

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A box whose ring wrapped once and a half: every slot whole, the state
// moving as a balancing run's would, so that the plot has ranges to draw.
bool WriteLongBox(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::uint64_t cycles = kSlots + kSlots / 2;
    const blackbox::Header h = halvik::test::BuildHeader(kSlots, cycles, true);
    bool ok = WriteAll(fd, &h, sizeof h);
    std::vector<blackbox::Cycle> chunk(1024);
    for (std::uint64_t slot = 0; ok && slot < kSlots; slot += chunk.size()) {
        chunk.resize(std::min<std::uint64_t>(chunk.size(), kSlots - slot));
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            // The newest cycle each slot holds.
            const std::uint64_t s = slot + k;
            std::uint64_t seq = s + 1 + kSlots;
            if (seq > cycles) seq -= kSlots;
            blackbox::Cycle c = halvik::test::BuildCycle(seq);
            const double t = static_cast<double>(seq) / 800.0;
            c.state.aCmd = 30.0 * std::sin(7.0 * t);
            c.state.phi = 0.001 * std::sin(11.0 * t);
            c.state.pos = -1.57 + 0.002 * std::sin(t);
            c.state.motorVolts = 0.5 * std::cos(5.0 * t);
            c.checksum = blackbox::Checksum(c);
            chunk[k] = c;
        }
        ok = WriteAll(fd, chunk.data(), chunk.size() * sizeof(blackbox::Cycle));
    }
    return close(fd) == 0 && ok;
}

struct Ran {
    int status = -1;
    long peakKiB = -1;
    double seconds = 0.0;
};

// Runs `argv` with its standard output on /dev/null.
Ran Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    Ran ran;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return ran;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return ran;
    ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.peakKiB = usage.ru_maxrss;
    return ran;
}

void Print(const char* what, const Ran& ran) {
    std::printf("%-44s status %3d  peak %8ld KiB  %7.2f s\n", what, ran.status, ran.peakKiB, ran.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string box = dir + "/box-memory-" + std::to_string(getpid()) + ".blackbox";
    const std::string tool = HALVIK_BLACKBOX_PATH;
    const std::string sim = HALVIK_SIM_PATH;
    std::printf("writing a box of %u slots (%.2f GB) to %s\n", kSlots,
                static_cast<double>(blackbox::FileBytes(kSlots)) / 1e9, box.c_str());
    if (!WriteLongBox(box)) {
        std::perror(box.c_str());
        unlink(box.c_str());
        return 1;
    }
    Print("halvik-blackbox BOX (the summary)", Run({tool, box}));
    Print("halvik-blackbox BOX --csv /dev/null", Run({tool, box, "--csv", "/dev/null"}));
    Print("halvik-blackbox BOX --svg /dev/null", Run({tool, box, "--svg", "/dev/null"}));
    Print("halvik-sim --replay BOX", Run({sim, "--replay", box}));
    unlink(box.c_str());

    // 10 GB in which nothing was written, and the same behind a box's
    // header (of 5 slots: the length decides).
    const std::string sparse = dir + "/box-memory-" + std::to_string(getpid()) + ".sparse";
    for (bool header : {false, true}) {
        const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const blackbox::Header h = halvik::test::BuildHeader(5, 0, false);
        if (fd < 0 || (header && !WriteAll(fd, &h, sizeof h)) || ftruncate(fd, 10ll << 30) != 0 || close(fd) != 0) {
            std::perror(sparse.c_str());
            unlink(sparse.c_str());
            return 1;
        }
        Print(header ? "halvik-blackbox SPARSE-10GB (a box's header)" : "halvik-blackbox SPARSE-10GB (zeros)",
              Run({tool, sparse}));
    }
    unlink(sparse.c_str());
    return 0;
}
