/*
 * Reads the rig's settings one environment variable at a time through a caller-supplied lookup. It
 * fills a RigSettings that starts from its defaults and stops at the first value it refuses. Each
 * kind of value has its own small parser that stores the value only on success and otherwise
 * returns false. A refusal becomes a single error line built by Refusal. One fault table serves
 * both directions: name to fault in ParseFault, and fault to name in RigFaultName.
 */
#include "sim/RigSettings.h"

#include <cstring>

#include "framework/platform/SettingNumbers.h"

namespace sim {

namespace {

std::string Refusal(const char* name, const char* text, const char* expected) {
    // For example, HALVIK_RIG_HOLD set to "yes" gives: HALVIK_RIG_HOLD="yes" is not valid:
    // expected 1 (held until the motor is enabled) or 0 (free).
    return std::string(name) + "=\"" + text + "\" is not valid: expected " + expected;
}

bool ParseFlag(const char* text, bool* value) {
    // Only a single character '0' or '1' is accepted, so "01", "true" or " 1" are refused. Testing
    // text[0] first keeps text[1] from being read past the end of an empty string.
    if (text[0] != '\0' && text[1] == '\0' && (text[0] == '0' || text[0] == '1')) {
        *value = text[0] == '1';
        return true;
    }
    return false;
}

using platform::ParseDecimal;
using platform::ParseWhole;

struct FaultName {
    RigFault fault;
    const char* name;
};

constexpr FaultName kFaultNames[] = {
    {RigFault::kNone, "none"},
    {RigFault::kAdcBusy, "adc-busy"},
    {RigFault::kEncoderUnstable, "encoder-unstable"},
    {RigFault::kVisionSilent, "vision-silent"},
    {RigFault::kVisionLate, "vision-late"},
    {RigFault::kVisionNoFrame, "vision-no-frame"},
    {RigFault::kVisionDrop, "vision-drop"},
    {RigFault::kVisionShort, "vision-short"},
    {RigFault::kVisionOversized, "vision-oversized"},
    {RigFault::kVisionNonFinite, "vision-nonfinite"},
};

// "adc-busy, encoder-unstable, ..." for the refusal of an unknown name.
std::string FaultNameList() {
    std::string list;
    for (const FaultName& f : kFaultNames) {
        // kNone is left out, so the refusal never offers "none" as a choice.
        if (f.fault == RigFault::kNone) continue;
        if (!list.empty()) list += ", ";
        list += f.name;
    }
    return list;
}

bool ParseFault(const char* text, RigFault* fault) {
    for (const FaultName& f : kFaultNames) {
        // "none" is refused as a value; leaving the variable unset or empty is how no fault is
        // chosen.
        if (f.fault != RigFault::kNone && std::strcmp(text, f.name) == 0) {
            *fault = f.fault;
            return true;
        }
    }
    return false;
}

bool ParseClock(const char* text, RigClockMode* mode) {
    constexpr struct {
        const char* name;
        RigClockMode mode;
    } kModes[] = {{"stall-free", RigClockMode::kStallFree}, {"wall", RigClockMode::kWall}, {"cycle", RigClockMode::kCycle}};
    for (const auto& m : kModes) {
        if (std::strcmp(text, m.name) == 0) {
            *mode = m.mode;
            return true;
        }
    }
    return false;
}

}  // namespace

const char* RigFaultName(RigFault fault) {
    for (const FaultName& f : kFaultNames)
        if (f.fault == fault) return f.name;
    // A fault missing from the table is also named "none".
    return "none";
}

RigSettingsResult ParseRigSettings(const std::function<const char*(const char*)>& lookup) {
    RigSettingsResult result;
    RigSettings& s = result.settings;
    auto get = [&](const char* name) -> const char* {
        const char* text = lookup(name);
        // An empty value counts as unset, so the field keeps its default instead of being refused.
        return text != nullptr && text[0] != '\0' ? text : nullptr;
    };
    const char* text;

    // The else-if chain stops at the first refusal, and the variables after it are not read.
    if ((text = get("HALVIK_RIG_VISION")) && !ParseFlag(text, &s.vision)) {
        result.error = Refusal("HALVIK_RIG_VISION", text, "1 (simulated vision computer) or 0 (none)");
    } else if ((text = get("HALVIK_RIG_VISION_AFTER_MS")) && !ParseWhole(text, kMaxMilliseconds, &s.visionAfterMs)) {
        result.error = Refusal("HALVIK_RIG_VISION_AFTER_MS", text, "a whole number of milliseconds, 0 to 86400000");
    } else if ((text = get("HALVIK_RIG_PHI0")) && !ParseDecimal(text, -kMaxPhi0, kMaxPhi0, &s.phi0)) {
        result.error = Refusal("HALVIK_RIG_PHI0", text, "an angle in radians from -1.0 to 1.0");
    } else if ((text = get("HALVIK_RIG_HOLD")) && !ParseFlag(text, &s.hold)) {
        result.error = Refusal("HALVIK_RIG_HOLD", text, "1 (held until the motor is enabled) or 0 (free)");
    } else if ((text = get("HALVIK_RIG_NOISE_MM")) && !ParseDecimal(text, 0.0, kMaxNoiseMm, &s.noiseMm)) {
        result.error = Refusal("HALVIK_RIG_NOISE_MM", text, "a standard deviation in millimetres from 0 to 100");
    } else if ((text = get("HALVIK_RIG_LATENCY_US")) && !ParseWhole(text, kMaxLatencyUs, &s.latencyUs)) {
        result.error = Refusal("HALVIK_RIG_LATENCY_US", text, "a whole number of microseconds, 0 to 100000");
    } else if ((text = get("HALVIK_RIG_EXTINT_MS")) && (!ParseWhole(text, kMaxMilliseconds, &s.extIntMs) || s.extIntMs == 0)) {
        result.error = Refusal("HALVIK_RIG_EXTINT_MS", text, "a whole number of milliseconds, 1 to 86400000");
    } else if ((text = get("HALVIK_RIG_CLOCK")) && !ParseClock(text, &s.clock)) {
        result.error = Refusal("HALVIK_RIG_CLOCK", text,
                               "stall-free (the machine's stalls taken out), wall (the wall clock) or cycle "
                               "(one period per sync pulse)");
    }
    // The fault is parsed outside the chain, guarded by the error check, so that
    // HALVIK_RIG_FAULT_AFTER_MS below can see which fault was chosen.
    if (result.error.empty() && (text = get("HALVIK_RIG_FAULT")) && !ParseFault(text, &s.fault)) {
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid for the whole Refusal call.
        result.error = Refusal("HALVIK_RIG_FAULT", text, ("one of " + FaultNameList()).c_str());
    }
    if (result.error.empty() && (text = get("HALVIK_RIG_FAULT_AFTER_MS"))) {
        // A time without a fault would schedule nothing, silently.
        if (!ParseWhole(text, kMaxMilliseconds, &s.faultAfterMs)) {
            result.error = Refusal("HALVIK_RIG_FAULT_AFTER_MS", text, "a whole number of milliseconds, 0 to 86400000");
        } else if (s.fault == RigFault::kNone) {
            result.error = Refusal("HALVIK_RIG_FAULT_AFTER_MS", text, "HALVIK_RIG_FAULT naming the fault it schedules");
        }
    }
    // The path is stored as given; it is only opened later, by whoever uses the settings.
    if (result.error.empty() && (text = get("HALVIK_RIG_TRACE"))) s.tracePath = text;
    return result;
}

}  // namespace sim
