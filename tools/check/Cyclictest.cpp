/*
 * Gets latency percentiles two ways: from raw microsecond samples through Summarize, and from
 * cyclictest's histogram output. A CyclictestRun starts cyclictest through popen and returns at
 * once, so a measurement can run alongside it. Finish then reads the piped output, waits for the
 * child to exit and builds a Latency from the bucket counts. The run must be started before Finish
 * has anything to read. The destructor closes a pipe that was never finished.
 */
#include "tools/check/Cyclictest.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace halvik::check {

double Percentile(const std::vector<double>& sorted, double q) {
    // Nearest rank, index ceil(q * n) - 1, clamped to the last element.
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(at, sorted.size() - 1)];
}

// Takes the samples by value, so sorting them leaves the caller's vector untouched.
Latency Summarize(std::vector<double> us) {
    Latency result;
    if (us.empty()) return result;
    std::sort(us.begin(), us.end());
    result.p50 = Percentile(us, 0.50);
    result.p99 = Percentile(us, 0.99);
    result.p999 = Percentile(us, 0.999);
    result.max = us.back();
    result.samples = static_cast<long>(us.size());
    result.valid = true;
    return result;
}

// Asks the shell whether cyclictest is on the PATH.
bool CyclictestInstalled() { return std::system("command -v cyclictest >/dev/null 2>&1") == 0; }

CyclictestRun::~CyclictestRun() {
    if (pipe_ != nullptr) ::pclose(pipe_);
}

bool CyclictestRun::Start(int seconds, int intervalUs, int priority, int rangeUs, int cpu) {
    char affinity[32] = "";
    // Without a CPU, no -a option is passed and cyclictest runs where the kernel places it.
    if (cpu >= 0) std::snprintf(affinity, sizeof affinity, " -a %d", cpu);
    char command[200];
    // -m locks memory, -p and -i set priority and interval, -D the duration, -q prints only the
    // summary, and -h the histogram range. Stderr is merged into the pipe so Finish can read
    // cyclictest's complaints.
    std::snprintf(command, sizeof command, "cyclictest -m -p %d -i %d -D %ds -q -h %d%s 2>&1", priority, intervalUs,
                  seconds, rangeUs, affinity);
    rangeUs_ = rangeUs;
    error_.clear();
    pipe_ = ::popen(command, "r");
    return pipe_ != nullptr;
}

Latency CyclictestRun::Finish() {
    Latency result;
    if (pipe_ == nullptr) return result;
    std::vector<long> histogram(static_cast<std::size_t>(rangeUs_), 0);
    long overflows = 0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe_) != nullptr) {
        long bucket = 0, count = 0, value = 0;
        if (line[0] != '#') {
            // A histogram line is "bucket count", with the bucket in microseconds. Buckets outside
            // the range are dropped.
            if (std::sscanf(line, "%ld %ld", &bucket, &count) == 2) {
                if (bucket >= 0 && bucket < rangeUs_) histogram[static_cast<std::size_t>(bucket)] = count;
            } else if (error_.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) {
                error_ = line;
                if (!error_.empty() && error_.back() == '\n') error_.pop_back();
            }
        } else if (std::sscanf(line, "# Max Latencies: %ld", &value) == 1) {
            result.max = static_cast<double>(value);
        } else if (std::sscanf(line, "# Histogram Overflows: %ld", &value) == 1) {
            overflows = value;
        }
    }
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    // A failed exit leaves the result invalid, even if a maximum was already parsed.
    if (status != 0) return result;
    long total = overflows;
    for (long c : histogram) total += c;
    if (total == 0) return result;
    // Walks the cumulative bucket counts to the first bucket holding rank ceil(q * total). With
    // total 1000 and q 0.999, rank is 999. If that rank falls among the overflows, the range
    // itself is returned.
    auto quantile = [&](double q) {
        const long rank = static_cast<long>(std::ceil(q * static_cast<double>(total)));
        long seen = 0;
        for (std::size_t b = 0; b < histogram.size(); ++b) {
            seen += histogram[b];
            if (seen >= rank) return static_cast<double>(b);
        }
        return static_cast<double>(rangeUs_);  // in the overflow
    };
    result.p50 = quantile(0.50);
    result.p99 = quantile(0.99);
    result.p999 = quantile(0.999);
    result.samples = total;
    result.valid = true;
    return result;
}

Latency RunCyclictest(int seconds, int intervalUs, int priority, int rangeUs) {
    CyclictestRun run;
    if (!run.Start(seconds, intervalUs, priority, rangeUs)) return Latency{};
    return run.Finish();
}

}  // namespace halvik::check
