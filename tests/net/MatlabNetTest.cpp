// The signal stream over real loopback sockets on port 3100 (and a port of
// its own for a link with a longer stall limit), and the whole-record send.
#include "net/MatlabNet.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "net/SendWhole.h"

#include "tests/net/NetTestSupport.h"

namespace halvik::test {
namespace {

// Cycle k streams aCmd = k, genMomentum = -k/2, pos = k/1000, phi = k + 0.25:
// four values that are all exact in binary and name their cycle, so a
// decoded record shows both which cycle it came from and whether its 32
// bytes were taken from one record (elements from different cycles, or
// shifted by a few bytes, break the relations).
void SetCycle(long k) {
    streamSignals[0] = static_cast<double>(k);
    streamSignals[1] = -static_cast<double>(k) / 2;
    streamSignals[2] = static_cast<double>(k) / 1000;
    streamSignals[3] = static_cast<double>(k) + 0.25;
}

struct Received {
    double v[4];
};

long CycleOf(const Received& r) { return static_cast<long>(r.v[0]); }

::testing::AssertionResult IsWholeRecord(const Received& r) {
    const double k = r.v[0];
    if (k == static_cast<double>(static_cast<long>(k)) && r.v[1] == -k / 2 && r.v[2] == k / 1000 &&
        r.v[3] == k + 0.25) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not one record: " << r.v[0] << ", " << r.v[1] << ", " << r.v[2] << ", "
                                         << r.v[3];
}

class MatlabNetStream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(link.connected) << "an earlier test left a client connected"; }

    void TearDown() override { EndClients(link); }

    // The link notices that a client has gone only when a send fails, so
    // the cycles go on until it listens again, as the loop's would.
    void EndClients(MatlabNet& served) {
        for (auto& c : clients) c->Close();
        long k = 1000000;
        EXPECT_TRUE(WaitUntil([&] {
            SetCycle(k++);
            served.Process();
            return !served.connected;
        })) << "the link did not return to listening";
    }

    LoopbackClient& Connect(int receiveBuffer = 0) { return Connect(link, MatlabNet::kPort, receiveBuffer); }

    LoopbackClient& Connect(MatlabNet& served, int port, int receiveBuffer = 0) {
        clients.push_back(std::make_unique<LoopbackClient>(receiveBuffer));
        LoopbackClient& c = *clients.back();
        EXPECT_TRUE(c.Connect(port));
        EXPECT_TRUE(WaitUntil([&] { return served.connected.load(); })) << "the link did not accept";
        return c;
    }

    static std::vector<Received> Read(LoopbackClient& c, std::size_t n) {
        std::vector<Received> records(n);
        EXPECT_TRUE(c.ReadExactly(records.data(), n * sizeof(Received))) << "fewer than " << n << " records arrived";
        return records;
    }

    MatlabNet& link = StreamLink();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
};

TEST_F(MatlabNetStream, StreamsOneWholeRecordPerCycleInCycleOrder) {
    LoopbackClient& client = Connect();
    // Bursts of three cycles: the queue holds three records and each cycle
    // sends a trigger, so a burst arrives whole however late the task runs.
    long k = 1;
    for (int burst = 0; burst < 40; ++burst) {
        for (int i = 0; i < 3; ++i) {
            SetCycle(k++);
            link.Process();
        }
        const std::vector<Received> records = Read(client, 3);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(IsWholeRecord(records[i]));
            ASSERT_EQ(CycleOf(records[i]), k - 3 + i);
        }
    }
    EXPECT_EQ(client.Available(), 0) << "bytes beyond one record per cycle";
}

