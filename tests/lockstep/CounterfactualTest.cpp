// Another law on a recorded run's inputs: the recorded law itself differs in
// nothing, another differs cycle by cycle without its commands fed back, and
// the first cut-out that would have fired is found where the loop would
// meet it, whatever the box says.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "blackbox/BoxReader.h"
#include "control/SampleLoopTask.h"
#include "lockstep/Counterfactual.h"
#include "lockstep/LockStep.h"
#include "tests/lockstep/RecordedBox.h"

namespace halvik::test {
namespace {

using lockstep::CounterfactualResult;
using lockstep::CutOut;

// 0.5 s held with the motor off, then 1 s balancing: 1200 cycles.
const Bytes& Balanced(const std::string& law) {
    static std::map<std::string, Bytes> files;
    auto found = files.find(law);
    if (found == files.end()) {
        lockstep::Scenario scenario;
        scenario.seconds = 1.0;
        scenario.law = law;
        found = files.emplace(law, RecordedBox(scenario)).first;
    }
    return found->second;
}

CounterfactualResult Compare(const Bytes& file, const std::string& law, const lockstep::ReplayRange& range = {}) {
    const blackbox::Box box = BoxOf(file);
    return lockstep::Counterfactual(box, range, law);
}

std::size_t FirstMotorOn(const blackbox::Box& box) {
    for (std::size_t i = 0; i < box.cycles.size(); ++i)
        if (box.cycles[i].motorOn == 1) return i;
    return box.cycles.size();
}

// The law the box recorded (poles=6 is the standard one to the bit), on the
// inputs it was given, commands what it commanded in every cycle.
TEST(Counterfactual, TheRecordedLawDiffersInNothing) {
    const struct {
        const char* recorded;
        const char* law;
    } cases[] = {{"standard", "standard"}, {"standard", "poles=6"}, {"poles=5", "poles=5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.law) + " on a box of " + c.recorded);
        const CounterfactualResult r = Compare(Balanced(c.recorded), c.law);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.recordedLaw, c.recorded);
        EXPECT_EQ(r.cycles, 1199u);
        // The camera is on from the first cycle: every one asks the law.
        EXPECT_EQ(r.lawCycles, 1199u);
        EXPECT_EQ(r.firstSequence, 2u);
        EXPECT_EQ(r.lastSequence, 1200u);
        for (const lockstep::CommandDifference* d : {&r.aCmd, &r.iCmd, &r.motorVolts}) {
            EXPECT_EQ(d->cycles, 1199u);
            EXPECT_EQ(d->largest, 0.0);
            EXPECT_EQ(d->Rms(), 0.0);
        }
        EXPECT_EQ(r.notNumbers, 0u);
        EXPECT_EQ(r.cutOut, CutOut::kNone);
        EXPECT_FALSE(r.endedAfter);
    }
}

// Another law differs, and each cycle's difference stands on the recording
// alone: the comparison of two halves of the run is that of the whole, which
// a command fed forward into the next cycle's trajectory would break.
TEST(Counterfactual, AnotherLawDiffersCycleByCycleWithoutItsCommandsFedBack) {
    const Bytes& file = Balanced("standard");
    const CounterfactualResult whole = Compare(file, "poles=7");
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(whole.law, "poles=7");
    EXPECT_EQ(whole.cycles, 1199u);
    EXPECT_GT(whole.aCmd.largest, 0.1);
    EXPECT_GT(whole.iCmd.largest, 1e-3);
    // The motor's volts are the current's, at the amplifier's gain.
    EXPECT_NEAR(whole.motorVolts.largest, std::fabs(kVoltsPerAmp) * whole.iCmd.largest, 1e-12);
    EXPECT_NEAR(whole.motorVolts.Rms(), std::fabs(kVoltsPerAmp) * whole.iCmd.Rms(), 1e-12);
    EXPECT_EQ(whole.cutOut, CutOut::kNone);

    // Ticks 801 and on are 1 s and on after the first tick; the motor is on
    // in both halves.
    const CounterfactualResult early = Compare(file, "poles=7", {0.0, 0.9999});
    const CounterfactualResult late = Compare(file, "poles=7", {1.0, 2.0});
    ASSERT_EQ(early.error, "");
    ASSERT_EQ(late.error, "");
    EXPECT_EQ(late.firstSequence, 801u);
    EXPECT_EQ(early.cycles + late.cycles, whole.cycles);
    for (auto field : {&CounterfactualResult::aCmd, &CounterfactualResult::iCmd, &CounterfactualResult::motorVolts}) {
        EXPECT_EQ(std::max((early.*field).largest, (late.*field).largest), (whole.*field).largest);
        EXPECT_NEAR((early.*field).sumSquares + (late.*field).sumSquares, (whole.*field).sumSquares,
                    1e-12 * (whole.*field).sumSquares);
    }
}

// A cycle that does not ask the law (the camera off) holds the law's last
// command, as the loop does; the first cycle compared holds the recorded
// one. The box's cycle is made one with the camera off, its aCmd the one the
// loop held.
TEST(Counterfactual, ACycleThatDoesNotAskTheLawHoldsItsLastCommand) {
    const blackbox::Box recorded = BoxOf(Balanced("standard"));
    const double held = recorded.cycles[898].state.aCmd;
    ASSERT_NE(recorded.cycles[899].state.aCmd, held);
    const Bytes file = WithCycle(Balanced("standard"), 899, [&](blackbox::Cycle& c) {
        c.flags &= ~static_cast<std::uint32_t>(blackbox::kCamera);
        c.camera = 0;
        c.state.aCmd = held;
    });
    const blackbox::Box box = BoxOf(file);
    const double from = lockstep::TickSeconds(box, box.cycles[899]);
    for (const lockstep::ReplayRange& range : {lockstep::ReplayRange{}, lockstep::ReplayRange{from, 2.0}}) {
        const CounterfactualResult r = lockstep::Counterfactual(box, range, "standard");
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.lawCycles, r.cycles - 1);
        EXPECT_EQ(r.aCmd.largest, 0.0);
    }
}

struct Planted {
    const char* name;
    std::string law;
    int index;  // the cycle changed (oldest first); -1: none
    std::function<void(blackbox::Cycle&)> change;
    CutOut cut;
    int cutIndex;  // where it fires first; -1: in the first cycle with the motor on
    std::uint64_t notNumbers;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each cut-out fires first where the loop would meet it, named, in the
// loop's order, with the loop's own limits; what no law can change (the
// hand's rates) fires where the box says so.
TEST(Counterfactual, TheFirstCutOutIsWhereTheLoopWouldMeetIt) {
    const Planted cases[] = {
        {"the vision's hand rate", "standard", 899, [](blackbox::Cycle& c) { c.state.handVel = -7.5; },
         CutOut::kHandRate, 899, 0},
        {"the encoder's hand rate", "poles=7", 899, [](blackbox::Cycle& c) { c.state.encoderRate = 7.01; },
         CutOut::kEncoderRate, 899, 0},
        {"the encoder's limit itself passes", "standard", 899,
         [](blackbox::Cycle& c) { c.state.encoderRate = -kMaxHandVel; }, CutOut::kNone, 0, 0},
        // With the motor off nothing but the operator turns the hand.
        {"the encoder's rate, the motor off", "standard", 99, [](blackbox::Cycle& c) { c.state.encoderRate = 8.0; },
         CutOut::kNone, 0, 0},
        // Ask the law with no number for phi: it gives none, and the loop
        // stops there before the rates are looked at.
        {"a pose that is no number", "standard", 899,
         [](blackbox::Cycle& c) {
             c.state.phi = kNaN;
             c.state.handVel = 9.0;
         },
         CutOut::kLawNoNumber, 899, 1},
        {"a law beyond the current's limit", "gains=24,216,864,1e7", -1, nullptr, CutOut::kCurrent, -1, 0},
        // A library law that commands the operator's Kp: a box whose Kp is
        // no number makes it give none, before the motor is on.
        {"a library law's command that is no number", std::string("lib=") + TEST_LAW_KP, 99,
         [](blackbox::Cycle& c) { c.Kp = kNaN; }, CutOut::kLawNoNumber, 99, 1},
    };
    for (const Planted& p : cases) {
        SCOPED_TRACE(p.name);
        const Bytes file = p.index < 0 ? Balanced("standard") : WithCycle(Balanced("standard"), p.index, p.change);
        const blackbox::Box box = BoxOf(file);
        const CounterfactualResult r = lockstep::Counterfactual(box, {}, p.law);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.cycles, 1199u);
        EXPECT_EQ(r.cutOut, p.cut) << lockstep::CutOutText(r.cutOut);
        EXPECT_EQ(r.notNumbers, p.notNumbers);
        EXPECT_EQ(r.iCmd.cycles, r.cycles - r.notNumbers);
        if (p.cut == CutOut::kNone) continue;
        const std::size_t at = p.cutIndex >= 0 ? static_cast<std::size_t>(p.cutIndex) : FirstMotorOn(box);
        ASSERT_LT(at, box.cycles.size());
        EXPECT_EQ(r.cutSequence, box.cycles[at].begin);
        EXPECT_EQ(r.cutTick, box.cycles[at].tick);
        EXPECT_EQ(r.cutSeconds, lockstep::TickSeconds(box, box.cycles[at]));
        const std::string text = lockstep::CounterfactualText(box, r);
        EXPECT_NE(text.find("cut-out: first in cycle " + std::to_string(r.cutSequence) + " "), std::string::npos)
            << text;
    }
}

// The cycle the recorded run stopped itself in is not compared: how far it
// got is not recorded. The report says how the run ended.
TEST(Counterfactual, TheCycleTheRecordedRunEndedInIsNotCompared) {
    lockstep::Scenario scenario;
    scenario.seconds = 2.0;
    scenario.phi0 = 0.3;  // beyond the catch region
    const Bytes file = RecordedBox(scenario);
    const blackbox::Box box = BoxOf(file);
    ASSERT_NE(box.cycles.back().flags & blackbox::kPartial, 0u);
    const CounterfactualResult r = lockstep::Counterfactual(box, {}, "standard");
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.endedAfter);
    EXPECT_EQ(r.endSequence, box.cycles.back().begin);
    EXPECT_EQ(r.cycles, box.cycles.size() - 2);
    EXPECT_EQ(r.iCmd.largest, 0.0);
    EXPECT_EQ(r.cutOut, CutOut::kNone);
    const std::string text = lockstep::CounterfactualText(box, r);
    EXPECT_NE(text.find("the recorded run ended inside cycle " + std::to_string(r.endSequence) +
                        ", not compared: exit status 0: \"Error: "),
              std::string::npos)
        << text;
}

TEST(Counterfactual, WhatCannotBeComparedIsSaid) {
    const Bytes& file = Balanced("standard");
    EXPECT_EQ(Compare(file, "poles=7", {5.0, 6.0}).error, "no cycle in that range");
    const CounterfactualResult missing = Compare(file, "lib=/nonexistent/law.so");
    EXPECT_EQ(missing.error.rfind("the law lib=/nonexistent/law.so: ", 0), 0u) << missing.error;
}

}  // namespace
}  // namespace halvik::test
