#include "control/BalanceLaw.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control/SampleLoopTask.h"
#include "framework/platform/SettingNumbers.h"

namespace {

// Fourth-order feedback on sigma = phi - COEFF_sig3 * (handAngle - TARGET_THETAH)
// and its first three rates: the coefficients k3 .. k0 of a polynomial
// s^4 + k3 s^3 + k2 s^2 + k1 s + k0 whose roots are the poles of sigma's
// closed loop. The standard law's are those of (s + 6)^4 = s^4 + 24 s^3 +
// 216 s^2 + 864 s + 1296, summed in the original order.
class GainsLaw final : public BalanceLaw {
public:
    GainsLaw(std::string text, double k3, double k2, double k1, double k0)
        : BalanceLaw(std::move(text), 0), k3_(k3), k2_(k2), k1_(k1), k0_(k0) {}

    double Command(const halvik_law_input& in) noexcept override {
        const double kSig = COEFF_sig1 * COEFF_sig2;
        const double sinPhi = std::sin(in.phi);
        const double cosPhi = std::cos(in.phi);
        const double sigma = in.phi - COEFF_sig3 * (in.hand_angle - TARGET_THETAH);
        const double sigmaDot = in.phi_dot - COEFF_sig3 * in.hand_vel;
        const double sigmaDdot = kSig * sinPhi;
        const double sigmaDddot = kSig * cosPhi * in.phi_dot;
        const double vSigma = sigmaDddot * (-k3_) + sigmaDdot * (-k2_) + sigmaDot * (-k1_) + sigma * (-k0_);
        return ((kSig * cosPhi - in.phi_dot) * (-kSig * sinPhi) + vSigma) / (kSig * COEFF_sig3 * cosPhi);
    }

private:
    double k3_, k2_, k1_, k0_;
};

// Poles farther out than this ask more of the hand than the motor gives
// long before; 0 and below would not balance at all.
constexpr double kMaxPole = 1000.0;
// Far beyond any useful gain, but every product with a state stays finite.
constexpr double kMaxGain = 1e12;

bool Number(const std::string& text, double min, double max, double* value) {
    return platform::ParseDecimal(text.c_str(), min, max, value);
}

std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

constexpr const char* kExpected =
    "expected standard, poles=P, gains=K3,K2,K1,K0 or lib=PATH[,NAME=VALUE]...";

std::unique_ptr<BalanceLaw> Refuse(std::string* error, const std::string& why) {
    *error = Printable(why);
    return nullptr;
}

}  // namespace

std::string ExactNumber(double value) {
    char text[40];
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// Never destroyed: the loop goes on asking it while exit() runs the
// program's destructors, until the process is gone.
BalanceLaw& StandardLaw() {
    static GainsLaw* const standard = new GainsLaw("standard", 24.0, 216.0, 864.0, 1296.0);
    return *standard;
}

std::string ReadsText(unsigned reads) {
    std::string text;
    const char* names[] = {"Kp", "Kd", "Ki", "iCmdInput"};
    for (unsigned bit = 0; bit < 4; ++bit)
        if ((reads & (1u << bit)) != 0) text += (text.empty() ? "" : ", ") + std::string(names[bit]);
    return text.empty() ? "none of the operator's values" : text;
}

std::unique_ptr<BalanceLaw> MakeLaw(const std::string& text, std::string* error) {
    if (text.size() > kMaxLawText)
        return Refuse(error, "longer than " + std::to_string(kMaxLawText) + " characters");
    if (text == "standard") return std::make_unique<GainsLaw>("standard", 24.0, 216.0, 864.0, 1296.0);
    const std::size_t equals = text.find('=');
    const std::string kind = equals == std::string::npos ? text : text.substr(0, equals);
    const std::string rest = equals == std::string::npos ? "" : text.substr(equals + 1);
    if (equals == std::string::npos) return Refuse(error, kExpected);
    if (kind == "poles") {
        double p = 0.0;
        if (!Number(rest, 0.0, kMaxPole, &p) || p <= 0.0)
            return Refuse(error, "poles=" + rest + ": expected a pole location above 0, at most 1000, in 1/s");
        // Written as the standard law's, so that poles=6 gives it to the bit:
        // every coefficient of (s + 6)^4 is exact in double.
        return std::make_unique<GainsLaw>("poles=" + ExactNumber(p), 4.0 * p, 6.0 * p * p, 4.0 * p * p * p,
                                          p * p * p * p);
    }
    if (kind == "gains") {
        std::vector<std::string> parts;
        for (std::size_t from = 0;;) {
            const std::size_t comma = rest.find(',', from);
            parts.push_back(rest.substr(from, comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        double k[4];
        for (std::size_t i = 0; i < parts.size() && i < 4; ++i)
            if (!Number(parts[i], -kMaxGain, kMaxGain, &k[i])) parts.clear();
        if (parts.size() != 4)
            return Refuse(error, "gains=" + rest + ": expected four numbers K3,K2,K1,K0, each within +-1e12");
        return std::make_unique<GainsLaw>("gains=" + ExactNumber(k[0]) + "," + ExactNumber(k[1]) + "," +
                                              ExactNumber(k[2]) + "," + ExactNumber(k[3]),
                                          k[0], k[1], k[2], k[3]);
    }
    if (kind == "lib") {
        const std::size_t comma = rest.find(',');
        const std::string path = rest.substr(0, comma);
        if (comma != std::string::npos && comma + 1 == rest.size())
            return Refuse(error, "lib=" + path + ": expected NAME=VALUE after the comma");
        return MakeLibraryLaw(path, comma == std::string::npos ? "" : rest.substr(comma + 1), error);
    }
    return Refuse(error, kExpected);
}
