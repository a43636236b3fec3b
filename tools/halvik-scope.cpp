// halvik-scope: records the controller's signal stream and writes the run as
// CSV as it comes and, at the end, as an SVG plot. See --help.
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

#include "tools/scope/ArrivalWatch.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/LiveLine.h"
#include "tools/scope/Options.h"
#include "tools/scope/PlotSeries.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/SvgPlot.h"
#include "tools/scope/ViewerFeed.h"
#include "tools/scope/WebServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvik::scope::Options;
using halvik::scope::Record;

constexpr auto kRetryInterval = std::chrono::milliseconds(500);
constexpr auto kTerminalRefresh = std::chrono::milliseconds(250);
constexpr auto kPlainRefresh = std::chrono::seconds(1);
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr auto kStatusInterval = std::chrono::milliseconds(250);  // the live page's link state
constexpr int kPollMs = 100;  // how soon Ctrl-C and --seconds are noticed
constexpr std::size_t kReceiveBytes = 1 << 16;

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
// cannot be resolved (said on standard error): a name that does not resolve
// now will not resolve by waiting.
int TryConnect(const Options& o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(o.port);
    const int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "halvik-scope: cannot resolve host %s: %s\n", o.host.c_str(),
                     rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return -2;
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

bool WriteSvgFile(const Options& o, const halvik::scope::PlotSeries& series) {
    std::ofstream svg(o.svgPath);
    halvik::scope::WriteSvg(svg, series);
    svg.close();
    if (!svg) {
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", o.svgPath.c_str());
        return false;
    }
    return true;
}

// "host:port", or "[v6]:port" for an IPv6 address.
std::string Address(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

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

    // The live page, when asked for, is up from the start, so that a browser
    // can watch the recorder wait for the controller.
    halvik::scope::ViewerFeed feed;
    halvik::scope::WebServer page(feed);
    const bool serving = !options.serveHost.empty();
    if (serving) {
        const std::string why = page.Start(options.serveHost, options.servePort);
        if (!why.empty()) {
            std::fprintf(stderr, "halvik-scope: cannot serve the live page on %s: %s\n",
                         Address(options.serveHost, options.servePort).c_str(), why.c_str());
            return 2;
        }
        std::printf("halvik-scope: live page at http://%s/\n", Address(options.serveHost, page.Port()).c_str());
        std::fflush(stdout);
    }

    int fd = -1;
    bool announced = false;
    while (!stopRequested) {
        fd = TryConnect(options);
        if (fd >= 0) break;
        if (fd == -2) {
            return 2;
        }
        if (!announced) {
            std::printf("halvik-scope: waiting for the controller at %s\n", Address(options.host, options.port).c_str());
            std::fflush(stdout);
            announced = true;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
    if (fd < 0) {
        std::printf("halvik-scope: stopped before the controller was reached; nothing written\n");
        return 0;
    }
    std::printf("halvik-scope: recording from %s%s\n", Address(options.host, options.port).c_str(),
                terminal ? " (Ctrl-C to stop)" : "");
    std::fflush(stdout);

    // The run goes to disk as it comes: the CSV row by row, flushed once a
    // second; the plot keeps a fixed-size summary. Nothing grows with the run.
    std::ofstream csvFile(options.csvPath);
    if (!csvFile) {
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", options.csvPath.c_str());
        close(fd);
        return 1;
    }
    halvik::scope::CsvWriter csv(csvFile);
    halvik::scope::PlotSeries series;
    halvik::scope::ArrivalWatch watch;
    halvik::scope::StreamDecoder decoder;
    std::vector<Record> batch;
    batch.reserve(kReceiveBytes / halvik::scope::kRecordBytes);
    Record latest{};
    std::vector<unsigned char> buffer(kReceiveBytes);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
    const auto refresh = terminal ? Clock::duration(kTerminalRefresh) : Clock::duration(kPlainRefresh);
    Clock::time_point lastShown = start;
    Clock::time_point lastFlushed = start;
    Clock::time_point lastStatus = start;
    halvik::scope::LinkStatus status;
    status.state = "receiving";
    feed.SetStatus(status);
    std::uint64_t countShown = 0;
    const char* why = "stopped";

    while (!stopRequested) {
        const Clock::time_point now = Clock::now();
        if (options.seconds > 0.0 && now >= end) {
            why = "time is up";
            break;
        }
        if (now - lastFlushed >= kFlushInterval) {
            csvFile.flush();
            lastFlushed = now;
        }
        if (serving && now - lastStatus >= kStatusInterval) {
            status.records = watch.Records();
            status.rate = watch.Rate();
            status.gaps = watch.Gaps();
            status.missingTicks = watch.MissingTicks();
            feed.SetStatus(status);
            lastStatus = now;
        }
        if (now - lastShown >= refresh) {
            const std::uint64_t count = watch.Records();
            const double rate =
                static_cast<double>(count - countShown) / std::chrono::duration<double>(now - lastShown).count();
            const std::string line = halvik::scope::FormatLiveLine(count, rate, count == 0 ? nullptr : &latest);
            if (terminal) {
                std::printf("\r\033[K%s", line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
            lastShown = now;
            countShown = count;
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kPollMs) <= 0) {
            continue;  // nothing yet, or Ctrl-C: the loop's head decides
        }
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            batch.clear();
            decoder.Feed(buffer.data(), static_cast<std::size_t>(n), batch);
            for (const Record& r : batch) {
                csv.Append(r);
                series.Add(r);
            }
            if (!batch.empty()) latest = batch.back();
            if (serving) feed.Publish(watch.Records(), batch);
            watch.Arrived(Seconds(Clock::now()), batch.size());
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
    status = {"ended", watch.Records(), watch.Rate(), watch.Gaps(), watch.MissingTicks()};
    feed.SetStatus(status);

    const std::uint64_t count = watch.Records();
    const double seconds = static_cast<double>(count) / halvik::scope::kStreamRate;
    std::printf("halvik-scope: %s; %llu records (%.3f s of stream)%s\n", why, static_cast<unsigned long long>(count),
                seconds, decoder.Pending() != 0 ? ", an incomplete last record dropped" : "");
    csvFile.close();
    if (!csvFile) {
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", options.csvPath.c_str());
        return 1;
    }
    if (!WriteSvgFile(options, series)) {
        return 1;
    }
    std::printf("halvik-scope: wrote %s and %s\n", options.csvPath.c_str(), options.svgPath.c_str());
    if (serving && !stopRequested) {
        // The stream ended or time is up: the browsers keep the run on
        // screen until the person at the recorder stops it.
        std::printf("halvik-scope: the live page stays up until Ctrl-C\n");
        std::fflush(stdout);
        while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    page.Stop();
    return 0;
}
