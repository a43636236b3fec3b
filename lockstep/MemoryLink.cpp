#include "lockstep/MemoryLink.h"

#include <cerrno>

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
    for (std::size_t i = 0; i < length; ++i) ring_[(head_ + count_ + i) % kCapacity] = bytes[i];
    count_ += length;
    return static_cast<long>(length);
}

long MemoryLink::Take(unsigned char* buffer, std::size_t size) {
    if (count_ == 0) return ended_ ? 0 : -1;
    const std::size_t n = size < count_ ? size : count_;
    for (std::size_t i = 0; i < n; ++i) buffer[i] = ring_[(head_ + i) % kCapacity];
    head_ = (head_ + n) % kCapacity;
    count_ -= n;
    return static_cast<long>(n);
}

}  // namespace lockstep
