// The lines about refused connections: one per host and interval, with a
// count. A refused host that reconnects in a loop would otherwise print
// tens of thousands of lines a second into the operator's console.
#pragma once

#include <cstdint>

class RefusalLog {
public:
    static constexpr int kHosts = 8;                 // hosts remembered at a time
    static constexpr long kIntervalMs = 10000;       // at most one line per host in this time

    // `owner` names the link in each line ("MatlabNet").
    explicit RefusalLog(const char* owner) : owner_(owner) {}

    // A connection from `host` (IPv4, host byte order) was refused at `nowMs`
    // (any monotonic ms). The first from a host, or the first after an
    // interval without a line about it: "<owner>: refused the connection
    // from <a.b.c.d>". Any other is counted for a later line.
    void Refused(std::uint32_t host, long nowMs);

    // Says the counts whose interval has ended by `nowMs`: "<owner>: refused
    // <n> more connections from <a.b.c.d> in the last 10 s". Returns the ms
    // until the next count is due, or -1 when none is held.
    long Flush(long nowMs);

private:
    struct Host {
        std::uint32_t address = 0;
        long saidAt = 0;    // when the last line about it was printed
        long unsaid = 0;    // refusals since that line
        bool used = false;
    };
    void SayCount(Host& host, long nowMs);

    const char* owner_;
    Host hosts_[kHosts];
};
