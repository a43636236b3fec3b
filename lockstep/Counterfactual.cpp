/*
 * Compares another balance law with the recorded one over a range of a box's cycles, and reports
 * the differences. Counterfactual finds the range, maps a Shared block through ChildRun and builds
 * it there, then runs Compare in a child process with its output discarded. Compare fills the
 * figures, the law's text, the tick in progress and any error into that block, and sets done only
 * after its last cycle with the box unchanged. The caller copies the block back and takes the run
 * as good only when done is set and the child exited with status 0. CounterfactualText then turns
 * the result into the report's lines.
 */
#include "lockstep/Counterfactual.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "control/BalanceLaw.h"
#include "control/SampleLoopTask.h"
#include "lockstep/ChildRun.h"

namespace lockstep {

namespace {

using blackbox::Cycle;
using blackbox::State;

// What the comparison's process leaves for the caller.
struct Shared {
    CounterfactualFigures figures;
    std::uint64_t atTick;  // the cycle in progress, for a law that kills the process
    // Zero from the value-initialised block until Compare reaches its end. A child that exits,
    // dies or returns early leaves it zero.
    int done;
    char law[kMaxLawText + 1];
    char error[512];
};

// Passing the text through "%s" keeps a percent sign in it from being read as a format. snprintf
// cuts the text to size - 1 characters and ends it with a NUL.
void Put(char* to, std::size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

// Whatever passes 255 characters is cut off.
std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// The differences are absolute, so never negative, and largest can start at 0. For example,
// differences 3 and 4 give largest 4, sumSquares 25 and cycles 2, so Rms is sqrt(12.5), about
// 3.54.
void Take(CommandDifference& d, double diff) {
    if (diff > d.largest) d.largest = diff;
    d.sumSquares += diff * diff;
    ++d.cycles;
}

// The first cut-out the loop would meet in this cycle, in the loop's order,
// and the value beyond its limit.
CutOut FirstCutOut(bool lawAsked, double aCmd, const State& after, int motorOn, double iCmd, double* value) {
    // Only a cycle that asked the law is checked here. A non-finite command held into later cycles
    // is caught instead by the current check's isfinite(aCmd).
    if (lawAsked && !std::isfinite(aCmd)) {
        *value = aCmd;
        return CutOut::kLawNoNumber;
    }
    if (std::fabs(after.handVel) > kMaxHandVel) {
        *value = after.handVel;
        return CutOut::kHandRate;
    }
    if (motorOn == 1 && std::fabs(after.encoderRate) > kMaxHandVel) {
        *value = after.encoderRate;
        return CutOut::kEncoderRate;
    }
    // Exactly the limit passes; a value that is no number passes neither
    // comparison and is stopped the same way.
    if (iCmd > kMaxCurrent || iCmd < -kMaxCurrent || !std::isfinite(iCmd) || !std::isfinite(aCmd)) {
        *value = iCmd;
        return CutOut::kCurrent;
    }
    return CutOut::kNone;
}

// Reads cycles[first - 1], so first must be at least 1. Every failure is put in shared.error and
// leaves done at zero.
void Compare(const blackbox::Box& box, std::size_t first, std::size_t end, const std::string& lawText,
             Shared& shared) {
    std::string why;
    const std::unique_ptr<BalanceLaw> law = MakeLaw(lawText, &why);
    if (law == nullptr) {
        Put(shared.error, sizeof shared.error, "the law " + lawText + ": " + why);
        return;
    }
    Put(shared.law, sizeof shared.law, law->Text());
    CounterfactualFigures& f = shared.figures;
    // The cycle before the range seeds both the held command and the trajectory's previous
    // commands.
    Cycle before = box.cycles[first - 1];
    // The law's command the loop holds between the cycles that ask it.
    double held = before.state.aCmd;
    for (std::size_t i = first; i < end; ++i) {
        const Cycle c = box.cycles[i];
        shared.atTick = c.tick;
        // The comparison stops at a partial cycle, so no cycle after it is compared.
        if ((c.flags & blackbox::kPartial) != 0) {
            f.endedAfter = true;
            f.endSequence = c.begin;
            break;
        }
        const State& a = c.state;
        const bool lawAsked = (c.flags & blackbox::kCamera) != 0;
        if (lawAsked) {
            const halvik_law_input in{a.phi, a.phiDot, a.handAngle, a.handVel, a.period,
                                      c.Kp,  c.Kd,     c.Ki,        c.iCmdInput};
            held = law->Command(in);
            ++f.lawCycles;
        }
        const double aCmd = held;
        double iCmd = 0.0;
        // With the motor off, no trajectory step is taken and the current command stays 0.
        if (c.motorOn == 1) {
            // Steps from the recorded cycle's previous commands and the recorded encoder, not from
            // this law's own last step. This keeps each difference to what this cycle alone
            // changed.
            iCmd = SampleLoopTask::StepTrajectory(aCmd, before.state.prevPCmd, before.state.prevVCmd, a.pos, a.vel)
                       .iCmd;
        }
        const double volts = iCmd * kVoltsPerAmp;

        double value = 0.0;
        // Only the first cut-out's cycle, tick, time and value are kept. Later ones only add to
        // the count.
        if (const CutOut cut = FirstCutOut(lawAsked, aCmd, a, c.motorOn, iCmd, &value); cut != CutOut::kNone) {
            if (f.cutOut == CutOut::kNone) {
                f.cutOut = cut;
                f.cutSequence = c.begin;
                f.cutTick = c.tick;
                f.cutSeconds = TickSeconds(box, c);
                f.cutValue = value;
            }
            ++f.cutOutCycles;
        }
        // A cycle where any of them is no finite number is left out of all
        // three, so that each figure is over the same cycles.
        const double diffs[] = {std::fabs(aCmd - a.aCmd), std::fabs(iCmd - a.iCmd), std::fabs(volts - a.motorVolts)};
        // For example, a NaN aCmd makes diffs[0] NaN. That cycle then adds to notNumbers and to
        // none of the three differences.
        if (std::isfinite(diffs[0]) && std::isfinite(diffs[1]) && std::isfinite(diffs[2])) {
            Take(f.aCmd, diffs[0]);
            Take(f.iCmd, diffs[1]);
            Take(f.motorVolts, diffs[2]);
        } else {
            ++f.notNumbers;
        }
        // f.cycles counts every cycle compared, numbers or not, so the first cycle sets the start
        // of the span.
        if (f.cycles == 0) {
            f.firstSequence = c.begin;
            f.firstTick = c.tick;
            f.firstSeconds = TickSeconds(box, c);
        }
        ++f.cycles;
        f.lastSequence = c.begin;
        f.lastTick = c.tick;
        f.lastSeconds = TickSeconds(box, c);
        // The next cycle's "before" is the recorded cycle, never this law's values.
        before = c;
    }
    // A changed box turns the whole comparison into an error, even though its figures are filled
    // in.
    if (const std::string changed = box.Changed(); !changed.empty()) {
        Put(shared.error, sizeof shared.error, changed);
        return;
    }
    shared.done = 1;
}

std::string Figure(const char* name, const CommandDifference& d, const char* unit) {
    return Format("%s: largest difference %.6g %s, rms %.6g %s", name, d.largest, unit, d.Rms(), unit);
}

}  // namespace

double CommandDifference::Rms() const {
    // Zero when no cycle was taken, rather than dividing by zero.
    return cycles == 0 ? 0.0 : std::sqrt(sumSquares / static_cast<double>(cycles));
}

std::string CutOutText(CutOut cut) {
    switch (cut) {
        case CutOut::kNone: return "none";
        case CutOut::kLawNoNumber: return "the law's command is no number (BALANCE LAW GAVE NO NUMBER)";
        case CutOut::kHandRate:
            return Format("the hand's rate beyond %g rad/s (MOTOR RUNS TOO FAST)", kMaxHandVel);
        case CutOut::kEncoderRate:
            return Format("the encoder's hand rate beyond %g rad/s, the motor on (MOTOR RUNS TOO FAST)", kMaxHandVel);
        case CutOut::kCurrent:
            return Format("the current command beyond +-%g A or no number (MOTOR CURRENT TOO HIGH)", kMaxCurrent);
    }
    // Reached only by a value outside the named cases.
    return "";
}

CounterfactualResult Counterfactual(const blackbox::Box& box, const ReplayRange& range, const std::string& law) {
    CounterfactualResult result;
    // An empty law in the box's header is reported as "standard".
    result.recordedLaw = box.header.law[0] != '\0' ? blackbox::Printable(box.header.law) : "standard";
    // Every cycle in the range: the comparison needs no other thread's
    // accesses, only what each cycle took and computed.
    std::size_t first = 0;
    std::size_t end = 0;
    result.error = CyclesInRange(box, range, false, &first, &end);
    if (!result.error.empty()) return result;

    ChildRun child(sizeof(Shared));
    if (child.Memory() == nullptr) {
        result.error = child.MapError();
        return result;
    }
    // The placement new value-initialises the block, so done, law and error start zeroed. The
    // mapping is shared, so the child's writes are readable here once Run returns.
    auto* shared = new (child.Memory()) Shared{};
    const ChildEnd ending = child.Run(ChildRun::Output::kDiscarded, [&] { Compare(box, first, end, law, *shared); });
    if (!ending.Ran()) {
        result.error = ending.error;
        return result;
    }
    // Copied even on failure, so a comparison cut short still reports its figures up to where it
    // stopped.
    static_cast<CounterfactualFigures&>(result) = shared->figures;
    result.law = shared->law;
    if (shared->done == 1 && !ending.Signalled() && ending.ExitStatus() == 0) return result;
    result.error = shared->error;
    if (result.error.empty()) {
        // Used when the child left no error of its own, as when a law kills the process. atTick is
        // then the cycle it was in, which gives for example "... died of signal 11 in the cycle at
        // tick 5000".
        result.error = ending.Why("comparison") + Format(" in the cycle at tick %" PRIu64, shared->atTick);
    }
    return result;
}

std::string CounterfactualText(const blackbox::Box& box, const CounterfactualResult& r) {
    std::string text = "law " + r.law + " on the inputs of the recorded law " + r.recordedLaw +
                       ", its commands not fed back\n";
    text += Format("compared: %" PRIu64 " cycles (%" PRIu64 " to %" PRIu64 ", ticks %" PRIu64 " to %" PRIu64
                   ", %.6g s to %.6g s), %" PRIu64 " of them asking the law",
                   r.cycles, r.firstSequence, r.lastSequence, r.firstTick, r.lastTick, r.firstSeconds, r.lastSeconds,
                   r.lawCycles);
    // This part is added only when some cycle was left out.
    if (r.notNumbers != 0) {
        text += Format("; %" PRIu64 " left out of the differences, a command there or its difference no finite number",
                       r.notNumbers);
    }
    text += "\n" + Figure("aCmd", r.aCmd, "rad/s^2") + "\n" + Figure("iCmd", r.iCmd, "A") + "\n" +
            Figure("motor volts", r.motorVolts, "V") + "\n";
    if (r.cutOut == CutOut::kNone) {
        text += "cut-out: none would have fired\n";
    } else {
        text += Format("cut-out: first in cycle %" PRIu64 " (tick %" PRIu64 ", %.6g s), ", r.cutSequence, r.cutTick,
                       r.cutSeconds) +
                CutOutText(r.cutOut) + Format(": %.6g; in %" PRIu64 " cycles in all\n", r.cutValue, r.cutOutCycles);
    }
    // Here the recorded run's end is reported only when it fell inside the range that was
    // compared.
    if (r.endedAfter) {
        text += Format("the recorded run ended inside cycle %" PRIu64 ", not compared: ", r.endSequence) +
                blackbox::EndText(box) + "\n";
    }
    return text;
}

}  // namespace lockstep
