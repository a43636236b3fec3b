// The balance law: the hand's acceleration command from the object's and the
// hand's pose, asked by the loop in every camera cycle.
//
// A law is chosen by its text, checked whole before the loop starts:
//   standard              the original fourth-order law, gains of (s + 6)^4
//   poles=P               the same law with the coefficients of (s + P)^4
//   gains=K3,K2,K1,K0     the same law with these coefficients of s^3 .. s^0
//   lib=PATH[,NAME=VALUE]...
//                         an experimenter's own, from a shared library built
//                         against include/halvik_law.h, with its parameters
// A law's Command runs on the loop's thread: the laws here allocate, lock and
// call nothing; a library's is bound to the same by its header.
#pragma once

#include <memory>
#include <string>

#include "include/halvik_law.h"

class BalanceLaw {
public:
    virtual ~BalanceLaw() = default;
    // aCmd, rad/s^2, for one camera cycle. Real-time path.
    virtual double Command(const halvik_law_input& in) noexcept = 0;
    // The HALVIK_LAW_READS_ bits of the operator's values it reads.
    unsigned Reads() const { return reads_; }
    // The law as its text names it, with each number written so that it
    // reads back exactly and a library's path made absolute: what the box,
    // the summaries and a replay take.
    const std::string& Text() const { return text_; }

protected:
    BalanceLaw(std::string text, unsigned reads) : text_(std::move(text)), reads_(reads) {}

private:
    std::string text_;
    unsigned reads_;
};

// The standard law, which the loop asks unless it is given another.
BalanceLaw& StandardLaw();

// The law `text` names; null with one line in `*error` (what is wrong and
// what was expected) when there is none. A library is loaded, its symbols,
// version and parameters are checked and it is asked once for a command at
// rest, here and never in the cycle.
std::unique_ptr<BalanceLaw> MakeLaw(const std::string& text, std::string* error);

// "Kp, Kd" for the values a law reads; "none of the operator's values".
std::string ReadsText(unsigned reads);

// Longest law text a box keeps.
inline constexpr std::size_t kMaxLawText = 255;

// A library's law (LibraryLaw.cpp): `path` as given, `params` the text after
// it ("" or "NAME=VALUE,..."), parsed by MakeLaw's rules.
std::unique_ptr<BalanceLaw> MakeLibraryLaw(const std::string& path, const std::string& params, std::string* error);

// `value` in the fewest digits that read back to the same double.
std::string ExactNumber(double value);
