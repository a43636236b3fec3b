// halvik-scope: records the controller's signal stream and writes the run as
// CSV as it comes and, at the end, as an SVG plot. See --help.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tools/scope/Options.h"
#include "tools/scope/Recording.h"
#include "tools/scope/ViewerFeed.h"
#include "tools/scope/WebServer.h"

namespace {

using halvik::scope::Options;
using halvik::scope::kPollMs;

constexpr auto kRetryInterval = std::chrono::milliseconds(500);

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

// "host:port", or "[v6]:port" for an IPv6 address.
std::string Address(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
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

    // A file that could not be written ends the program non-zero, once the
    // page, which shows the run all the same, is no longer watched.
    const int status = halvik::scope::RecordStream(options, feed, serving, terminal).Run(fd, stopRequested);
    if (serving && !stopRequested) {
        // The stream ended or time is up: the browsers keep the run on
        // screen until the person at the recorder stops it.
        std::printf("halvik-scope: the live page stays up until Ctrl-C\n");
        std::fflush(stdout);
        while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    page.Stop();
    return status;
}
