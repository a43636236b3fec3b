// cyclictest (Debian rt-tests) run beside a measurement, for figures taken
// as a ratio to what the machine itself achieves in the same run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace halvik::check {

struct Latency {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // us
    long samples = 0;
    bool valid = false;
};

// The q-quantile of ascending `sorted` (not empty).
double Percentile(const std::vector<double>& sorted, double q);
// The percentiles and worst case of `us` (sorted here); not valid when empty.
Latency Summarize(std::vector<double> us);

bool CyclictestInstalled();

// One cyclictest run at `intervalUs` and FIFO `priority` for `seconds`, with
// a histogram of 1 us buckets up to `rangeUs` (beyond it only the maximum is
// known), on `cpu` (-1: where the kernel puts it). Start returns at once, so
// that a measurement runs beside it; Finish waits for its end.
class CyclictestRun {
public:
    CyclictestRun() = default;
    ~CyclictestRun();
    CyclictestRun(const CyclictestRun&) = delete;
    CyclictestRun& operator=(const CyclictestRun&) = delete;

    bool Start(int seconds, int intervalUs, int priority, int rangeUs, int cpu = -1);
    // Not valid when cyclictest failed or measured nothing; Error() then
    // holds its first line of complaint, if it gave one.
    Latency Finish();
    const std::string& Error() const { return error_; }

private:
    std::FILE* pipe_ = nullptr;
    int rangeUs_ = 0;
    std::string error_;
};

// Start and Finish in one, for a benchmark that runs it after itself.
Latency RunCyclictest(int seconds, int intervalUs, int priority, int rangeUs);

}  // namespace halvik::check
