#include "tools/scope/ArrivalWatch.h"

#include <algorithm>
#include <cmath>

#include "tools/scope/StreamDecoder.h"

namespace halvik::scope {

void ArrivalWatch::Arrived(double seconds, std::uint64_t count) {
    if (count == 0) return;
    const bool first = records_ == 0;
    records_ += count;
    if (first) {
        anchorTime_ = spanStart_ = seconds;
        anchorRecords_ = static_cast<double>(records_);
        spanRecords_ = records_;
        return;
    }
    if (seconds - spanStart_ >= kRateSpan) {
        rate_ = static_cast<double>(records_ - spanRecords_) / (seconds - spanStart_);
        spanStart_ = seconds;
        spanRecords_ = records_;
    }

    // Ticks due since the anchor less the records that came: above zero the
    // stream is behind its schedule, below zero the anchor was late itself.
    const double late = (seconds - anchorTime_) * kStreamRate - (static_cast<double>(records_) - anchorRecords_);
    if (late < 0.0) {
        anchorTime_ = seconds;
        anchorRecords_ = static_cast<double>(records_);
        suspect_ = false;
        return;
    }
    if (!suspect_) {
        if (late >= kGapTicks) {
            suspect_ = true;
            suspectSince_ = seconds;
            leastLate_ = late;
        }
        return;
    }
    if (late >= leastLate_ + kGapTicks) {
        // Later still: the stream paused on after the first late record.
        // Only records that come once it flows again can tell what was lost.
        suspectSince_ = seconds;
        leastLate_ = late;
        return;
    }
    leastLate_ = std::min(leastLate_, late);
    if (seconds - suspectSince_ < kSettleSeconds) return;
    // Records that were only late have come by now; what is still missing
    // at the best moment since was lost.
    suspect_ = false;
    if (leastLate_ >= kGapTicks) {
        const double lost = std::floor(leastLate_);
        ++gaps_;
        missing_ += static_cast<std::uint64_t>(lost);
        anchorRecords_ -= lost;  // the lost ticks are accounted for
    }
}

}  // namespace halvik::scope
