// The console and the sample loop on one facade at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "io/IoHardware.h"
#include "tests/io/IoBusModels.h"
#include "tests/support/ScriptedBus.h"

namespace {

using halvik::test::AnalogInModel;
using halvik::test::InstalledScriptedBus;

using AI = IoHardware::AnalogInputCh;

// A loop thread scans, pulses SYNC_PULSE and writes the outputs as fast as it
// can, and checks every scanned analog value. The test's own thread acts as the
// console: it reads single analog channels (both banks) and toggles
// MOTOR_ENABLE. A conversion started by one thread and read by the other shows
// up as a channel holding another channel's volts. An output byte overtaken by
// the other thread's read-modify-write shows up as a write of port 0x304, after
// the console's WriteDigitalBit has returned, that carries the old enable level.
TEST(IoHardwareThreads, ConsoleAndLoopNeitherMixConversionsNorLoseOutputUpdates) {
    InstalledScriptedBus bus;
    AnalogInModel board(*bus);
    std::atomic<int> enableSet{-1};  // the console's last level once its write has returned; -1 meanwhile
    std::atomic<int> portWentBack{0};
    bus->OnWrite(0x304, [&](std::uint8_t v) {
        const int e = enableSet;
        if (e >= 0 && (v & 0x01) != e) ++portWentBack;
    });
    IoHardware hw;
    hw.Init();

    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::atomic<int> loopMixedUp{0};
    std::thread loop([&] {
        while (!stop) {
            hw.ProcessInput();
            for (int i = 0; i < 16; ++i)
                if (hw.GetAnalogIn(AI(i)) != AnalogInModel::DefaultVolts(i)) ++loopMixedUp;
            hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 1);
            hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 0);
            hw.ProcessOutput();
            ++cycles;
            bus->ClearLog();  // keeps the record of accesses small
        }
    });

    constexpr int kToggles = 200000;
    int consoleMixedUp = 0;
    for (int k = 0; k < kToggles; ++k) {
        if (k % 1000 == 0) {  // let the loop through at least once per thousand toggles
            const long seen = cycles;
            while (cycles == seen) std::this_thread::yield();
        }
        if (k % 8 == 0) {
            const int ch = k / 8 % 16;
            if (hw.ReadAnalogCh(AI(ch)) != AnalogInModel::DefaultVolts(ch)) ++consoleMixedUp;
        }
        enableSet = -1;
        hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, k % 2);
        enableSet = k % 2;
    }
    stop = true;
    loop.join();

    EXPECT_EQ(consoleMixedUp, 0);
    EXPECT_EQ(loopMixedUp.load(), 0);
    EXPECT_EQ(portWentBack.load(), 0);
    EXPECT_GE(cycles.load(), kToggles / 1000);
}

// A bus that stops the first write of port 0x304 carrying SYNC_PULSE (bit 1)
// before it reaches the port, until the console's write of MOTOR_ENABLE
// (bit 0) has returned or half a second has passed. Reads return 0.
class PausingBus final : public platform::PortBus {
public:
    std::uint8_t in8(std::uint16_t) override { return 0; }
    void out8(std::uint16_t port, std::uint8_t value) override {
        if (port == 0x304 && (value & 0x02) && armed_.exchange(false)) {
            std::unique_lock lock(mutex_);
            paused_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return consoleDone_; });
        }
        if (port == 0x304) last0x304_ = value;
    }
    void Arm() { armed_ = true; }
    void WaitUntilPaused() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return paused_; });
    }
    void ConsoleDone() {
        std::lock_guard lock(mutex_);
        consoleDone_ = true;
        changed_.notify_all();
    }
    int Last0x304() const { return last0x304_; }

private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    bool consoleDone_ = false;
    std::atomic<int> last0x304_{-1};
};

// The interleaving that loses an update, forced: the loop's write of
// SYNC_PULSE has taken its byte from the output image and stands before the
// port when the console sets MOTOR_ENABLE in the same byte. The facade holds
// the console back until the loop's write is out, so the port ends with both
// bits; a facade that let the console through would see its enable bit
// overwritten by the loop's older byte.
TEST(IoHardwareThreads, OutputUpdateOfTheOtherThreadIsNeverOverwritten) {
    PausingBus bus;
    platform::InstallPortBus(&bus);
    IoHardware hw;
    hw.Init();
    hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, 0);
    bus.Arm();
    std::thread loop([&] { hw.WriteDigitalBit(IoHardware::SYNC_PULSE, 1); });
    bus.WaitUntilPaused();
    std::thread console([&] {
        hw.WriteDigitalBit(IoHardware::MOTOR_ENABLE, 1);
        bus.ConsoleDone();
    });
    loop.join();
    console.join();
    platform::InstallPortBus(nullptr);
    EXPECT_EQ(bus.Last0x304() & 0x03, 0x03) << "the port holds 0x" << std::hex << bus.Last0x304();
}

}  // namespace
