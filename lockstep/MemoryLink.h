// The vision link of a lock-step run, in memory: the rig's vision computer
// sends into it inside the loop's sync write, and the loop's receive takes
// from it, in the same thread, without a system call. It keeps the bytes as
// a stream socket does: a receive takes what is there, up to its size,
// across the frames sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/VisionNet.h"
#include "sim/VisionComputer.h"

namespace lockstep {

class MemoryLink final : public sim::FrameSink, public VisionNet::FrameSource {
public:
    // Far more than the frames of the cycles a loop can miss in a row before
    // it stops: the loop takes every frame in the cycle it was sent.
    static constexpr std::size_t kCapacity = 4096;

    long Send(const std::uint8_t* bytes, std::size_t length) override;
    void Shutdown() override { ended_ = true; }
    long Take(unsigned char* buffer, std::size_t size) override;

private:
    unsigned char ring_[kCapacity] = {};
    std::size_t head_ = 0;   // the oldest byte not taken
    std::size_t count_ = 0;  // bytes not taken
    bool ended_ = false;
};

}  // namespace lockstep
