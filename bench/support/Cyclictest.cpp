/*
 * Runs cyclictest as a child through a shell pipe and turns its quiet histogram output into a
 * Latency: data lines fill 1 us buckets, comment lines give the maximum and the overflow count,
 * and p50 and p99 come from walking the running counts. Percentile is a separate nearest-rank
 * helper over sorted samples.
 */
#include "bench/support/Cyclictest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace halvik::bench {

// Nearest rank: q 0.99 over 200 samples gives ceil(198) - 1, index 197.
double Percentile(const std::vector<double>& sorted, double q) {
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(at, sorted.size() - 1)];
}

bool CyclictestInstalled() { return std::system("command -v cyclictest >/dev/null 2>&1") == 0; }

Latency RunCyclictest(int seconds, int intervalUs, int priority, int rangeUs) {
    Latency result;
    char command[160];
    std::snprintf(command, sizeof command, "cyclictest -m -p %d -i %d -D %ds -q -h %d 2>/dev/null", priority,
                  intervalUs, seconds, rangeUs);
    std::FILE* pipe = ::popen(command, "r");
    if (pipe == nullptr) return result;
    std::vector<long> histogram(static_cast<std::size_t>(rangeUs), 0);
    long overflows = 0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        long bucket = 0, count = 0, value = 0;
        if (line[0] != '#') {
            // Buckets outside 0 to rangeUs - 1 are dropped.
            if (std::sscanf(line, "%ld %ld", &bucket, &count) == 2 && bucket >= 0 && bucket < rangeUs)
                histogram[static_cast<std::size_t>(bucket)] = count;
        } else if (std::sscanf(line, "# Max Latencies: %ld", &value) == 1) {
            result.max = static_cast<double>(value);
        } else if (std::sscanf(line, "# Histogram Overflows: %ld", &value) == 1) {
            overflows = value;
        }
    }
    if (::pclose(pipe) != 0) return result;
    // Overflows count in the total, so the quantiles are over every sample taken.
    long total = overflows;
    for (long c : histogram) total += c;
    if (total == 0) return result;
    auto quantile = [&](double q) {
        // With 1000 samples, q 0.99 gives rank 990 and the result is the first bucket whose
        // running count reaches 990; a rank only the overflows reach gives rangeUs.
        const long rank = static_cast<long>(std::ceil(q * static_cast<double>(total)));
        long seen = 0;
        for (std::size_t b = 0; b < histogram.size(); ++b) {
            seen += histogram[b];
            if (seen >= rank) return static_cast<double>(b);
        }
        return static_cast<double>(rangeUs);  // in the overflow
    };
    result.p50 = quantile(0.50);
    result.p99 = quantile(0.99);
    result.samples = total;
    result.valid = true;
    return result;
}

}  // namespace halvik::bench