TEST_F(MatlabNetStream, RecordBytesAreTheLoopsDoublesLeastSignificantByteFirst) {
    LoopbackClient& client = Connect();
    streamSignals[0] = 1.0;    // 0x3FF0000000000000
    streamSignals[1] = -2.5;   // 0xC004000000000000
    streamSignals[2] = 12.5;   // 0x4029000000000000
    streamSignals[3] = 0x1.0000000000001p0;  // 0x3FF0000000000001: the low byte is the odd one
    link.Process();
    unsigned char bytes[32];
    ASSERT_TRUE(client.ReadExactly(bytes, sizeof bytes));
    const unsigned char expected[32] = {
        0, 0, 0, 0, 0, 0, 0xF0, 0x3F,  //
        0, 0, 0, 0, 0, 0, 0x04, 0xC0,  //
        0, 0, 0, 0, 0, 0, 0x29, 0x40,  //
        1, 0, 0, 0, 0, 0, 0xF0, 0x3F,
    };
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

TEST_F(MatlabNetStream, NothingIsQueuedWhileNoClientIsConnected) {
    const int held = link.queue->count;
    for (long k = 1; k <= 10; ++k) {
        SetCycle(k);
        link.Process();
    }
    EXPECT_EQ(link.queue->count, held) << "Process queued records with no client";

    LoopbackClient& client = Connect();
    SetCycle(500);
    link.Process();
    const std::vector<Received> first = Read(client, 1);
    EXPECT_EQ(CycleOf(first[0]), 500) << "a record from before the connection reached the client";
    EXPECT_EQ(client.Available(), 0);
}

// A client that goes leaves records in the queue when the link learns of it
// only from a failed send; they are put there directly here, as the loop
// would have before the end. The next client's stream starts with its own
// connection.
TEST_F(MatlabNetStream, NewClientGetsNoRecordQueuedBeforeItsConnection) {
    double stale[4] = {7.0, -3.5, 0.007, 7.25};
    while (link.queue->count < MatlabNet::kQueueRecords) link.queue->Put(stale);

    LoopbackClient& client = Connect();
    long k = 500;
    ASSERT_TRUE(WaitUntil([&] {
        SetCycle(k++);
        link.Process();
        return client.Available() >= static_cast<int>(sizeof(Received));
    }));
    const Received first = Read(client, 1)[0];
    EXPECT_TRUE(IsWholeRecord(first));
    EXPECT_GE(CycleOf(first), 500) << "a record from before the connection reached the client";
}

TEST_F(MatlabNetStream, ClientAfterADisconnectGetsAFreshStream) {
    LoopbackClient& first = Connect();
    for (long k = 1; k <= 3; ++k) {
        SetCycle(k);
        link.Process();
    }
    EXPECT_EQ(CycleOf(Read(first, 3)[2]), 3);
    // Two records the first client leaves unread, then it goes; the cycles
    // that follow until the link notices are lost with it.
    for (long k = 4; k <= 5; ++k) {
        SetCycle(k);
        link.Process();
    }
    first.Close();
    long k = 6;
    ASSERT_TRUE(WaitUntil([&] {
        SetCycle(k++);
        link.Process();
        return !link.connected;
    }));

    LoopbackClient& second = Connect();
    for (long c = 100; c <= 102; ++c) {
        SetCycle(c);
        link.Process();
    }
    const std::vector<Received> records = Read(second, 3);
    EXPECT_EQ(CycleOf(records[0]), 100);
    EXPECT_EQ(CycleOf(records[1]), 101);
    EXPECT_EQ(CycleOf(records[2]), 102);
    EXPECT_EQ(second.Available(), 0);
}

// A client that connects and never reads is dropped within seconds of its
// connection, whatever the size of its receive buffer or of the kernel's
// send buffer (which grows to megabytes: minutes of records), and the next
// client gets the live stream.
TEST_F(MatlabNetStream, ClientThatNeverReadsIsDroppedWithinSecondsAndTheNextOneServed) {
    struct Case {
        const char* what;
        int receiveBuffer;  // 0: the kernel's default
    };
    const Case cases[] = {
        {"a receive buffer of 4 KiB", 4096},
        {"the kernel's default receive buffer", 0},
    };
    std::atomic<long> lastCycle{0};
    StandInLoop loop(
        [&] {
            const long k = lastCycle.load() + 1;
            SetCycle(k);
            link.Process();
            lastCycle = k;
        },
        1250us);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        const auto connectedAt = std::chrono::steady_clock::now();
        Connect(c.receiveBuffer);
        ASSERT_TRUE(out.WaitFor("MatlabNet: the client took no data for 3 s; its connection is closed.\n", 60s))
            << "the client was never dropped";
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt).count();
        EXPECT_LT(seconds, 10.0) << "dropped " << seconds << " s after its connection";
        ASSERT_TRUE(WaitUntil([&] { return !link.connected; }));

        LoopbackClient next;
        ASSERT_TRUE(next.Connect(MatlabNet::kPort));
        Received r{};
        ASSERT_TRUE(next.ReadExactly(&r, sizeof r)) << "the next client got no record";
        const long from = CycleOf(r);
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(next.ReadExactly(&r, sizeof r));
            ASSERT_TRUE(IsWholeRecord(r));
        }
        EXPECT_GT(CycleOf(r), from);
        next.Close();
        ASSERT_TRUE(WaitUntil([&] { return !link.connected; }));
    }
}

