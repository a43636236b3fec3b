// Accesses that a board would not understand: the hardware ignores them (a
// read floats high), the model counts them, so that a test sees a driver touch
// a port or write a value it should not.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

struct StrayAccess {
    bool write = false;
    std::uint16_t port = 0;
    std::uint8_t value = 0;  // the byte written, or the byte the read returned
};

class StrayAccesses {
public:
    void Note(bool write, std::uint16_t port, std::uint8_t value) {
        last_.store(Pack({write, port, value}), std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
    StrayAccess Last() const { return Unpack(last_.load(std::memory_order_relaxed)); }

private:
    static std::uint32_t Pack(StrayAccess a) {
        return (a.write ? 1u << 24 : 0u) | (std::uint32_t{a.port} << 8) | a.value;
    }
    static StrayAccess Unpack(std::uint32_t v) {
        return {(v >> 24) != 0, static_cast<std::uint16_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }

    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint32_t> last_{0};
};

// An undriven ISA data bus reads all ones.
constexpr std::uint8_t kFloatingBus = 0xFF;

}  // namespace sim
