/*
 * Sends a buffer with non-blocking sends and, whenever the socket is full, polls it for room
 * together with the wake descriptor, so one deadline bounds the whole write rather than each
 * piece.
 */
#include "tools/scope/SendBefore.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace halvik::scope {

bool SendBefore(int fd, int wake, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A send that returns 0, or any error other than a full buffer, ends the write as failed.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd ready[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        // Waits at most one second per poll, so the deadline is checked again; an interrupted poll
        // just loops.
        if (::poll(ready, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
        // Any event on wake, data or error, stops the write.
        if (ready[1].revents != 0) return false;
    }
    return true;
}

}  // namespace halvik::scope
