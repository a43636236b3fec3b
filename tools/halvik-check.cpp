// halvik-check: can this machine run the 800 Hz loop? Reports the kernel, the
// privileges of the user running it, the loop's CPU, and the release latency
// of a periodic task at the loop's rate and priorities on that CPU, beside
// cyclictest in the same run; then a verdict. Status 0: fit, 1: not fit,
// 2: a bad option, or a timing that could not be saved.
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/Kernel.h"
#include "framework/platform/Platform.h"
#include "lockstep/MeasuredTiming.h"
#include "lockstep/TimingFile.h"
#include "tools/check/Assessment.h"
#include "tools/check/Cyclictest.h"
#include "tools/check/Machine.h"
#include "tools/check/ReleaseTiming.h"
#include "tools/files/OutputCollision.h"

namespace {

using namespace halvik::check;

// The sample loop's: 800 Hz, control thread 60, body 59.
constexpr double kRate = 800.0;
constexpr int kPriority = 60;
constexpr int kWarmUpCycles = 400;
constexpr int kDefaultSeconds = 10;
constexpr int kHistogramUs = 20000;
// Runs of the prediction at each timing: one run's error after settling
// moves with its noise by a few tenths of a mrad.
constexpr int kPredictionSeeds = 4;

const char kUsage[] =
    "usage: halvik-check [--seconds N] [--save-timing FILE]\n"
    "Says whether this machine can run Halvik's 800 Hz loop, and why not.\n"
    "  --seconds N         how long to measure the release latency (1 to 600,\n"
    "                      default 10)\n"
    "  --save-timing FILE  save the releases measured, one line per tick, for\n"
    "                      halvik-sim --timing-from FILE (a file or a new name)\n"
    "Beside the verdict: the hand error after settling that the default law\n"
    "shows in lock-step with its ticks as late as the releases measured, in\n"
    "their order, and with ideal ticks (halvik-sim --timing-from FILE\n"
    "--timing-in-order does the same from a saved timing or a box).\n"
    "Status 0: fit; 1: not fit; 2: a bad option, or the timing could not be\n"
    "saved. Any user may run it; the privileges reported are those of the\n"
    "user running it.\n";

long LimitOf(int resource, long unit) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur / static_cast<rlim_t>(unit));
}

const char* Mark(Weight weight) {
    switch (weight) {
        case Weight::kGood: return "ok     ";
        case Weight::kNote: return "note   ";
        case Weight::kAdvice: return "advice ";
        case Weight::kAgainst: return "AGAINST";
    }
    return "";
}

void PrintLatencyRow(const char* name, const Latency& l, double periodUs) {
    std::printf("  %-14s %8.1f %8.1f %8.1f %8.1f  %5.1f%%   %ld samples\n", name, l.p50, l.p99, l.p999, l.max,
                100.0 * l.max / periodUs, l.samples);
}

void PrintErrorRow(const char* name, const std::vector<lockstep::Summary>& runs) {
    const lockstep::ErrorFigures f = lockstep::MeanErrors(runs);
    if (f.settled > 0)
        std::printf("  %-16s max %6.2f mrad, rms %6.2f mrad", name, f.maxError * 1e3, f.rmsError * 1e3);
    else
        std::printf("  %-16s no run balanced and settled", name);
    if (f.settled < static_cast<int>(runs.size())) {
        // The first run that did not count, in the summary's own words.
        for (const lockstep::Summary& r : runs) {
            if (r.Balanced() && !std::isnan(r.rmsError)) continue;
            std::printf("; %d of %zu runs did not balance and settle, the first: %s", static_cast<int>(runs.size()) - f.settled,
                        runs.size(), lockstep::SummaryLine(r).c_str());
            break;
        }
    }
    std::printf("\n");
}

// The other processes' real-time threads that could run on `cpu`, looked
// for while the measurement runs: a second check or loop started at the same
// time may be gone before the end. Its thread is an ordinary one, off the
// loop's CPU like the thread that starts it.
class RealtimeThreadWatch {
public:
    explicit RealtimeThreadWatch(int cpu) : cpu_(cpu), watcher_([this] { Watch(); }) {}
    ~RealtimeThreadWatch() { Stop(); }

