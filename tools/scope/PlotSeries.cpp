/*
 * Reduces a run to per-bucket signal extremes for the plot. Add folds each record into `all_`,
 * which feeds Range, and into the last bucket until it holds perBucket_ records. When all kBuckets
 * are full, neighbouring pairs merge and perBucket_ doubles.
 */
#include "tools/scope/PlotSeries.h"

#include <cmath>

namespace halvik::scope {

// A signal with no finite value in `from` leaves `into` unchanged; if `into` has none, `from`'s
// extremes are taken. Strict comparisons keep the earlier sample on ties.
void PlotSeries::Merge(Bucket& into, const Bucket& from) {
    for (int s = 0; s < kSignals; ++s) {
        if (!from.finite[s]) continue;
        if (!into.finite[s] || from.low[s].value < into.low[s].value) into.low[s] = from.low[s];
        if (!into.finite[s] || from.high[s].value > into.high[s].value) into.high[s] = from.high[s];
        into.finite[s] = true;
    }
}

void PlotSeries::Add(const Record& record) {
    Bucket one{};
    one.first = count_;
    for (int s = 0; s < kSignals; ++s) {
        one.finite[s] = std::isfinite(record[s]);
        one.low[s] = one.high[s] = {record[s], count_};
    }
    ++count_;
    if (count_ == 1) {
        all_ = one;
    } else {
        Merge(all_, one);
    }

    if (!buckets_.empty() && inLast_ < perBucket_) {
        Merge(buckets_.back(), one);
        ++inLast_;
        return;
    }
    // With 4096 one-record buckets, pairs merge into 2048 two-record buckets, then this record
    // starts bucket 2049.
    if (buckets_.size() == kBuckets) {
        // Full, and every bucket full: halve the resolution.
        for (std::size_t i = 0; i < kBuckets / 2; ++i) {
            Bucket merged = buckets_[2 * i];
            Merge(merged, buckets_[2 * i + 1]);
            buckets_[i] = merged;
        }
        buckets_.resize(kBuckets / 2);
        perBucket_ *= 2;
    }
    buckets_.push_back(one);
    inLast_ = 1;
}

bool PlotSeries::Range(int s, double& lo, double& hi) const {
    if (count_ == 0 || !all_.finite[s]) return false;
    lo = all_.low[s].value;
    hi = all_.high[s].value;
    return true;
}

}  // namespace halvik::scope
