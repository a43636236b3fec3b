// The emulated system tick, the sleeps and the cycle counter. All of them
// run on the monotonic clock, the one the pulse timers use.
#include <time.h>

#include <atomic>
#include <cerrno>

#include "framework/platform/AccessTap.h"
#include "framework/platform/Hooks.h"
#include "framework/platform/Internal.h"
#include "framework/platform/Platform.h"

namespace platform {

using namespace detail;

namespace {

constexpr unsigned long kDefaultTickNs = 1000000;  // 1 ms until ClockPeriod sets one

std::atomic<unsigned long> requestedTick{kDefaultTickNs};
std::atomic<unsigned long> tickGranularity{1};
std::atomic<unsigned long> forcedTick{0};

unsigned long TickInForce() {
    const unsigned long forced = forcedTick.load();
    if (forced != 0) return forced;
    const unsigned long request = requestedTick.load();
    const unsigned long granule = tickGranularity.load();
    unsigned long multiples = (request + granule / 2) / granule;
    if (multiples == 0) multiples = 1;
    return multiples * granule;
}

std::atomic<bool> cyclesFrozen{false};
std::atomic<std::uint64_t> frozenCycles{0};
std::atomic<std::uint64_t (*)()> installedCounter{nullptr};

void SleepNs(std::int64_t ns) {
    timespec left = FromNs(ns);
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace

int ClockPeriod(clockid_t id, const ClockPeriodSpec* newPeriod, ClockPeriodSpec* oldPeriod, int /*reserved*/) {
    if (id != CLOCK_REALTIME) {
        errno = EINVAL;
        return -1;
    }
    if (oldPeriod != nullptr) {
        oldPeriod->nsec = TickInForce();
        oldPeriod->fract = 0;
    }
    if (newPeriod != nullptr) {
        if (newPeriod->nsec < kMinTickNs) {
            errno = EINVAL;
            return -1;
        }
        requestedTick.store(newPeriod->nsec);
    }
    return 0;
}

int clock_getres(clockid_t /*id*/, struct timespec* res) {
    if (res != nullptr) {
        res->tv_sec = 0;
        res->tv_nsec = static_cast<long>(TickInForce());
    }
    return 0;
}

void delay(unsigned milliseconds) { SleepNs(static_cast<std::int64_t>(milliseconds) * 1000000); }

unsigned sleep(unsigned seconds) {
    SleepNs(static_cast<std::int64_t>(seconds) * kNsPerSec);
    return 0;
}

void InstallCycleCounter(std::uint64_t (*counter)()) { installedCounter.store(counter); }

namespace {
std::uint64_t ReadCycles() {
    if (cyclesFrozen.load(std::memory_order_relaxed)) return frozenCycles.load(std::memory_order_relaxed);
    if (auto counter = installedCounter.load(std::memory_order_acquire)) return counter();
    return RawClockCycles();
}
}  // namespace

std::uint64_t ClockCycles() {
    const std::uint64_t cycles = ReadCycles();
    if (const AccessTap* t = InstalledTap(); t != nullptr) t->clock(cycles);
    return cycles;
}

std::uint64_t RawClockCycles() {
    // The clock the timers' schedules and the sleeps run on: a period
    // measured here is the period the timer meant, also while NTP slews.
    return static_cast<std::uint64_t>(ToNs(Now()));
}

std::uint64_t CyclesPerSec() { return 1000000000ull; }

namespace test {

void SetTickGranularity(unsigned long ns) { tickGranularity.store(ns == 0 ? 1 : ns); }

void ForceTick(unsigned long ns) { forcedTick.store(ns); }

void FreezeClockCycles(std::uint64_t value) {
    frozenCycles.store(value);
    cyclesFrozen.store(true);
}

void ThawClockCycles() { cyclesFrozen.store(false); }

}  // namespace test

}  // namespace platform
