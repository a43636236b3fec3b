// cyclictest (Debian rt-tests) run beside a benchmark, for figures taken as a
// ratio to what the machine itself achieves in the same run.
#pragma once

#include <vector>

namespace halvik::bench {

struct Latency {
    double p50 = 0, p99 = 0, max = 0;  // us
    long samples = 0;
    bool valid = false;
};

// The q-quantile of ascending `sorted` (not empty).
double Percentile(const std::vector<double>& sorted, double q);

bool CyclictestInstalled();

// Runs cyclictest for `seconds` at `intervalUs` and FIFO `priority`, with a
// histogram of 1 us buckets up to `rangeUs` (beyond it only the maximum is
// known). Not valid when cyclictest failed or measured nothing.
Latency RunCyclictest(int seconds, int intervalUs, int priority, int rangeUs);

}  // namespace halvik::bench
