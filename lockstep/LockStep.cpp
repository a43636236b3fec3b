#include "lockstep/LockStep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>

#include "control/BalanceLaw.h"
#include "control/Controller.h"
#include "control/SampleLoopTask.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/PiMutex.h"
#include "framework/platform/Platform.h"
#include "io/IoHardware.h"
#include "lockstep/ChildRun.h"
#include "lockstep/MemoryLink.h"
#include "net/MatlabNet.h"
#include "net/VisionNet.h"
#include "sim/Rig.h"
#include "sim/RigClock.h"
#include "sim/RigSettings.h"

namespace lockstep {

namespace {

// What the run's process leaves for the caller: memory shared across the
// fork, so that it survives the controller's exit().
struct Shared {
    std::uint64_t count;    // samples written
    std::uint64_t cycles;
    std::uint64_t skipped;
    std::uint64_t strays;
    double fellAt;          // s, NaN while the object is up
    int ranToEnd;
    int traceFailed;        // a write of the trace failed (said on standard error)
    int boxRefused;         // the box could not be taken (in `failure`)
    char failure[256];
    Sample samples[1];      // `count` of them, room for every tick
};

// A quarter of the trace's ring.
constexpr std::uint64_t kTraceFlushTicks = sim::TraceWriter::kRingRows / 4;

std::size_t SharedBytes(std::uint64_t ticks) { return sizeof(Shared) + ticks * sizeof(Sample); }

// The run's process has one rig, one clock: the cycle counter the controller
// reads is a plain function, so it reaches the clock through this.
sim::RigClock* runClock = nullptr;
sim::Rig* runRig = nullptr;
Shared* runShared = nullptr;

void FlushTrace() {
    if (runRig == nullptr) return;
    runShared->strays = runRig->StrayAccesses();
    runRig->TraceFinalState();
    runRig->Trace().Close();
    runShared->traceFailed = runRig->Trace().Failed() ? 1 : 0;
}

std::uint64_t Ticks(const Scenario& scenario) {
    return static_cast<std::uint64_t>(std::ceil(scenario.seconds * kSampleRate - 1e-9));
}

// The run itself, in the child. Returns only when the run's time is up; the
// controller's fatal stops end the process with exit() before that.
void Step(const Scenario& scenario, Shared& out) {
    // The run's process has this one thread (fork copies only the caller):
    // the controller's and the rig's locks, there to keep other threads out,
    // need take nothing.
    if (!platform::DeclareSoleThread()) {
        std::snprintf(out.failure, sizeof out.failure, "the run's process has more than one thread");
        return;
    }
    sim::ManualRigClock clock(0);
    runClock = &clock;
    platform::InstallCycleCounter([] { return runClock->Now(); });

    sim::RigSettings settings;
    settings.vision = false;  // connected below through a link in memory
    settings.phi0 = scenario.phi0;
    settings.hold = true;
    settings.noiseMm = scenario.noiseMm;
    settings.latencyUs = scenario.latencyUs;
    settings.tracePath = scenario.tracePath;
    settings.seed = scenario.seed;
    sim::Rig rig(clock, settings, nullptr);
    const std::string traceError = rig.OpenTrace();
    if (!traceError.empty()) {
        std::snprintf(out.failure, sizeof out.failure, "cannot write the trace %s: %s", scenario.tracePath.c_str(),
                      traceError.c_str());
        return;
    }
    runRig = &rig;
    runShared = &out;
    std::atexit(FlushTrace);
    rig.Vision().SetFrameDelay(scenario.cameraDelayFrames);
    // The frame wait's bound is the program's shortest poll bound (the
    // converters' status is polled up to 1001 times).
    if (scenario.shortPolls) rig.ShortenPolls(kFrameWaitReads);
    platform::InstallPortBus(&rig.Bus());

    MemoryLink link;
    rig.Vision().Connect(link);

    std::string lawError;
    const std::unique_ptr<BalanceLaw> law = MakeLaw(scenario.law, &lawError);
    if (law == nullptr) {
        std::snprintf(out.failure, sizeof out.failure, "the law %s: %s", scenario.law.c_str(), lawError.c_str());
        return;
    }

    Controller controller;
    controller.Assemble();
    controller.loop.law = law.get();
    IoHardware& hw = controller.hw;
    VisionNet& vnet = controller.vnet;
    SampleLoopTask& loop = controller.loop;
    hw.SwitchMotor(false);
    loop.sampleRate = kSampleRate;
    if (!scenario.boxPath.empty()) {
        std::string error;
        const double seconds = static_cast<double>(kWarmUpTicks + Ticks(scenario)) / kSampleRate;
        // No copier: the run's process keeps to its one thread, and its box
        // is copied whole when the run ends.
        if (!controller.Record(scenario.boxPath, seconds, "lock-step on the simulated rig", &error, false)) {
            std::snprintf(out.failure, sizeof out.failure, "cannot record the box: %s", error.c_str());
            out.boxRefused = 1;
            return;
        }
    }
    // The stream has no client; the loop receives every frame itself, as it
    // does once the camera is on.
    vnet.ServeByLoop(link);
    loop.cameraOn = 1;

    // Timing faults from a generator of their own, so that the camera's and
    // the boards' noise stay the same with and without them.
    std::mt19937_64 timing(scenario.seed ^ 0x5a17u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<std::int64_t>& released = scenario.releaseLateNs;
    std::size_t releaseOffset = 0;
    if (scenario.releasesInOrder && !released.empty()) {
        // Drawn for a replay too, so that the draws after it are the same.
        releaseOffset = static_cast<std::size_t>(timing() % released.size());
        if (scenario.releasesFrom < released.size()) {
            // Tick k takes entry (offset + k) mod size; the first tick after
            // "m" is kWarmUpTicks + 1.
            const std::size_t first = (static_cast<std::size_t>(kWarmUpTicks) + 1) % released.size();
            releaseOffset = (scenario.releasesFrom + released.size() - first) % released.size();
        }
    }

    SampleLoopTask::LoopState state;
    const std::uint64_t ticks = Ticks(scenario);
    const std::uint64_t enableTick = kWarmUpTicks;
    const std::uint64_t enableAt = enableTick * kPeriodNs;
    for (std::uint64_t k = 1; k <= enableTick + ticks; ++k) {
        if (k == enableTick + 1) {
            // The operator's "m", between two cycles.
            clock.SpendUntil(enableAt + kPeriodNs / 2);
            hw.SwitchMotor(true);
        }
        const double miss = unit(timing);
        const double late = unit(timing);
        const bool faults = k > enableTick;
        std::uint64_t lateNs = static_cast<std::uint64_t>(late * static_cast<double>(scenario.jitterUs) * 1000.0);
        bool missed = false;
        if (!released.empty()) {
            // The same draw picks one measured tick.
            const std::size_t at = scenario.releasesInOrder
                                       ? (releaseOffset + k) % released.size()
                                       : std::min(static_cast<std::size_t>(late * static_cast<double>(released.size())),
                                                  released.size() - 1);
            missed = released[at] == kSkippedTick;
            lateNs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, released[at]));
        }
        const std::uint64_t tick = k * kPeriodNs + (faults ? lateNs : 0);
        // A cycle still running at its next tick makes the loop skip that tick.
        const bool busy = clock.Now() > tick;
        clock.SpendUntil(tick);
        if (faults) {
            const sim::PlantState p = rig.PlantNow();
            const double t = static_cast<double>(clock.Now() - enableAt) * 1e-9;
            out.samples[out.count++] = {t, p.theta, p.thetaDot, p.phi, rig.MotorCurrent()};
            if (p.fallen && std::isnan(out.fellAt)) out.fellAt = t;
        }
        if (busy || (faults && (miss < scenario.skipRate || missed))) {
            if (faults) ++out.skipped;
            continue;
        }
        loop.Cycle(state);
        if (faults) ++out.cycles;
        // The trace's writer has no thread of its own here: its ring is
        // written out long before it could fill.
        if (k % kTraceFlushTicks == 0) rig.Trace().Flush();
    }
    out.ranToEnd = 1;
    controller.recorder.WriteEnd(0, 0, "the lock-step run's time was up");
    out.strays = rig.StrayAccesses();
    runRig = nullptr;
    rig.TraceFinalState();
    rig.Stop();
    out.traceFailed = rig.Trace().Failed() ? 1 : 0;
}

// The controller's report of its fatal stop: "Error: <text> <line> <file>".
std::string StopMessage(const std::string& output) {
    const std::size_t at = output.rfind("Error: ");
    if (at == std::string::npos) return "";
    std::string line = output.substr(at + 7, output.find('\n', at) - at - 7);
    for (int field = 0; field < 2; ++field) {
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos) break;
        line.erase(space);
    }
    return line;
}

}  // namespace

