// Numbers in the settings the program and the simulated rig read from the
// environment (HALVIK_*), as an operator writes them. Anything else is
// refused, nothing is guessed: no blank before or after, no hexadecimal
// (strtod would take "0x10" for 16), no infinity or NaN, no unit.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

// Decimal digits alone, at most `max`.
inline bool ParseWhole(const char* text, std::uint64_t max, std::uint64_t* value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

// A decimal number - sign, digits, point, exponent - from `min` to `max`.
inline bool ParseDecimal(const char* text, double min, double max, double* value) {
    if (text[0] == '\0' || std::strspn(text, "0123456789+-.eE") != std::strlen(text)) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
    *value = v;
    return true;
}

}  // namespace platform
