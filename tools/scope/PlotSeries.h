// The run reduced for its plot: a fixed number of buckets, each holding the
// lowest and highest value of each signal over a run of consecutive records,
// so that memory stays the same however long the recording goes on and no
// spike is lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/scope/StreamDecoder.h"

namespace halvik::scope {

class PlotSeries {
public:
    // While the run has at most this many records, each bucket is one record.
    // Then neighbouring buckets are merged in pairs, so a bucket covers 1, 2,
    // 4, ... records and their count stays between half this and this.
    static constexpr std::size_t kBuckets = 4096;

    struct Extreme {
        double value;
        std::uint64_t at;  // sample number of the record that holds it
    };
    struct Bucket {
        std::uint64_t first;  // sample number of its first record
        // Per signal over the finite values only; `finite` false when the
        // bucket has none (then low and high mean nothing).
        std::array<Extreme, kSignals> low;
        std::array<Extreme, kSignals> high;
        std::array<bool, kSignals> finite;
    };

    PlotSeries() { buckets_.reserve(kBuckets); }

    void Add(const Record& record);

    std::uint64_t Count() const { return count_; }
    const std::vector<Bucket>& Buckets() const { return buckets_; }
    // The range of signal `s`'s finite values; false when it had none.
    bool Range(int s, double& lo, double& hi) const;

private:
    static void Merge(Bucket& into, const Bucket& from);

    std::vector<Bucket> buckets_;
    std::uint64_t perBucket_ = 1;  // records per bucket, the last one may hold fewer
    std::uint64_t count_ = 0;
    std::uint64_t inLast_ = 0;  // records in the last bucket
    Bucket all_{};              // the whole run, for the axes
};

}  // namespace halvik::scope