TEST_F(MatlabNetStream, StalledClientNeitherHoldsTheLoopNorLosesTheNewestThreeRecords) {
    // A link of its own, whose client is held still for longer than a loaded
    // machine may take here; the drop after the time-out is the test above.
    MatlabNet& held = OwnStreamLink(60000);
    ASSERT_GT(held.ListeningPort(), 0);
    LoopbackClient& client = Connect(held, held.ListeningPort());
    std::atomic<long> lastCycle{0};
    StandInLoop loop(
        [&] {
            const long k = lastCycle.load() + 1;
            SetCycle(k);
            held.Process();
            lastCycle = k;
        },
        100us);

    // The connection is full once the client holds far fewer records than
    // the loop has made: about a second of records held unsent aside, the
    // rest were lost while the task waited (the kernel still lets a trickle
    // through now and then).
    const bool stalled = WaitUntil([&] { return loop.Cycles() - client.Available() / 32 > 5000; }, 60s);
    int unsent = -1;
    ioctl(held.clientSocket, SIOCOUTQNSD, &unsent);
    EXPECT_LE(unsent, MatlabNet::kUnsentBytes) << "more than the bound held unsent for the client";
    // The loop must keep cycling through the stall: Process never waits for
    // the client. Were it held, the cycle count would freeze here.
    const long atStall = loop.Cycles();
    const bool loopRanOn = WaitUntil([&] { return loop.Cycles() > atStall + 2000; }, 60s);
    if (!loopRanOn) {
        // Let a held loop go, so the test ends what it started.
        std::vector<unsigned char> drain(1 << 16);
        WaitUntil([&] {
            recv(client.fd(), drain.data(), drain.size(), MSG_DONTWAIT);
            return loop.Cycles() > atStall + 2000;
        });
    }
    loop.Stop();
    ASSERT_TRUE(stalled) << "the connection never filled";
    ASSERT_TRUE(loopRanOn) << "Process waited for the stalled client";
    const long last = lastCycle.load();

    // Reading again: what the connection held, ending with the record whose
    // send waited, then the three newest records of the stall.
    std::vector<Received> received;
    while (received.empty() || CycleOf(received.back()) != last) {
        Received r;
        ASSERT_TRUE(client.ReadExactly(&r, sizeof r)) << "the newest record of the stall never arrived";
        ASSERT_TRUE(IsWholeRecord(r)) << "record " << received.size();
        if (!received.empty()) {
            ASSERT_LT(CycleOf(received.back()), CycleOf(r)) << "record " << received.size();
        }
        received.push_back(r);
    }
    const std::size_t n = received.size();
    ASSERT_GE(n, 4u);
    EXPECT_EQ(CycleOf(received[n - 3]), last - 2);
    EXPECT_EQ(CycleOf(received[n - 2]), last - 1);
    EXPECT_LT(static_cast<long>(n), last / 2) << "the stall lost too few records to have held the send";

    // Then the live stream again.
    for (long k = last + 1; k <= last + 3; ++k) {
        SetCycle(k);
        held.Process();
    }
    const std::vector<Received> live = Read(client, 3);
    EXPECT_EQ(CycleOf(live[0]), last + 1);
    EXPECT_EQ(CycleOf(live[2]), last + 3);
    EndClients(held);
}

