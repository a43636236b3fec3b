// halvik-sim's command line.
#pragma once

#include <string>

#include "lockstep/LockStep.h"
#include "lockstep/Sweep.h"

namespace halvik::simtool {

struct SimOptions {
    lockstep::Scenario scenario;
    bool sweep = false;
    lockstep::SweepSpec sweepSpec;
    std::string svgPath;  // "" for none
    bool help = false;
};

struct SimOptionsResult {
    SimOptions options;
    std::string error;  // one line naming the option and what it expects; "" when accepted
};

SimOptionsResult ParseSimOptions(int argc, const char* const* argv);

extern const char* const kSimHelp;

}  // namespace halvik::simtool