RunResult RunLockStep(const Scenario& scenario) {
    RunResult run;
    run.law = scenario.law;
    ChildRun child(SharedBytes(Ticks(scenario)));
    if (child.Memory() == nullptr) {
        run.message = child.MapError();
        return run;
    }
    auto* shared = new (child.Memory()) Shared{};
    shared->fellAt = NAN;
    const ChildEnd end = child.Run(ChildRun::Output::kKept, [&] { Step(scenario, *shared); });
    if (!end.Ran()) {
        run.message = end.error;
        return run;
    }
    run.output = end.output;
    run.samples.assign(shared->samples, shared->samples + shared->count);
    run.cycles = shared->cycles;
    run.skipped = shared->skipped;
    run.strayAccesses = shared->strays;
    run.fellAt = shared->fellAt;
    run.traceFailed = shared->traceFailed != 0;
    run.boxRefused = shared->boxRefused != 0;
    if (shared->failure[0] != '\0') {
        run.message = shared->failure;
    } else if (shared->ranToEnd) {
        run.ending = Ending::kRanToEnd;
    } else if (!end.Signalled() && !StopMessage(run.output).empty()) {
        run.ending = Ending::kStoppedItself;
        run.message = StopMessage(run.output);
    } else {
        run.message = end.Why("run");
    }
    return run;
}

}  // namespace lockstep