// A send that takes only part of what it is given (the kernel had room for a
// few bytes, or a signal cut it short) is followed by the rest of the same
// record: a record started again, or a remainder dropped, would shift every
// later record against the 32-byte grid.
TEST(SendWhole, SendsThatTakeOnlyPartOfARecordStillDeliverWholeRecords) {
    // Each call takes 1 to 13 bytes, a different count each time, so that
    // records are cut at every offset.
    static std::atomic<int> calls{0};
    const SendCall partial = [](int fd, const void* bytes, std::size_t n, int flags) -> ssize_t {
        const std::size_t most = static_cast<std::size_t>(1 + calls.fetch_add(1) % 13);
        return send(fd, bytes, std::min(n, most), flags);
    };
    int connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
    // Bytes that never come end a receive after 10 s with what did.
    const timeval patience{10, 0};
    ASSERT_EQ(setsockopt(connection[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    long k = 1;
    for (int burst = 0; burst < 20; ++burst) {
        for (int i = 0; i < 3; ++i) {
            SetCycle(k++);
            ASSERT_EQ(SendWhole(connection[0], streamSignals, sizeof streamSignals, 10000, partial), SendOutcome::kSent);
        }
        Received records[3];
        ASSERT_EQ(recv(connection[1], records, sizeof records, MSG_WAITALL), static_cast<ssize_t>(sizeof records));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(IsWholeRecord(records[i])) << "burst " << burst << ", record " << i;
            ASSERT_EQ(CycleOf(records[i]), k - 3 + i);
        }
    }
    EXPECT_GT(calls.load(), 20 * 3 * 4) << "the sends were not cut short";
    close(connection[0]);
    close(connection[1]);
}

// A send interrupted or refused for lack of room is tried again; one that
// fails otherwise ends the record (the client has gone); a connection that
// never has room ends it once the limit is up.
TEST(SendWhole, RetriesInterruptedSendsAndEndsAtAFailureOrTheLimit) {
    struct Case {
        const char* what;
        SendCall call;
        SendOutcome outcome;
    };
    static int failures;
    const Case cases[] = {
        {"interrupted twice, then sent",
         [](int fd, const void* bytes, std::size_t n, int flags) -> ssize_t {
             if (failures++ < 2) {
                 errno = EINTR;
                 return -1;
             }
             return send(fd, bytes, n, flags);
         },
         SendOutcome::kSent},
        {"no room twice, then sent",
         [](int fd, const void* bytes, std::size_t n, int flags) -> ssize_t {
             if (failures++ < 2) {
                 errno = EAGAIN;
                 return -1;
             }
             return send(fd, bytes, n, flags);
         },
         SendOutcome::kSent},
        {"the client has gone",
         [](int, const void*, std::size_t, int) -> ssize_t {
             errno = EPIPE;
             return -1;
         },
         SendOutcome::kFailed},
        {"never room",
         [](int, const void*, std::size_t, int) -> ssize_t {
             errno = EAGAIN;
             return -1;
         },
         SendOutcome::kStalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failures = 0;
        int connection[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
        SetCycle(7);
        EXPECT_EQ(SendWhole(connection[0], streamSignals, sizeof streamSignals, 50, c.call), c.outcome);
        if (c.outcome == SendOutcome::kSent) {
            Received r{};
            ASSERT_EQ(recv(connection[1], &r, sizeof r, MSG_DONTWAIT), static_cast<ssize_t>(sizeof r));
            EXPECT_TRUE(IsWholeRecord(r));
            EXPECT_EQ(CycleOf(r), 7);
        }
        close(connection[0]);
        close(connection[1]);
    }
}

// A client that reads nothing: the connection fills, and the record that
// finds no room is given up once the limit is up, not waited for.
TEST(SendWhole, FullConnectionIsGivenUpAtTheLimit) {
    int connection[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
    SendOutcome outcome = SendOutcome::kSent;
    for (int i = 0; i < 1000000 && outcome == SendOutcome::kSent; ++i) {
        outcome = SendWhole(connection[0], streamSignals, sizeof streamSignals, 20);
    }
    EXPECT_EQ(outcome, SendOutcome::kStalled);
    close(connection[0]);
    close(connection[1]);
}

}  // namespace
}  // namespace halvik::test
