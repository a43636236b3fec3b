// The recorder's memory against the length of the run. A stand-in for the
// controller's stream port sends 1, 10 and 60 minutes of records (800 a
// second) as fast as the recorder takes them, then ends the stream; the
// recorder writes its CSV and SVG as it does after a real run. Its resident
// memory is read from /proc at every tenth of the run, and its peak from the
// kernel when it has ended.
//
//   scope_memory [--serve] [minutes...]      (default 1 10 60)
//
// --serve runs the recorder with its live page (no browser watching).
// HALVIK_SCOPE names another recorder to measure (an older build, say).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 800;
constexpr int kSamples = 10;             // memory readings along the run
constexpr std::size_t kChunk = 8192;     // records per send

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// One chunk of records whose values change from record to record, so that
// the CSV's rows and the plot's ranges are those of a real signal.
void FillChunk(std::vector<unsigned char>& bytes, std::uint64_t first) {
    for (std::size_t i = 0; i < kChunk; ++i) {
        const double t = static_cast<double>(first + i) / kRate;
        const double values[4] = {30.0 * std::sin(7.0 * t), 0.01 * std::cos(3.0 * t), -1.57 + 0.002 * std::sin(t),
                                  0.001 * std::sin(11.0 * t)};
        for (int s = 0; s < 4; ++s) {
            const auto bits = std::bit_cast<std::uint64_t>(values[s]);
            for (int b = 0; b < 8; ++b) bytes[i * 32 + s * 8 + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
    }
}

struct Result {
    std::vector<long> resident;  // KiB at each tenth
    long peakKiB = 0;
    double seconds = 0;
    int status = -1;
};

Result Record(std::uint64_t records, bool serve, const std::string& dir) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    const std::string port = std::to_string(ntohs(a.sin_port));
    const std::string csv = dir + "/run.csv";
    const std::string svg = dir + "/run.svg";
    const char* other = std::getenv("HALVIK_SCOPE");
    const std::string program = other != nullptr ? other : HALVIK_SCOPE_PATH;
    std::vector<std::string> args = {program, "--port", port, "--csv", csv, "--svg", svg};
    if (serve) args.insert(args.end(), {"--serve", "0"});
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("halvik-scope");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);

    Result r;
    const auto start = std::chrono::steady_clock::now();
    const int client = accept(listener, nullptr, nullptr);
    close(listener);
    std::vector<unsigned char> bytes(kChunk * 32);
    std::uint64_t sent = 0;
    std::uint64_t nextSample = records / kSamples;
    while (sent < records) {
        FillChunk(bytes, sent);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, records - sent));
        for (std::size_t at = 0; at < n * 32;) {
            const ssize_t w = send(client, bytes.data() + at, n * 32 - at, MSG_NOSIGNAL);
            if (w <= 0) {
                std::perror("send");
                std::exit(1);
            }
            at += static_cast<std::size_t>(w);
        }
        sent += n;
        if (sent >= nextSample) {
            r.resident.push_back(ResidentKiB(pid));
            nextSample += records / kSamples;
        }
    }
    close(client);
    if (serve) {
        // The page stays up after the stream's end, until SIGTERM; give the
        // recorder the time to take the rest of the stream and write its files.
        for (int i = 0; i < 600; ++i) {
            std::ifstream f(svg);
            if (f.peek() != std::ifstream::traits_type::eof()) break;
            usleep(100000);
        }
        usleep(200000);
        kill(pid, SIGTERM);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::remove(csv.c_str());
    std::remove(svg.c_str());
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool serve = false;
    std::vector<double> minutes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve") {
            serve = true;
        } else {
            minutes.push_back(std::atof(argv[i]));
        }
    }
    if (minutes.empty()) minutes = {1, 10, 60};
    char dir[] = "/tmp/halvik-scope-memory-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;

    std::printf("halvik-scope%s: resident memory (KiB) at each tenth of the run, and its peak\n",
                serve ? " --serve (no browser)" : "");
    std::printf("%8s %9s %8s  %-72s %8s\n", "minutes", "records", "wall s", "VmRSS at 10%, 20%, ... 100% sent", "peak");
    int failed = 0;
    for (double m : minutes) {
        const auto records = static_cast<std::uint64_t>(m * 60 * kRate);
        const Result r = Record(records, serve, dir);
        std::string along;
        for (long k : r.resident) along += std::to_string(k) + " ";
        std::printf("%8g %9llu %8.1f  %-72s %8ld%s\n", m, static_cast<unsigned long long>(records), r.seconds,
                    along.c_str(), r.peakKiB, r.status == 0 ? "" : "  (recorder failed)");
        failed += r.status != 0;
    }
    rmdir(dir);
    return failed == 0 ? 0 : 1;
}