    // Every thread seen, in the order first seen.
    std::vector<std::string> Stop() {
        if (!watcher_.joinable()) return seen_;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        watcher_.join();
        Look();  // and those there at the end
        return seen_;
    }

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            Look();
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; });
        }
    }
    void Look() {
        if (cpu_ < 0) return;
        for (const RealtimeThread& t : ReadRealtimeThreads("", cpu_, {static_cast<int>(::getpid())})) {
            if (!tids_.insert(t.tid).second) continue;
            seen_.push_back(Describe(t));
        }
    }

    const int cpu_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::set<int> tids_;              // the watcher's, then Stop's after the join
    std::vector<std::string> seen_;
    std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = kDefaultSeconds;
    std::string savePath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--seconds") == 0) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "halvik-check: --seconds needs a value: a whole number from 1 to 600\n%s", kUsage);
                return 2;
            }
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || n < 1 || n > 600) {
                std::fprintf(stderr, "halvik-check: --seconds takes a whole number from 1 to 600\n%s", kUsage);
                return 2;
            }
            seconds = static_cast<int>(n);
            continue;
        }
        if (std::strcmp(argv[i], "--save-timing") == 0) {
            // Refused before the measurement, not after it.
            const std::string refused =
                i + 1 == argc || *argv[i + 1] == '\0' || !savePath.empty()
                    ? "--save-timing takes one file name"
                    : halvik::files::OutputRefusal({"--save-timing", argv[i + 1]});
            if (!refused.empty()) {
                std::fprintf(stderr, "halvik-check: %s\n%s", refused.c_str(), kUsage);
                return 2;
            }
            savePath = argv[++i];
            continue;
        }
        std::fprintf(stderr, "halvik-check: unknown option %s\n%s", argv[i], kUsage);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    Facts facts;
    utsname name{};
    if (::uname(&name) == 0) facts.kernelRelease = name.release;
    facts.preemption = platform::ReadKernelPreemption();
    facts.topFifoGranted = platform::TopFifoPriorityGranted();
    facts.rtprioLimit = LimitOf(RLIMIT_RTPRIO, 1);
    facts.memlockLimitKiB = LimitOf(RLIMIT_MEMLOCK, 1024);
    // The same lock halvik takes; kept for the measurement.
    facts.memoryLocked = ::mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    facts.throttling = ReadThrottling("");
    // The loop's CPU by halvik's own rule, from this process's affinity.
    facts.cpu = platform::RealtimeCpu();
    facts.cpuFromEnvironment = std::getenv("HALVIK_RT_CPU") != nullptr;
    if (facts.cpu >= 0) facts.cpuFacts = ReadCpuFacts("", facts.cpu);
    facts.periodUs = 1e6 / kRate;

    std::printf("halvik-check: can this machine run the %.0f Hz loop (period %.0f us)?\n", kRate, facts.periodUs);
    // Without FIFO 99 the layer runs the task with normal scheduling, as it
    // would run halvik's threads.
    const std::string priorities = facts.topFifoGranted ? "priorities " + std::to_string(kPriority) + " and " +
                                                              std::to_string(kPriority - 1)
                                                        : "normal scheduling (FIFO refused)";
    std::printf("measuring the release latency of a periodic task at %.0f Hz, %s%s, for %d s", kRate,
                priorities.c_str(), facts.cpu >= 0 ? (" on CPU " + std::to_string(facts.cpu)).c_str() : "", seconds);
    const bool haveCyclictest = CyclictestInstalled();
    std::printf("%s...\n", haveCyclictest ? ", beside cyclictest on the same CPU" : "");

    // Off the loop's CPU, as halvik's own threads, with the memory locked.
    platform::ThreadCtl(platform::NTO_TCTL_IO, nullptr);
    // The CPU the task is measured on: the loop's, or with a single CPU the
    // one this process has.
    facts.threadsCpu = facts.cpu >= 0 ? facts.cpu : ::sched_getcpu();
    RealtimeThreadWatch others(facts.threadsCpu);
    CyclictestRun cyclictest;
    bool cyclictestStarted = false;
    if (haveCyclictest)
        cyclictestStarted = cyclictest.Start(seconds, static_cast<int>(facts.periodUs), kPriority, kHistogramUs,
                                             facts.cpu);
    const int samples = static_cast<int>(kRate * seconds);
    const ReleaseTiming timing = MeasureReleases(kRate, kPriority, kWarmUpCycles, samples);
    facts.measured = true;
    facts.releases = Summarize(timing.latencyUs);
    facts.overruns = timing.overruns;
    if (cyclictestStarted) facts.cyclictest = cyclictest.Finish();
    facts.otherRealtimeThreads = others.Stop();

    std::printf("\nrelease latency (us)   p50      p99    p99.9      max  of period\n");
    PrintLatencyRow("periodic task", facts.releases, facts.periodUs);
    if (facts.cyclictest.valid) {
        PrintLatencyRow("cyclictest", facts.cyclictest, facts.periodUs);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("  %-14s %8.2f %8.2f %8.2f %8.2f  (periodic task / cyclictest, same run)\n", "ratio",
                    ratio(facts.releases.p50, facts.cyclictest.p50), ratio(facts.releases.p99, facts.cyclictest.p99),
                    ratio(facts.releases.p999, facts.cyclictest.p999), ratio(facts.releases.max, facts.cyclictest.max));
    } else if (!haveCyclictest) {
        std::printf("  cyclictest     not installed (Debian: apt-get install rt-tests): no ratio\n");
    } else {
        std::printf("  cyclictest     did not run%s%s: no ratio\n", cyclictest.Error().empty() ? "" : ": ",
                    cyclictest.Error().c_str());
    }
    std::printf("  ticks skipped  %d\n\n", facts.overruns);

    // What this timing does to the control: the default run in lock-step,
    // its ticks those just measured, against ideal ticks. The machine's own
    // timing is what counts here: the releases are taken whole, as a real
    // rig's plant would live them, and each tick skipped is one the loop
    // missed. They are taken in their order, from a tick each seed picks: a
    // late release is mostly followed by another (their lateness correlates
    // by about 0.6 from one tick to the next here), and drawn one by one
    // they would make the loop's period vary about twice as much as it did.
    const std::vector<std::int64_t> lateNs = lockstep::TimingFromLatencies(timing.latencyUs, timing.ticks);
    lockstep::Scenario inOrder;
    inOrder.releasesInOrder = true;
    const lockstep::TimingEffect effect = lockstep::PredictTimingEffect(inOrder, lateNs, kPredictionSeeds);
    std::printf("hand error after settling, default law, 10 s in lock-step, ticks in their measured order, mean of %d "
                "seeds:\n",
                kPredictionSeeds);
    PrintErrorRow("at this timing", effect.measured);
    PrintErrorRow("ideal timing", effect.ideal);
    std::printf("\n");
    // The same ticks as the prediction's, for halvik-sim to draw from.
    std::string saveFailed;
    if (!savePath.empty()) {
        saveFailed = halvik::files::OutputRefusal({"--save-timing", savePath});
        if (saveFailed.empty()) saveFailed = lockstep::WriteTimingFile(savePath, lateNs);
        if (saveFailed.empty())
            std::printf("the %zu ticks measured (%d skipped) saved to %s: halvik-sim --timing-from %s\n\n",
                        lateNs.size(), facts.overruns, savePath.c_str(), savePath.c_str());
    }

    const std::vector<Finding> findings = Assess(facts);
    int against = 0;
    for (const Finding& f : findings) {
        std::printf("%s %s\n", Mark(f.weight), f.what.c_str());
        if (!f.todo.empty()) std::printf("        -> %s\n", f.todo.c_str());
        if (f.weight == Weight::kAgainst) ++against;
    }
    const bool fit = Fit(findings);
    if (fit)
        std::printf("\nverdict: fit: this machine can run the %.0f Hz loop\n", kRate);
    else
        std::printf("\nverdict: not fit: %d finding%s against this machine (AGAINST above)\n", against,
                    against == 1 ? "" : "s");
    if (!saveFailed.empty()) {
        std::fprintf(stderr, "halvik-check: %s\n", saveFailed.c_str());
        return 2;
    }
    return fit ? 0 : 1;
}
