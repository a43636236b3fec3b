// The record queue: full-queue modes, empty reads, reset, index wrap, the
// non-removing read, allocation failure, and a producer/consumer pair.
#include "framework/FifoQ.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <climits>
#include <thread>
#include <vector>

#include "tests/support/TestHelpers.h"
#include "tests/support/ThreadsafeDeathTests.h"

namespace {

// The stream's record: four doubles, 32 bytes.
using Record = std::array<double, 4>;

Record R(double v) { return {v, v + 0.25, v + 0.5, v + 0.75}; }

constexpr int kNone = -1;  // "Get returned -1" in the expected sequences

// Drains the queue: the first element of each record, kNone once empty.
std::vector<double> Drain(FifoQ& q, int gets) {
    std::vector<double> got;
    for (int i = 0; i < gets; ++i) {
        Record r = R(99);
        got.push_back(q.Get(&r) == 1 ? r[0] : kNone);
    }
    return got;
}

TEST(FifoQ, FullQueueOverwritesOrRefusesByMode) {
    struct Case {
        FifoQ::Mode mode;
        std::vector<int> putResults;  // of putting r1..r4 into capacity 3
        std::vector<double> gets;
    };
    const Case cases[] = {
        // OVERWRITE: r4 takes r1's slot, the oldest left is r2.
        {FifoQ::OVERWRITE, {1, 1, 1, 1}, {2, 3, 4, kNone}},
        // NO_OVERWRITE: r4 is refused, r1..r3 stay.
        {FifoQ::NO_OVERWRITE, {1, 1, 1, -1}, {1, 2, 3, kNone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FifoQ q(sizeof(Record), 3, c.mode);
        std::vector<int> results;
        for (int i = 1; i <= 4; ++i) {
            Record r = R(i);
            results.push_back(q.Put(&r));
        }
        EXPECT_EQ(results, c.putResults);
        EXPECT_EQ(q.count, 3);
        EXPECT_EQ(Drain(q, 4), c.gets);
    }
}

TEST(FifoQ, GetOnEmptyQueueLeavesTheDestinationUntouched) {
    FifoQ q(sizeof(Record), 3, FifoQ::OVERWRITE);
    Record r = R(7);
    EXPECT_EQ(q.Get(&r), -1);
    EXPECT_EQ(r, R(7));
}

TEST(FifoQ, ResetEmptiesTheQueueThoughTheBytesStay) {
    FifoQ q(sizeof(Record), 3, FifoQ::OVERWRITE);
    for (int i = 1; i <= 2; ++i) {
        Record r = R(i);
        q.Put(&r);
    }
    q.Reset();
    EXPECT_EQ(Drain(q, 1), std::vector<double>{kNone});
    EXPECT_EQ(reinterpret_cast<Record*>(q.buffer)[0], R(1));  // old bytes still in slot 0
    Record r5 = R(5);
    q.Put(&r5);
    EXPECT_EQ(Drain(q, 2), (std::vector<double>{5, kNone}));
}

TEST(FifoQ, IndicesWrapAroundTheSlots) {
    // Ten alternating puts and gets through 3 slots: each index advances ten
    // times, 10 mod 3 = 1.
    FifoQ q(sizeof(Record), 3, FifoQ::NO_OVERWRITE);
    for (int i = 1; i <= 10; ++i) {
        Record in = R(i);
        ASSERT_EQ(q.Put(&in), 1);
        Record out{};
        ASSERT_EQ(q.Get(&out), 1);
        EXPECT_EQ(out, R(i));
    }
    EXPECT_EQ(q.readIndex, 1);
    EXPECT_EQ(q.writeIndex, 1);
    EXPECT_EQ(q.count, 0);
}

TEST(FifoQ, ReadCopiesTheRecordNPlacesAfterTheOldestWithoutRemovingIt) {
    // r1..r4 into capacity 3 (OVERWRITE) leaves r2 in slot 1, r3 in slot 2
    // and r4 in slot 0: places 0..2 wrap around the end of the slots.
    FifoQ q(sizeof(Record), 3, FifoQ::OVERWRITE);
    for (int i = 1; i <= 4; ++i) {
        Record r = R(i);
        q.Put(&r);
    }
    struct Case {
        int n;
        int result;
        double first;  // of the record copied out; 99 = untouched
        int peekIndex;
    };
    const Case cases[] = {
        {0, 1, 2, 1},
        {1, 1, 3, 2},
        {2, 1, 4, 0},
        {3, -1, 99, -1},  // only three records: there is no fourth to copy
        {-1, -1, 99, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Record r = R(99);
        EXPECT_EQ(q.Read(&r, c.n), c.result);
        EXPECT_EQ(r[0], c.first);
        if (c.peekIndex >= 0) {
            EXPECT_EQ(q.peekIndex, c.peekIndex);
        }
    }
    EXPECT_EQ(q.count, 3);
    EXPECT_EQ(Drain(q, 1), std::vector<double>{2});
}

[[noreturn]] void MakeQueue(int recordSize, int capacity, bool limitMemory) {
    halvik::test::StdoutToStderr();
    if (limitMemory) {
        // Room for the test program, not for a 1 GiB queue.
        rlimit limit{512L << 20, 512L << 20};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    FifoQ q(recordSize, capacity, FifoQ::OVERWRITE);
    std::_Exit(q.buffer != nullptr ? 0 : 2);
}

TEST(FifoQDeathTest, SlotsThatCannotBeAllocatedEndTheProgram) {
    struct Case {
        int recordSize;
        int capacity;
        bool limitMemory;
    };
    const Case cases[] = {
        {1 << 15, 1 << 15, true},  // 1 GiB: more than the process may have
        {32, 0, false},            // no slot to put a record in
        {0, 3, false},
        {1 << 16, 1 << 16, false},  // the size overflows an int
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        if (c.limitMemory && halvik::test::kSanitizerBuild) continue;
        EXPECT_EXIT(MakeQueue(c.recordSize, c.capacity, c.limitMemory), ::testing::ExitedWithCode(1),
                    "^FifoQ:FifoQ:new failed\n$");
    }
}

TEST(FifoQ, ProducerAndConsumerSeeEveryRecordWholeAndInOrder) {
    // A torn or reordered record shows up as a record whose four values do
    // not belong together, or a first value out of sequence.
    FifoQ q(sizeof(Record), 3, FifoQ::NO_OVERWRITE);
    constexpr int kRecords = 20000;
    std::thread producer([&] {
        for (int i = 1; i <= kRecords; ++i) {
            Record r = R(i);
            while (q.Put(&r) != 1) std::this_thread::yield();
        }
    });
    int expected = 1;
    bool whole = true;
    while (expected <= kRecords) {
        Record r{};
        if (q.Get(&r) != 1) {
            std::this_thread::yield();
            continue;
        }
        whole = whole && r == R(expected);
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(q.count, 0);
}

}  // namespace
