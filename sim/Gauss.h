// Random numbers for the rig's noise, the same from the same seed as the
// standard library's: a Mersenne twister whose outputs are std::mt19937's,
// and standard normal deviates drawn from it exactly as libstdc++'s
// std::normal_distribution<double>{0, 1} draws them from std::mt19937
// (Marsaglia's polar method on canonical doubles of 53 bits, each made of two
// outputs, the second deviate of a pair kept for the next call). Written out
// here so that the compiler sees the whole draw: the library's generic
// canonical double (a loop over the generator's range in long double) and
// its generator's call for every output cost several times the arithmetic
// they come down to. Every recorded run's noise comes from these numbers: a
// test holds them to the library's, draw for draw.
#pragma once

#include <cmath>
#include <cstdint>

namespace sim {

// std::mt19937's outputs from the same seed, tempered 624 at a time when the
// state turns over, so that a draw is an index and a load.
class Twister {
public:
    explicit Twister(std::uint32_t seed) {
        state_[0] = seed;
        for (int i = 1; i < kN; ++i)
            state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    }

    std::uint32_t operator()() {
        if (next_ == kN) [[unlikely]]
            Turn();
        return out_[next_++];
    }

private:
    static constexpr int kN = 624;
    static constexpr int kM = 397;

    [[gnu::noinline]] void Turn() {
        for (int k = 0; k < kN - kM; ++k) state_[k] = Twist(state_[k], state_[k + 1], state_[k + kM]);
        for (int k = kN - kM; k < kN - 1; ++k) state_[k] = Twist(state_[k], state_[k + 1], state_[k + kM - kN]);
        state_[kN - 1] = Twist(state_[kN - 1], state_[0], state_[kM - 1]);
        for (int k = 0; k < kN; ++k) {
            std::uint32_t z = state_[k];
            z ^= z >> 11;
            z ^= (z << 7) & 0x9d2c5680u;
            z ^= (z << 15) & 0xefc60000u;
            z ^= z >> 18;
            out_[k] = z;
        }
        next_ = 0;
    }

    static std::uint32_t Twist(std::uint32_t word, std::uint32_t next, std::uint32_t far) {
        const std::uint32_t y = (word & 0x80000000u) | (next & 0x7fffffffu);
        return far ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }

    std::uint32_t state_[kN];
    std::uint32_t out_[kN];
    int next_ = kN;
};

class Gauss {
public:
    double operator()(Twister& rng) {
        double deviate;
        if (saved_) {
            saved_ = false;
            deviate = second_;
        } else {
            double x;
            double y;
            double r2;
            do {
                x = 2.0 * Canonical(rng) - 1.0;
                y = 2.0 * Canonical(rng) - 1.0;
                r2 = x * x + y * y;
            } while (r2 > 1.0 || r2 == 0.0);
            const double mult = std::sqrt(-2 * std::log(r2) / r2);
            second_ = x * mult;
            saved_ = true;
            deviate = y * mult;
        }
        // The library scales by the standard deviation and adds the mean even
        // for {0, 1}: -0 comes out as +0.
        return deviate * 1.0 + 0.0;
    }

    // A double in [0, 1) from two outputs, the first the low 32 bits: their
    // 64-bit sum rounded once to 53 bits, then scaled by 2^-64 (exact); a sum
    // that rounds up to 2^64 gives the largest double below 1.
    static double Canonical(Twister& rng) {
        const double low = static_cast<double>(rng());
        const double high = static_cast<double>(rng());
        const double canonical = (low + high * 4294967296.0) / 18446744073709551616.0;
        if (canonical >= 1.0) [[unlikely]]
            return std::nextafter(1.0, 0.0);
        return canonical;
    }

private:
    double second_ = 0.0;
    bool saved_ = false;
};

}  // namespace sim
