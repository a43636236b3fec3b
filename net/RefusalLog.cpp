/*
 * Limits refusal lines with a table of kHosts hosts, each holding when its last line was printed
 * and how many refusals came since. Refused either counts a refusal or prints a line. Flush prints
 * the counts whose interval has ended, and SayCount prints a count and restarts that host's
 * interval.
 */
#include "net/RefusalLog.h"

#include <arpa/inet.h>

#include <cstdio>

namespace {

void Dotted(std::uint32_t host, char (&text)[INET_ADDRSTRLEN]) {
    const in_addr address{htonl(host)};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) text[0] = '\0';
}

}  // namespace

void RefusalLog::SayCount(Host& host, long nowMs) {
    char text[INET_ADDRSTRLEN];
    Dotted(host.address, text);
    std::printf("%s: refused %ld more connection%s from %s in the last %ld s\n", owner_, host.unsaid,
                host.unsaid == 1 ? "" : "s", text, kIntervalMs / 1000);
    host.unsaid = 0;
    host.saidAt = nowMs;
}

void RefusalLog::Refused(std::uint32_t address, long nowMs) {
    Host* host = nullptr;
    for (Host& h : hosts_) {
        if (h.used && h.address == address) host = &h;
    }
    // For example, a line at 0 ms and refusals at 3000 and 7000 ms leave unsaid at 2. A refusal at
    // 12000 ms prints the count of 2, then a new line.
    if (host != nullptr && nowMs - host->saidAt < kIntervalMs) {
        ++host->unsaid;
        return;
    }
    if (host == nullptr) {
        // A free place, else the host said longest ago, whose count (if any)
        // is said now rather than lost.
        host = &hosts_[0];
        // A free slot ends the search; otherwise the used host with the smallest saidAt is taken.
        for (Host& h : hosts_) {
            if (!h.used) {
                host = &h;
                break;
            }
            if (h.saidAt < host->saidAt) host = &h;
        }
        if (host->used && host->unsaid > 0) SayCount(*host, nowMs);
    } else if (host->unsaid > 0) {
        SayCount(*host, nowMs);
    }
    char text[INET_ADDRSTRLEN];
    Dotted(address, text);
    std::printf("%s: refused the connection from %s\n", owner_, text);
    *host = Host{address, nowMs, 0, true};
}

long RefusalLog::Flush(long nowMs) {
    long next = -1;
    for (Host& h : hosts_) {
        if (!h.used || h.unsaid == 0) continue;
        // Zero or less once the interval has ended; otherwise the ms left, and the smallest of
        // these is returned.
        const long due = h.saidAt + kIntervalMs - nowMs;
        if (due <= 0) {
            SayCount(h, nowMs);
        } else if (next == -1 || due < next) {
            next = due;
        }
    }
    return next;
}
