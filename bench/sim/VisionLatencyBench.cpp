// The vision computer's answer latency on this machine: from just before the
// bus write that raises SYNC_PULSE to the first read of FRAME_TOGGLE that shows
// the new level, over a run of sync pulses at 800 Hz, with a TCP receiver
// reading the frames as the controller does.
//
//   sim_vision_latency [seconds]      (default 5; the figure is over 60)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "framework/platform/Platform.h"
#include "sim/Rig.h"
#include "sim/RigClock.h"

namespace {

// At most this many reads of FRAME_TOGGLE per pulse; a pulse that reaches it counts as missed and
// gives no sample.
constexpr int kMaxPolls = 100000;  // about 0.1 s of 1 µs reads

double Percentile(std::vector<std::uint64_t> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // Written as a negation so that a NaN is refused too; atof of a non-number gives 0, which is
    // refused as well.
    if (!(seconds > 0.0)) {
        std::fprintf(stderr, "usage: sim_vision_latency [seconds > 0]\n");
        return 2;
    }

    // The controller's end of the vision link.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address lets the kernel pick a free loopback port, which getsockname
    // reads back for the rig's settings.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 2) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("sim_vision_latency: listen");
        return 1;
    }
    std::atomic<std::uint64_t> bytesReceived{0};
    // The accepted socket, kept so that main can shut it down and end the receiver's recv loop
    // before joining the thread.
    std::atomic<int> client{-1};
    std::thread receiver([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        client.store(fd);
        char buffer[128];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            bytesReceived.fetch_add(static_cast<std::uint64_t>(n));
        }
    });

    sim::SystemRigClock clock;
    sim::RigSettings settings;
    settings.visionPort = ntohs(address.sin_port);
    settings.hold = true;
    sim::Rig rig(clock, settings, nullptr);
    rig.Start();
    while (!rig.Vision().Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    platform::PortBus& bus = rig.Bus();
    bus.out8(0x307, 0x8B);  // 82C55 at 0x304: port A output, B and C inputs
    std::vector<std::uint64_t> toggle;
    std::vector<std::uint64_t> syncWrite;
    // One pulse every 1250 us: 5 s gives 4000 pulses.
    const auto pulses = static_cast<std::size_t>(seconds * 800.0);
    toggle.reserve(pulses);
    syncWrite.reserve(pulses);
    int missed = 0;
    // Each wake-up is set on an absolute schedule, so a late pulse does not push back the ones
    // after it.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pulses; ++i) {
        next += std::chrono::microseconds(1250);
        std::this_thread::sleep_until(next);
        // The level before the pulse; the poll below waits for bit 0 of port 0x305 to leave it.
        const std::uint8_t level = bus.in8(0x305) & 0x01;
        const std::uint64_t edge = platform::ClockCycles();
        bus.out8(0x304, 0x02);
        // The time the write raising SYNC_PULSE took, within which the rig sends its frame.
        const std::uint64_t written = platform::ClockCycles();
        // Lowered again at once so that the next pulse's write raises it anew.
        bus.out8(0x304, 0x00);
        int polls = 0;
        while ((bus.in8(0x305) & 0x01) == level && ++polls < kMaxPolls) {
        }
        const std::uint64_t seen = platform::ClockCycles();
        // A missed pulse gives no sample and makes the exit status 1.
        if (polls >= kMaxPolls) {
            ++missed;
            continue;
        }
        toggle.push_back(seen - edge);
        syncWrite.push_back(written - edge);
    }
    rig.Stop();
    if (client.load() >= 0) ::shutdown(client.load(), SHUT_RDWR);
    receiver.join();
    ::close(listener);

    std::printf("sync pulses %zu over %.1f s, frames sent %llu, bytes received %llu, unanswered %llu, missed %d\n",
                pulses, seconds, static_cast<unsigned long long>(rig.Vision().FramesSent()),
                static_cast<unsigned long long>(bytesReceived.load()),
                static_cast<unsigned long long>(rig.Vision().Unanswered()), missed);
    std::printf("sync edge to FRAME_TOGGLE seen (us): p50 %.1f  p99 %.1f  max %.1f  (latency set %llu)\n",
                Percentile(toggle, 0.5), Percentile(toggle, 0.99), Percentile(toggle, 1.0),
                static_cast<unsigned long long>(settings.latencyUs));
    std::printf("bus write raising SYNC_PULSE, frame sent inside (us): p50 %.1f  p99 %.1f  max %.1f\n",
                Percentile(syncWrite, 0.5), Percentile(syncWrite, 0.99), Percentile(syncWrite, 1.0));
    return missed == 0 ? 0 : 1;
}
