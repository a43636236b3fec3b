// The settings' number parsers against a model of what an operator may write:
// a plain decimal (sign, digits, point, exponent) within its range, or
// decimal digits alone up to their limit. A value is accepted exactly when
// the model accepts the text, it is what the model reads, and a refused
// text leaves the destination as it was.
//
// Input: byte 0 picks the range (b % 4) and, in bit 7, the parser (0 decimal,
// 1 whole); the rest up to the first zero byte is the setting's text.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/platform/SettingNumbers.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "setting \"%s\": %s\n", text.c_str(), what);
    std::abort();
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [eE [+-] digits], with a digit before or after the
// point, and nothing else.
bool PlainDecimal(const char* s) {
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    int digits = 0;
    while (Digit(s[i])) ++i, ++digits;
    if (s[i] == '.') {
        ++i;
        while (Digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (s[i] == 'e' || s[i] == 'E') {
        ++i;
        if (s[i] == '+' || s[i] == '-') ++i;
        if (!Digit(s[i])) return false;
        while (Digit(s[i])) ++i;
    }
    return s[i] == '\0';
}

struct Range {
    double min;
    double max;
    std::uint64_t whole;
};
constexpr Range kRanges[] = {{0.1, 600.0, 600}, {-1.0, 1.0, 0}, {0.0, 100.0, 100000}, {-1e308, 1e308, UINT64_MAX}};

void CheckDecimal(const std::string& text, const Range& r) {
    constexpr double kUntouched = -12345.678;
    double value = kUntouched;
    const bool accepted = platform::ParseDecimal(text.c_str(), r.min, r.max, &value);
    bool expected = PlainDecimal(text.c_str());
    double model = 0.0;
    if (expected) {
        errno = 0;
        model = std::strtod(text.c_str(), nullptr);
        expected = errno == 0 && std::isfinite(model) && model >= r.min && model <= r.max;
    }
    if (accepted != expected) Fail(accepted ? "accepted, the model refuses it" : "refused, the model accepts it", text);
    if (accepted && std::memcmp(&value, &model, sizeof value) != 0) Fail("read as another value", text);
    if (!accepted && std::memcmp(&value, &kUntouched, sizeof value) != 0) Fail("refused, but written", text);
}

void CheckWhole(const std::string& text, const Range& r) {
    constexpr std::uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5u;
    std::uint64_t value = kUntouched;
    const bool accepted = platform::ParseWhole(text.c_str(), r.whole, &value);
    bool expected = !text.empty();
    unsigned __int128 model = 0;
    for (char c : text) {
        if (!Digit(c)) {
            expected = false;
            break;
        }
        model = model * 10 + static_cast<unsigned>(c - '0');
        if (model > UINT64_MAX) model = static_cast<unsigned __int128>(UINT64_MAX) + 1;  // beyond any limit
    }
    expected = expected && model <= r.whole;
    if (accepted != expected) Fail(accepted ? "accepted, the model refuses it" : "refused, the model accepts it", text);
    if (accepted && value != static_cast<std::uint64_t>(model)) Fail("read as another number", text);
    if (!accepted && value != kUntouched) Fail("refused, but written", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Range& r = kRanges[data[0] % 4];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(std::strlen(text.c_str()));  // as the environment gives it: up to the first zero byte
    if (data[0] & 0x80) {
        CheckWhole(text, r);
    } else {
        CheckDecimal(text, r);
    }
    return 0;
}
