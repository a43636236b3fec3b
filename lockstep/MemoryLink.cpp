#include "lockstep/MemoryLink.h"

#include <cerrno>
#include <cstring>

namespace lockstep {

long MemoryLink::Send(const std::uint8_t* bytes, std::size_t length) {
    if (ended_) {
        errno = EPIPE;
        return -1;
    }
    if (length > kCapacity - count_) {
        errno = EAGAIN;
        return -1;
    }
    // Up to the ring's end, then from its start: a frame a cycle, copied in
    // at most two pieces rather than a byte at a time.
    const std::size_t tail = (head_ + count_) % kCapacity;
    const std::size_t first = length < kCapacity - tail ? length : kCapacity - tail;
    if (first > 0) std::memcpy(ring_ + tail, bytes, first);
    if (length > first) std::memcpy(ring_, bytes + first, length - first);
    count_ += length;
    return static_cast<long>(length);
}

long MemoryLink::Take(unsigned char* buffer, std::size_t size) {
    if (count_ == 0) return ended_ ? 0 : -1;
    const std::size_t n = size < count_ ? size : count_;
    const std::size_t first = n < kCapacity - head_ ? n : kCapacity - head_;
    if (first > 0) std::memcpy(buffer, ring_ + head_, first);
    if (n > first) std::memcpy(buffer + first, ring_, n - first);
    head_ = (head_ + n) % kCapacity;
    count_ -= n;
    return static_cast<long>(n);
}

}  // namespace lockstep
