// halvik-scope: records the controller's signal stream and writes the run as
// CSV and as an SVG plot. See --help.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/scope/CsvWriter.h"
#include "tools/scope/LiveLine.h"
#include "tools/scope/Options.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/SvgPlot.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvik::scope::Options;
using halvik::scope::Record;

constexpr auto kRetryInterval = std::chrono::milliseconds(500);
constexpr auto kTerminalRefresh = std::chrono::milliseconds(250);
constexpr auto kPlainRefresh = std::chrono::seconds(1);
constexpr int kPollMs = 100;  // how soon Ctrl-C and --seconds are noticed

volatile std::sig_atomic_t stopRequested = 0;

void OnStop(int) { stopRequested = 1; }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a waiting poll or connect returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// One attempt to connect: the socket, -1 to try again, -2 when the host name
// cannot be resolved at all.
int TryConnect(const Options& o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(o.port);
    const int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found);
    if (rc == EAI_NONAME) {
        return -2;
    }
    if (rc != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd == -1; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd != -1 && connect(fd, a->ai_addr, a->ai_addrlen) == -1) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

bool WriteFiles(const Options& o, const std::vector<Record>& records) {
    std::ofstream csv(o.csvPath);
    halvik::scope::WriteCsv(csv, records);
    csv.close();
    if (!csv) {
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", o.csvPath.c_str());
        return false;
    }
    std::ofstream svg(o.svgPath);
    halvik::scope::WriteSvg(svg, records);
    svg.close();
    if (!svg) {
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", o.svgPath.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string error = halvik::scope::ParseOptions(argc, argv, options);
    if (!error.empty()) {
        std::fprintf(stderr, "halvik-scope: %s (try --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(halvik::scope::UsageText("halvik-scope").c_str(), stdout);
        return 0;
    }
    InstallStopHandlers();
    const bool terminal = isatty(STDOUT_FILENO) == 1;

    int fd = -1;
    bool announced = false;
    while (!stopRequested) {
        fd = TryConnect(options);
        if (fd >= 0) break;
        if (fd == -2) {
            std::fprintf(stderr, "halvik-scope: unknown host %s\n", options.host.c_str());
            return 2;
        }
        if (!announced) {
            std::printf("halvik-scope: waiting for the controller at %s:%d\n", options.host.c_str(), options.port);
            std::fflush(stdout);
            announced = true;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    if (fd < 0) {
        std::printf("halvik-scope: stopped before the controller was reached; nothing written\n");
        return 0;
    }
    std::printf("halvik-scope: recording from %s:%d%s\n", options.host.c_str(), options.port,
                terminal ? " (Ctrl-C to stop)" : "");
    std::fflush(stdout);

    std::vector<Record> records;
    records.reserve(1 << 16);
    halvik::scope::StreamDecoder decoder;
    std::vector<unsigned char> buffer(1 << 16);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
    const auto refresh = terminal ? Clock::duration(kTerminalRefresh) : Clock::duration(kPlainRefresh);
    Clock::time_point lastShown = start;
    std::size_t countShown = 0;
    const char* why = "stopped";

    while (!stopRequested) {
        const Clock::time_point now = Clock::now();
        if (options.seconds > 0.0 && now >= end) {
            why = "time is up";
            break;
        }
        if (now - lastShown >= refresh) {
            const double rate = static_cast<double>(records.size() - countShown) /
                                std::chrono::duration<double>(now - lastShown).count();
            const std::string line =
                halvik::scope::FormatLiveLine(records.size(), rate, records.empty() ? nullptr : &records.back());
            if (terminal) {
                std::printf("\r\033[K%s", line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
            lastShown = now;
            countShown = records.size();
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kPollMs) <= 0) {
            continue;  // nothing yet, or Ctrl-C: the loop's head decides
        }
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            decoder.Feed(buffer.data(), static_cast<std::size_t>(n), records);
        } else if (n == 0) {
            why = "the controller ended the stream";
            break;
        } else if (errno != EINTR) {
            why = std::strerror(errno);
            break;
        }
    }
    close(fd);
    if (terminal) std::printf("\n");

    const double seconds = static_cast<double>(records.size()) / halvik::scope::kStreamRate;
    std::printf("halvik-scope: %s; %zu records (%.3f s of stream)%s\n", why, records.size(), seconds,
                decoder.Pending() != 0 ? ", an incomplete last record dropped" : "");
    if (!WriteFiles(options, records)) {
        return 1;
    }
    std::printf("halvik-scope: wrote %s and %s\n", options.csvPath.c_str(), options.svgPath.c_str());
    return 0;
}
