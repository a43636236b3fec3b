// The lock-step run's vision link in memory, as the loop's receive and the
// vision computer's send meet it: the bytes of a stream socket.
#include "lockstep/MemoryLink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace lockstep {
namespace {

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TEST(MemoryLink, KeepsTheStreamsBytesInOrderAcrossFrames) {
    MemoryLink link;
    unsigned char buffer[128];
    EXPECT_EQ(link.Take(buffer, sizeof buffer), -1) << "nothing sent: nothing waiting";
    const std::vector<std::uint8_t> a = Bytes(24, 0);
    const std::vector<std::uint8_t> b = Bytes(24, 100);
    ASSERT_EQ(link.Send(a.data(), a.size()), 24);
    ASSERT_EQ(link.Send(b.data(), b.size()), 24);
    // Two frames queued: one receive of 30 takes the first and 6 bytes of the
    // second, as recv on a stream socket does.
    ASSERT_EQ(link.Take(buffer, 30), 30);
    EXPECT_EQ(buffer[23], 23);
    EXPECT_EQ(buffer[24], 100);
    ASSERT_EQ(link.Take(buffer, sizeof buffer), 18);
    EXPECT_EQ(buffer[0], 106);
    EXPECT_EQ(link.Take(buffer, sizeof buffer), -1);
}

// A run sends a frame a cycle, thousands of them: the frames pass the
// ring's end again and again, one of them split across it, and each arrives
// whole; so does a receive that takes bytes on both sides of the end.
TEST(MemoryLink, FramesAcrossTheRingsEndArriveWhole) {
    MemoryLink link;
    unsigned char buffer[64];
    int wrong = 0;
    for (int frame = 0; frame < 3 * static_cast<int>(MemoryLink::kCapacity) / 24 + 5; ++frame) {
        const std::vector<std::uint8_t> bytes = Bytes(24, static_cast<std::uint8_t>(frame * 7));
        ASSERT_EQ(link.Send(bytes.data(), bytes.size()), 24);
        ASSERT_EQ(link.Take(buffer, sizeof buffer), 24);
        for (std::size_t i = 0; i < 24; ++i) wrong += buffer[i] != bytes[i];
    }
    EXPECT_EQ(wrong, 0);
    // 40 bytes sent and taken at once across the end: 20 before it, 20 after.
    MemoryLink fresh;
    std::vector<unsigned char> sink(MemoryLink::kCapacity - 20);
    const std::vector<std::uint8_t> lead = Bytes(sink.size(), 0);
    ASSERT_EQ(fresh.Send(lead.data(), lead.size()), static_cast<long>(lead.size()));
    ASSERT_EQ(fresh.Take(sink.data(), sink.size()), static_cast<long>(sink.size()));
    const std::vector<std::uint8_t> across = Bytes(40, 100);
    ASSERT_EQ(fresh.Send(across.data(), across.size()), 40);
    ASSERT_EQ(fresh.Take(buffer, sizeof buffer), 40);
    for (std::size_t i = 0; i < 40; ++i) wrong += buffer[i] != across[i];
    EXPECT_EQ(wrong, 0);
}

TEST(MemoryLink, FullRefusesWithEagainAndTheEndReadsZero) {
    MemoryLink link;
    const std::vector<std::uint8_t> frame = Bytes(24, 1);
    std::size_t sent = 0;
    while (link.Send(frame.data(), frame.size()) == 24) sent += 24;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent + 24, MemoryLink::kCapacity);
    EXPECT_LE(sent, MemoryLink::kCapacity);
    unsigned char buffer[MemoryLink::kCapacity];
    link.Shutdown();
    // What was sent before the end is still taken, then the end reads 0.
    EXPECT_EQ(link.Take(buffer, sizeof buffer), static_cast<long>(sent));
    EXPECT_EQ(link.Take(buffer, sizeof buffer), 0);
    EXPECT_EQ(link.Send(frame.data(), frame.size()), -1);
}

}  // namespace
}  // namespace lockstep
