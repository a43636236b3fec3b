// The rig's noise: every recorded run's camera and idle inputs come from
// these numbers, so they must be the standard library's, draw for draw, from
// the same seeds (the runs were recorded with std::mt19937 and
// std::normal_distribution).
#include "sim/Gauss.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

namespace sim {
namespace {

std::uint64_t Bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Seeds the rig uses (1 and 2 for the default run) and the ends of the range.
constexpr std::uint32_t kSeeds[] = {0, 1, 2, 7, 5489, 0x5a17, 0xffffffffu};

TEST(Twister, GivesStdMt19937sOutputsAcrossManyTurns) {
    for (const std::uint32_t seed : kSeeds) {
        Twister ours(seed);
        std::mt19937 library(seed);
        int differ = 0;
        for (int i = 0; i < 624 * 5 + 17; ++i)
            if (ours() != library()) ++differ;
        EXPECT_EQ(differ, 0) << "seed " << seed;
    }
}

TEST(Gauss, GivesStdNormalDistributionsDeviatesBitForBit) {
    for (const std::uint32_t seed : kSeeds) {
        Twister ours(seed);
        Gauss gauss;
        std::mt19937 library(seed);
        std::normal_distribution<double> normal{0.0, 1.0};
        int differ = 0;
        for (int i = 0; i < 200000; ++i)
            if (Bits(gauss(ours)) != Bits(normal(library))) ++differ;
        EXPECT_EQ(differ, 0) << "seed " << seed;
    }
}

TEST(Gauss, CanonicalIsTheLibrarysCanonicalDouble) {
    Twister ours(3);
    std::mt19937 library(3);
    int differ = 0;
    for (int i = 0; i < 100000; ++i)
        if (Bits(Gauss::Canonical(ours)) != Bits(std::generate_canonical<double, 53>(library))) ++differ;
    EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace sim
