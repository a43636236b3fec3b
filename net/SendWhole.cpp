#include "net/SendWhole.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

SendOutcome SendWhole(int fd, const void* bytes, std::size_t n, long limitMs, SendCall send) {
    const char* next = static_cast<const char*>(bytes);
    std::size_t sent = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (sent < n) {
        // Writable means fewer unsent bytes than the connection's bound (a
        // send alone would still append to the last unsent segment): the
        // wait lasts until the client has taken enough of what is held for
        // it, or the time is up.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        pollfd room{fd, POLLOUT, 0};
        if (waited >= limitMs || poll(&room, 1, static_cast<int>(limitMs - waited)) == 0) {
            return SendOutcome::kStalled;
        }
        const ssize_t took = send(fd, next + sent, n - sent, MSG_DONTWAIT);
        if (took >= 0) {
            sent += static_cast<std::size_t>(took);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return SendOutcome::kFailed;
        }
    }
    return SendOutcome::kSent;
}
