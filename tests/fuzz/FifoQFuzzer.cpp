// FifoQ against a reference model: a std::deque of records with the same
// capacity and mode. Every operation's result, every record copied out and the
// queue's index invariants are compared after each step; a Get or Read that
// finds nothing must leave its destination as it was. Records and destinations
// are heap blocks of exactly recordSize bytes, so a copy of one byte too many
// is an AddressSanitizer report.
//
// Input: byte 0 record size (1 + b % 8), byte 1 capacity (1 + b % 8), byte 2
// mode (bit 0: 0 OVERWRITE, 1 NO_OVERWRITE), then operations until the input
// ends, each an op byte (op % 4):
//   0 Put    the next recordSize bytes are the record (zeros where the input
//            ends early)
//   1 Get
//   2 Reset
//   3 Read   the next byte, as a signed 8-bit n, is the place after the oldest
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "framework/FifoQ.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

using Record = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what, int step) {
    std::fprintf(stderr, "FifoQ differs from the model at step %d: %s\n", step, what);
    std::abort();
}

// The pattern a destination holds before a Get or Read; it must survive a
// refused one.
constexpr std::uint8_t kUntouched = 0xA5;

void CheckInvariants(const FifoQ& q, std::size_t modelCount, int step) {
    if (q.count < 0 || q.count > q.capacity) Fail("count outside 0..capacity", step);
    if (static_cast<std::size_t>(q.count) != modelCount) Fail("count", step);
    if (q.readIndex < 0 || q.readIndex >= q.capacity) Fail("readIndex outside the slots", step);
    if (q.writeIndex < 0 || q.writeIndex >= q.capacity) Fail("writeIndex outside the slots", step);
    if (q.writeIndex != (q.readIndex + q.count) % q.capacity) Fail("writeIndex != (readIndex + count) % capacity", step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvik::fuzz::FuzzInput in(data, size);
    const int recordSize = 1 + in.Byte() % 8;
    const int capacity = 1 + in.Byte() % 8;
    const FifoQ::Mode mode = (in.Byte() & 1) != 0 ? FifoQ::NO_OVERWRITE : FifoQ::OVERWRITE;

    FifoQ q(recordSize, capacity, mode);
    std::deque<Record> model;
    const auto bytes = static_cast<std::size_t>(recordSize);

    for (int step = 0; !in.Empty(); ++step) {
        const std::uint8_t op = in.Byte();
        switch (op % 4) {
        case 0: {
            auto record = std::make_unique<std::uint8_t[]>(bytes);
            for (std::size_t i = 0; i < bytes; ++i) record[i] = in.Byte();
            int expected = 1;
            if (model.size() == static_cast<std::size_t>(capacity)) {
                if (mode == FifoQ::NO_OVERWRITE)
                    expected = -1;
                else
                    model.pop_front();
            }
            if (expected == 1) model.emplace_back(record.get(), record.get() + bytes);
            if (q.Put(record.get()) != expected) Fail("Put result", step);
            break;
        }
        case 1: {
            auto out = std::make_unique<std::uint8_t[]>(bytes);
            std::memset(out.get(), kUntouched, bytes);
            const int result = q.Get(out.get());
            if (model.empty()) {
                if (result != -1) Fail("Get on an empty queue did not return -1", step);
                for (std::size_t i = 0; i < bytes; ++i)
                    if (out[i] != kUntouched) Fail("Get on an empty queue wrote its destination", step);
            } else {
                if (result != 1) Fail("Get on a non-empty queue did not return 1", step);
                if (std::memcmp(out.get(), model.front().data(), bytes) != 0) Fail("Get gave the wrong record", step);
                model.pop_front();
            }
            break;
        }
        case 2:
            q.Reset();
            model.clear();
            break;
        case 3: {
            const int n = static_cast<std::int8_t>(in.Byte());
            auto out = std::make_unique<std::uint8_t[]>(bytes);
            std::memset(out.get(), kUntouched, bytes);
            const int result = q.Read(out.get(), n);
            if (n >= 0 && static_cast<std::size_t>(n) < model.size()) {
                if (result != 1) Fail("Read of a held place did not return 1", step);
                if (std::memcmp(out.get(), model[static_cast<std::size_t>(n)].data(), bytes) != 0)
                    Fail("Read gave the wrong record", step);
                if (q.peekIndex != (q.readIndex + n) % capacity) Fail("peekIndex", step);
            } else {
                if (result != -1) Fail("Read of a place not held did not return -1", step);
                for (std::size_t i = 0; i < bytes; ++i)
                    if (out[i] != kUntouched) Fail("a refused Read wrote its destination", step);
            }
            break;
        }
        }
        CheckInvariants(q, model.size(), step);
    }
    return 0;
}
