// The rig's direct way from in8/out8 to the boards, which a process that runs
// one thread alone takes: every access gives what the bus's own way gives,
// at the same rig time, with the same strays, the tap seeing each; and no
// process that may run another thread is offered it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "framework/platform/AccessTap.h"
#include "framework/platform/PiMutex.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PortBus.h"
#include "sim/Rig.h"
#include "sim/RigClock.h"
#include "tests/sim/RigFixture.h"

namespace sim::test {
namespace {

// Runs `body` in a child of this process that has declared itself
// sole-threaded; the child's exit status is the number of failed checks.
template <class Body>
int InSoleThreadChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        if (!platform::DeclareSoleThread()) _exit(100);
        const int failed = body();
        _exit(failed > 120 ? 120 : failed);  // a status keeps 8 bits
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// The accesses the tap saw, in order.
struct TapLog {
    static constexpr int kMax = 8192;
    int count = 0;
    std::uint16_t port[kMax];
    std::uint8_t value[kMax];
    bool write[kMax];
} tapLog;

void Log(bool write, std::uint16_t port, std::uint8_t value) {
    if (tapLog.count >= TapLog::kMax) return;
    tapLog.port[tapLog.count] = port;
    tapLog.value[tapLog.count] = value;
    tapLog.write[tapLog.count] = write;
    ++tapLog.count;
}

const platform::AccessTap kTap{[](std::uint16_t port, std::uint8_t value) { Log(false, port, value); },
                               [](std::uint16_t port, std::uint8_t value) { Log(true, port, value); },
                               [](std::uint64_t) {}, nullptr, nullptr};

// Two rigs alike: `direct` installed as the process's bus and reached
// through platform::in8/out8, `reference` reached through its bus object,
// the way every process with threads reaches it.
struct Pair {
    explicit Pair(RigSettings settings)
        : direct(directClock, settings, nullptr), reference(referenceClock, settings, nullptr) {
        direct.ShortenPolls(625);
        reference.ShortenPolls(625);
    }
    ManualRigClock directClock{1'000'000'000};
    ManualRigClock referenceClock{1'000'000'000};
    Rig direct;
    Rig reference;
    int failures = 0;
    int accesses = 0;

    void Check(bool same, const char* what, std::uint16_t port, int a, int b) {
        if (same) return;
        if (failures++ < 5) std::fprintf(stderr, "access %d, port 0x%03x: %s %d against %d\n", accesses, port, what, a, b);
    }
    std::uint8_t In(std::uint16_t port) {
        const std::uint8_t a = platform::in8(port);
        const std::uint8_t b = reference.Bus().in8(port);
        Compare(port, a, b);
        return a;
    }
    void Out(std::uint16_t port, std::uint8_t value) {
        platform::out8(port, value);
        reference.Bus().out8(port, value);
        Compare(port, 0, 0);
    }
    void Compare(std::uint16_t port, std::uint8_t a, std::uint8_t b) {
        ++accesses;
        Check(a == b, "read", port, a, b);
        const std::uint64_t ta = directClock.Now() - 1'000'000'000;
        const std::uint64_t tb = referenceClock.Now() - 1'000'000'000;
        Check(ta == tb, "rig time (ns)", port, static_cast<int>(ta), static_cast<int>(tb));
        const StrayAccess sa = direct.LastUnclaimed();
        const StrayAccess sb = reference.LastUnclaimed();
        Check(sa.port == sb.port && sa.value == sb.value && sa.write == sb.write, "last unclaimed port", port, sa.port,
              sb.port);
        Check(direct.StrayAccesses() == reference.StrayAccesses(), "strays", port,
              static_cast<int>(direct.StrayAccesses()), static_cast<int>(reference.StrayAccesses()));
    }
    void Advance(std::uint64_t ns) {
        directClock.Advance(ns);
        referenceClock.Advance(ns);
    }
};

// What a cycle of the program does on the rig, and every port from below
// the boards to beyond the table, read and written.
int RunScript(Pair& rigs) {
    platform::InstallPortBus(&rigs.direct.Bus());
    if (platform::detail::directPorts.load() == nullptr) return 99;  // the direct way not taken: nothing compared

    rigs.Out(0x307, 0x8B);  // the analog output board's 82C55: A out, B and C in
    rigs.Out(0x304, 0x01);  // motor enable: the held object is released
    for (int cycle = 0; cycle < 40; ++cycle) {
        rigs.Advance(1'250'000 - 200'000);
        const std::uint8_t level = rigs.In(0x305);
        rigs.Out(0x304, 0x03);  // sync pulse
        rigs.Out(0x304, 0x01);
        // The frame wait: FRAME_TOGGLE's port polled, shortened.
        for (int poll = 0; poll < 700 && (rigs.In(0x305) & 1) == (level & 1); ++poll) {
        }
        // Both converters' banks, each conversion's status polled.
        for (int ch = 0; ch < 16; ++ch) {
            const std::uint16_t command = static_cast<std::uint16_t>(0x240 + 2 * (ch / 8));
            rigs.Out(command, static_cast<std::uint8_t>(0x40 | 0x18 | (ch % 8)));
            for (int poll = 0; poll < 1001 && rigs.In(0x248) != 0; ++poll) {
            }
            rigs.In(command);
            rigs.In(static_cast<std::uint16_t>(command + 1));
        }
        for (std::uint16_t port = 0x403; port >= 0x400; --port) rigs.In(port);
        rigs.In(0x330);
        rigs.In(0x331);
        // The motor's command, strobed.
        rigs.Out(0x300, static_cast<std::uint8_t>(cycle * 37));
        rigs.Out(0x302, 0);
        rigs.Out(0x301, static_cast<std::uint8_t>(0x08 + cycle % 2));
        rigs.In(0x300);
    }
    // Every way of the encoder's reads: a shaft of the test's own (not the
    // rig's hand), channels with none, and the hand's channel unstable.
    const auto shaft = [](std::uint64_t now) { return static_cast<std::int64_t>(now / 997) - 5000; };
    rigs.direct.Encoder().ConnectShaft(3, shaft);
    rigs.reference.Encoder().ConnectShaft(3, shaft);
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            rigs.direct.InjectFault(RigFault::kEncoderUnstable);
            rigs.reference.InjectFault(RigFault::kEncoderUnstable);
        }
        for (std::uint16_t port = 0x400; port < 0x420; ++port) rigs.In(port);
        rigs.Advance(100'000);  // past a plant sub-step: the next read catches up
    }
    for (std::uint32_t port = 0x200; port < 0x680; ++port) rigs.In(static_cast<std::uint16_t>(port));

    // With a tap, as the flight recorder watches a run.
    tapLog.count = 0;
    platform::InstallAccessTap(&kTap);
    const int before = rigs.accesses;
    for (std::uint32_t port = 0x200; port < 0x680; ++port) {
        rigs.Out(static_cast<std::uint16_t>(port), static_cast<std::uint8_t>(port * 7));
        rigs.Advance(3'000);
    }
    const std::uint8_t read = rigs.In(0x400);
    platform::InstallAccessTap(nullptr);
    const int watched = rigs.accesses - before;
    rigs.Check(tapLog.count == watched, "accesses the tap saw", 0, tapLog.count, watched);
    for (int k = 0; k < tapLog.count && k < watched; ++k) {
        const std::uint16_t port = static_cast<std::uint16_t>(0x200 + k);
        if (k + 1 < watched)
            rigs.Check(tapLog.write[k] && tapLog.port[k] == port && tapLog.value[k] == static_cast<std::uint8_t>(port * 7),
                       "the tap's write", tapLog.port[k], tapLog.value[k], static_cast<std::uint8_t>(port * 7));
        else
            rigs.Check(!tapLog.write[k] && tapLog.port[k] == 0x400 && tapLog.value[k] == read, "the tap's read",
                       tapLog.port[k], tapLog.value[k], read);
    }

    Rig& a = rigs.direct;
    Rig& b = rigs.reference;
    rigs.Check(a.UnclaimedAccesses() == b.UnclaimedAccesses(), "unclaimed", 0, static_cast<int>(a.UnclaimedAccesses()),
               static_cast<int>(b.UnclaimedAccesses()));
    rigs.Check(a.PlantNow().theta == b.PlantNow().theta && a.PlantNow().phi == b.PlantNow().phi, "plant", 0, 0, 1);
    rigs.Check(a.MotorCurrent() == b.MotorCurrent(), "motor current", 0, 0, 1);
    platform::InstallPortBus(nullptr);
    return rigs.failures + (rigs.accesses < 5000 ? 1 : 0);
}

TEST(RigDirectWay, GivesWhatTheBusGivesAtTheSameTime) {
    const int failures = InSoleThreadChild([] {
        RigSettings settings = QuietSettings();
        settings.phi0 = 0.05;
        settings.seed = 7;
        Pair rigs(settings);
        return RunScript(rigs);
    });
    EXPECT_EQ(failures, 0) << "see the child's lines above (99: the direct way was not taken)";
}

// The controller's threads share the bus: their accesses take the bus's
// lock, the rig's clock its own, the drivers' gates theirs. The direct way
// takes none of them and is offered only where no thread can meet another.
TEST(RigDirectWay, OfferedOnlyToASoleThreadOnAManualClock) {
    ManualRigClock manual;
    Rig rig(manual, QuietSettings(), nullptr);
    EXPECT_EQ(rig.Bus().SoleThreadTable(), nullptr) << "a process that may run threads";
    platform::InstallPortBus(&rig.Bus());
    EXPECT_EQ(platform::detail::directPorts.load(), nullptr);
    platform::InstallPortBus(nullptr);

    const int failures = InSoleThreadChild([] {
        int failed = 0;
        ManualRigClock clock;
        Rig manualRig(clock, QuietSettings(), nullptr);
        failed += manualRig.Bus().SoleThreadTable() == nullptr;
        CycleRigClock cycles(1'250'000, 0);
        Rig cycleRig(cycles, QuietSettings(), nullptr);
        failed += cycleRig.Bus().SoleThreadTable() != nullptr;  // its clock is not the manual one
        platform::InstallPortBus(&cycleRig.Bus());
        failed += platform::detail::directPorts.load() != nullptr;
        platform::InstallPortBus(&manualRig.Bus());
        failed += platform::detail::directPorts.load() == nullptr;
        platform::InstallAccessTap(&kTap);
        failed += platform::detail::directPorts.load() != nullptr;  // a tap's accesses go through BusIn8/BusOut8
        platform::InstallAccessTap(nullptr);
        failed += platform::detail::directPorts.load() == nullptr;
        platform::InstallPortBus(nullptr);
        failed += platform::detail::directPorts.load() != nullptr;
        return failed;
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace sim::test
