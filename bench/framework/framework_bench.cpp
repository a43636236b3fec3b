// The framework's hand-over operations: FifoQ Put and Get of the stream's
// 32-byte record, Trigger alone and the Trigger -> TriggerWait round trip
// between threads, and InitThread (creation until the thread runs).
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <array>
#include <atomic>

#include "framework/AperiodicTask.h"
#include "framework/FifoQ.h"
#include "framework/Qnx.h"

namespace {

using Record = std::array<double, 4>;  // the stream's record: 32 bytes

// The loop's side of the stream: Put into a full queue of capacity 3 in
// OVERWRITE mode, as when the client falls behind.
void BM_FifoQPutFull(benchmark::State& state) {
    static FifoQ q(sizeof(Record), 3, FifoQ::OVERWRITE);
    Record r{1, 2, 3, 4};
    for (auto _ : state) {
        q.Put(&r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FifoQPutFull);

// One record through the queue: Put then Get.
void BM_FifoQPutGet(benchmark::State& state) {
    static FifoQ q(sizeof(Record), 3, FifoQ::OVERWRITE);
    Record in{1, 2, 3, 4};
    Record out{};
    for (auto _ : state) {
        q.Put(&in);
        q.Get(&out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FifoQPutGet);

// A body that answers every trigger by posting `answered`.
class Echo : public AperiodicTask {
public:
    Echo() { sem_init(&answered, 0, 0); }
    void Task() override {
        for (;;) {
            TriggerWait();
            sem_post(&answered);
        }
    }
    sem_t answered;
};

Echo* StartedEcho() {
    static Echo* echo = [] {
        auto* e = new Echo;
        e->Init("Echo", 14);
        return e;
    }();
    return echo;
}

// The cost to the loop: one Trigger, never waiting for the body.
void BM_Trigger(benchmark::State& state) {
    Echo* echo = StartedEcho();
    long sent = 0;
    for (auto _ : state) {
        echo->Trigger(0);
        ++sent;
    }
    // Past the timed loop: let the body catch up before the next run.
    for (long i = 0; i < sent; ++i) sem_wait(&echo->answered);
}
BENCHMARK(BM_Trigger);

// Trigger, the body's TriggerWait returns, and its answer back: two thread
// wake-ups per iteration.
void BM_TriggerRoundTrip(benchmark::State& state) {
    Echo* echo = StartedEcho();
    for (auto _ : state) {
        echo->Trigger(0);
        sem_wait(&echo->answered);
    }
}
BENCHMARK(BM_TriggerRoundTrip)->UseRealTime();

void* Announce(void* started) {
    sem_post(static_cast<sem_t*>(started));
    return nullptr;
}

// InitThread until the new FIFO thread runs (so that threads do not pile up).
void BM_InitThread(benchmark::State& state) {
    sem_t started;
    sem_init(&started, 0, 0);
    for (auto _ : state) {
        platform::ThreadId id;
        if (InitThread(&id, 14, Announce, &started) != 1) {
            state.SkipWithError("InitThread failed");
            break;
        }
        sem_wait(&started);
    }
}
BENCHMARK(BM_InitThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
