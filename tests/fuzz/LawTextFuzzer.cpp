// The balance law's text (HALVIK_LAW, --law, a box's header) under arbitrary
// bytes. A text that begins "lib=" has its path replaced by the example law's
// library, so that the parameters and the library's own checks are fuzzed
// without loading whatever file the bytes name (the paths themselves are the
// unit tests'). Every text is either refused with one printable line, or
// makes a law whose name makes the same law again, to the bit at rest and
// away from it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/BalanceLaw.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "law \"%s\": %s\n", text.c_str(), what);
    std::abort();
}

const halvik_law_input kAway{0.2, -1.0, 0.0, 0.5, 1.0 / 800.0, 350.0, 1.0, 0.0, 0.0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));  // as the environment gives it: up to the first zero byte
    if (text.rfind("lib=", 0) == 0) {
        const std::size_t comma = text.find(',');
        text = std::string("lib=") + TEST_LAW_EXAMPLE + (comma == std::string::npos ? "" : text.substr(comma));
    }
    std::string error;
    const std::unique_ptr<BalanceLaw> law = MakeLaw(text, &error);
    if (law == nullptr) {
        if (error.empty()) Fail("refused without a reason", text);
        for (char c : error)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail("refused with a control character", text);
        return 0;
    }
    if (!error.empty()) Fail("made, with a reason to refuse it", text);
    if (law->Text().size() > kMaxLawText) Fail("made with a name the box cannot keep", text);
    std::string again;
    const std::unique_ptr<BalanceLaw> remade = MakeLaw(law->Text(), &again);
    if (remade == nullptr) Fail(("its name is refused: " + again).c_str(), text);
    if (remade->Text() != law->Text()) Fail("its name names another law", text);
    const double a = law->Command(kAway), b = remade->Command(kAway);
    if (std::memcmp(&a, &b, sizeof a) != 0) Fail("its name makes a law that commands otherwise", text);
    return 0;
}
