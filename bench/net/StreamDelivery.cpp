// net_stream_delivery [seconds]: streams records through MatlabNet on port
// 3100 at 800 Hz for the given time (default 10 s) to a client on loopback
// that reads as fast as they come, and prints the records produced, received
// and lost, and the latency from the loop's Process call to the client's
// read of the record (p50, p99, max). When cyclictest is installed it then
// runs for the same time at the stream task's priority and the loop's
// interval, and the figures are printed side by side with their ratios.
//
// The path of one record passes through two wake-ups (the stream task's on
// the trigger, the client's on the data) where cyclictest measures one; the
// maxima are ruled by the host and are quoted, not chased.
//
// The producer is a PeriodicTask at 800 Hz and priority 60 (body 59) like
// the sample loop; the stream task runs at 14 as in the program; the client
// reads from a FIFO thread at 13, just below it, so that what is measured is
// the link and not the client's share of a busy machine.
#include <semaphore.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/PeriodicTask.h"
#include "framework/Qnx.h"
#include "framework/platform/Platform.h"
#include "framework/platform/PortBus.h"
#include "net/MatlabNet.h"
#include "tools/check/Cyclictest.h"

// The benchmark drives no board: I/O privilege only locks its memory.
namespace platform {
int BringUpPortBus() { return 0; }
}  // namespace platform

namespace {

constexpr double kRate = 800.0;  // Hz, as the sample loop
constexpr int kLoopPriority = 60;
constexpr int kStreamPriority = 14;
constexpr int kClientPriority = 13;
constexpr unsigned kWarmUpMs = 500;

// The four streamed doubles: the record's sequence number (from 1), the
// cycle counter at the Process call, and two fillers.
double num[4];

std::uint64_t NowNs() { return platform::ClockCycles() * 1000000000ull / platform::CyclesPerSec(); }

class Producer : public PeriodicTask {
public:
    void Task() override {
        for (;;) {
            TimerWait();
            if (!run.load()) continue;
            num[0] = static_cast<double>(++produced);
            num[1] = static_cast<double>(NowNs());
            num[2] = num[0] / 1000;
            num[3] = -num[0];
            stream->Process();
        }
    }
    MatlabNet* stream = nullptr;
    std::atomic<bool> run{false};
    long produced = 0;  // written by the body only; read after `run` is cleared
};

struct Client {
    int fd = -1;
    std::vector<double> latencyUs;  // reserved before the thread starts: the read loop allocates nothing
    long received = 0;
    long outOfOrder = 0;  // records whose sequence number is not the last one's + 1
    long first = 0;       // sequence number of the first record read
    sem_t done;
};

void* ClientThread(void* arg) {
    Client& c = *static_cast<Client*>(arg);
    unsigned char buffer[64 * 32];
    std::size_t have = 0;
    double last = 0;
    for (;;) {
        const ssize_t n = recv(c.fd, buffer + have, sizeof buffer - have, 0);
        const std::uint64_t readNs = NowNs();
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        for (; have - at >= 32; at += 32) {
            double record[4];
            std::memcpy(record, buffer + at, sizeof record);
            if (c.received == 0) c.first = static_cast<long>(record[0]);
            else if (record[0] != last + 1) ++c.outOfOrder;
            last = record[0];
            ++c.received;
            if (c.latencyUs.size() < c.latencyUs.capacity())
                c.latencyUs.push_back(static_cast<double>(readNs - static_cast<std::uint64_t>(record[1])) / 1000.0);
        }
        std::memmove(buffer, buffer + at, have - at);
        have -= at;
    }
    sem_post(&c.done);
    return nullptr;
}

using halvik::check::CyclictestInstalled;
using halvik::check::Latency;
using halvik::check::Percentile;


int ConnectLoopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        platform::delay(10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: net_stream_delivery [seconds >= 1]\n");
        return 2;
    }
    platform::ThreadCtl(platform::NTO_TCTL_IO, nullptr);  // locks memory

    auto* stream = new MatlabNet();
    for (int i = 0; i < 4; ++i) stream->AddSignal(i, &num[i]);
    if (stream->Init(kRate, kStreamPriority) != 1) return 1;  // the link said why

    auto* client = new Client();
    sem_init(&client->done, 0, 0);
    client->latencyUs.reserve(static_cast<std::size_t>(kRate * seconds * 1.1) + 1000);
    client->fd = ConnectLoopback(MatlabNet::kPort);
    if (client->fd == -1) {
        std::fprintf(stderr, "net_stream_delivery: cannot connect to port %d\n", MatlabNet::kPort);
        return 1;
    }
    while (!stream->connected) platform::delay(1);
    platform::ThreadId clientThread;
    if (InitThread(&clientThread, kClientPriority, ClientThread, client) != 1) {
        std::fprintf(stderr, "net_stream_delivery: cannot start the client thread\n");
        return 1;
    }

    auto* producer = new Producer();
    producer->stream = stream;
    double achieved = 0;
    producer->Init("net_stream_delivery", kRate, &achieved, kLoopPriority);
    // The ticks that passed while the task started come back to back; the
    // stream is measured from the steady cycle on.
    platform::delay(kWarmUpMs);
    const int overrunsBefore = producer->overrunCount.load();
    producer->run = true;
    platform::sleep(static_cast<unsigned>(seconds));
    producer->run = false;
    platform::delay(100);  // the last records on their way
    const long produced = producer->produced;
    const int overruns = producer->overrunCount.load() - overrunsBefore;
    shutdown(client->fd, SHUT_RDWR);
    while (sem_wait(&client->done) != 0) {
    }

    std::vector<double> latency = client->latencyUs;
    std::sort(latency.begin(), latency.end());
    Latency ours;
    if (!latency.empty()) {
        ours.p50 = Percentile(latency, 0.50);
        ours.p99 = Percentile(latency, 0.99);
        ours.max = latency.back();
    }
    std::printf("net_stream_delivery: MatlabNet on port %d, Process at %.3f Hz (priority %d), stream task %d, "
                "client %d, %d s\n",
                MatlabNet::kPort, achieved, kLoopPriority - 1, kStreamPriority, kClientPriority, seconds);
    std::printf("records produced   %ld   (loop overruns %d)\n", produced, overruns);
    std::printf("records received   %ld   (first %ld, out of sequence %ld)\n", client->received, client->first,
                client->outOfOrder);
    std::printf("records lost       %ld\n", produced - client->received);
    std::printf("\nlatency Process -> client read (us)   p50        p99        max\n");
    std::printf("  stream                          %9.1f  %9.1f  %9.1f   (%zu records)\n", ours.p50, ours.p99,
                ours.max, latency.size());
    std::fflush(stdout);

    if (!CyclictestInstalled()) {
        std::printf("  cyclictest                      (not installed: apt-get install rt-tests)\n");
        return 0;
    }
    const Latency ct = halvik::check::RunCyclictest(seconds, static_cast<int>(1e6 / kRate), kStreamPriority, 100000);
    if (!ct.valid) {
        std::printf("  cyclictest                      (did not run)\n");
        return 0;
    }
    std::printf("  cyclictest                      %9.1f  %9.1f  %9.1f   (-m -p %d -i %d -D %ds, %ld samples)\n",
                ct.p50, ct.p99, ct.max, kStreamPriority, static_cast<int>(1e6 / kRate), seconds, ct.samples);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  ratio                           %9.2f  %9.2f  %9.2f\n", ratio(ours.p50, ct.p50),
                ratio(ours.p99, ct.p99), ratio(ours.max, ct.max));
    return 0;
}
