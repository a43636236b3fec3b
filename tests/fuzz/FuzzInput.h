// The fuzz input read front to back; past its end every byte reads 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvik::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to `count` bytes from here (fewer where the input ends); `*taken`
    // receives how many.
    const std::uint8_t* Bytes(std::size_t count, std::size_t* taken) {
        const std::size_t left = size_ - (at_ < size_ ? at_ : size_);
        *taken = count < left ? count : left;
        const std::uint8_t* from = data_ + (at_ < size_ ? at_ : size_);
        at_ += *taken;
        return from;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace halvik::fuzz
