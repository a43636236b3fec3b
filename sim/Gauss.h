// Standard normal deviates from a 32-bit Mersenne twister, the same numbers
// from the same generator states as libstdc++'s
// std::normal_distribution<double>{0, 1} draws them: Marsaglia's polar
// method on canonical doubles of 53 bits, each made of two outputs of the
// generator, the second deviate of a pair kept for the next call. Written out
// here so that the compiler sees the whole draw: the library's generic
// canonical double (a loop over the generator's range in long double) costs
// several times the arithmetic it comes down to for a 32-bit generator.
// Every recorded run's noise comes from these numbers: a test holds them to
// the library's, draw for draw.
#pragma once

#include <cmath>
#include <random>

namespace sim {

class Gauss {
public:
    double operator()(std::mt19937& rng) {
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
    static double Canonical(std::mt19937& rng) {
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
