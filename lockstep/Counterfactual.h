// Another balance law on a recorded run: what it would have commanded, cycle
// by cycle, on the inputs the box recorded, against what the recorded law
// commanded.
//
// Nothing the other law commands is fed back: the hand, the object and the
// encoder went where the recorded law took them, and a command the run never
// gave cannot move them. Each cycle therefore starts from the recording:
//   - the law is given the pose, the period and the operator's values the
//     recorded cycle computed and took (phi, phiDot, handAngle, handVel,
//     period, Kp, Kd, Ki, iCmdInput) in every cycle that asked its law;
//   - the law's own state carries over: a library law keeps whatever it
//     keeps, and the loop holds the law's last aCmd through the cycles that
//     do not ask it, as it does in a run (until the law is first asked, the
//     recorded one is held);
//   - the hand's trajectory steps on from the recorded commands of the cycle
//     before (prevPCmd, prevVCmd), and the current follows it from the
//     recorded encoder's pos and vel, so that a cycle's difference is what
//     the other law changes in that cycle alone.
// The cut-outs are the loop's own, with its limits, in its order: a law that
// gives no number, the hand's rate (the vision's and, with the motor on, the
// encoder's), then the current command beyond +-1.6 A or not a number. Only
// the law's command can make one fire where the recorded run did not; the
// comparison goes on past one, since the recorded inputs do.
//
// A cycle the recorded run ended inside (a stop, a crash) is not compared:
// how far it got is not recorded.
#pragma once

#include <cstdint>
#include <string>

#include "blackbox/BoxReader.h"
#include "lockstep/Replay.h"

namespace lockstep {

// The differences of one command, other law against recorded, over the
// cycles compared where every command is a number.
struct CommandDifference {
    double largest = 0.0;  // of the absolute difference
    double sumSquares = 0.0;
    std::uint64_t cycles = 0;
    double Rms() const;
};

enum class CutOut {
    kNone,
    kLawNoNumber,    // the law's command is no finite number
    kHandRate,       // the vision's hand rate beyond the limit
    kEncoderRate,    // the encoder's hand rate beyond the limit, the motor on
    kCurrent,        // the current command beyond +-kMaxCurrent, or no number
};

// What the comparison found: plain numbers, which the comparison's process
// leaves in memory shared with the caller.
struct CounterfactualFigures {
    std::uint64_t cycles = 0;     // compared
    std::uint64_t lawCycles = 0;  // of them, the cycles that asked the law
    std::uint64_t firstSequence = 0, lastSequence = 0;
    std::uint64_t firstTick = 0, lastTick = 0;
    double firstSeconds = 0.0, lastSeconds = 0.0;  // from the loop's first tick
    CommandDifference aCmd, iCmd, motorVolts;
    // Cycles where a command of either law, or its difference, was no
    // finite number: left out of all three differences.
    std::uint64_t notNumbers = 0;
    // The first cycle where a cut-out would have fired, and in how many in
    // all.
    CutOut cutOut = CutOut::kNone;
    std::uint64_t cutSequence = 0;
    std::uint64_t cutTick = 0;
    double cutSeconds = 0.0;
    double cutValue = 0.0;  // what was beyond the limit: aCmd, the rate or iCmd
    std::uint64_t cutOutCycles = 0;
    // The recorded run ended inside the cycle after the last compared.
    bool endedAfter = false;
    std::uint64_t endSequence = 0;
};

struct CounterfactualResult : CounterfactualFigures {
    std::string error;        // why it could not run; "" when it ran
    std::string law;          // the law run, by its text
    std::string recordedLaw;  // the box's law, by its text (printable)
};

// Runs `law` (a text MakeLaw takes) on the cycles of `range`, in a process of
// its own: a library law that dies takes only that process with it.
CounterfactualResult Counterfactual(const blackbox::Box& box, const ReplayRange& range, const std::string& law);

// The report: one line each for the law, the cycles compared, the three
// differences, the first cut-out, and the recorded run's end where it falls
// in the range. Printable whatever the box holds.
std::string CounterfactualText(const blackbox::Box& box, const CounterfactualResult& result);

// What fired, in words: "the current cut-out (...)", or "none".
std::string CutOutText(CutOut cut);

}  // namespace lockstep
