// What the arrival times of the records tell: the records per second, and
// the gaps in the stream. The records carry no sequence number, so a record
// the controller dropped (its queue keeps only the newest few while the
// network lags) is seen only as ticks of the 800 Hz clock that brought no
// record.
#pragma once

#include <cstdint>

namespace halvik::scope {

class ArrivalWatch {
public:
    // A pause of at least this many ticks counts as a gap; less is the jitter
    // of scheduling and the network.
    static constexpr double kGapTicks = 1.5;
    // How long after a late record the watch waits to tell lost from late:
    // records that were only late arrive in that time and make up the count.
    static constexpr double kSettleSeconds = 0.1;
    // Records per second are counted over spans of this length.
    static constexpr double kRateSpan = 1.0;

    // `count` records were read together at `seconds` (a monotonic clock).
    void Arrived(double seconds, std::uint64_t count);

    std::uint64_t Records() const { return records_; }
    std::uint64_t Gaps() const { return gaps_; }
    std::uint64_t MissingTicks() const { return missing_; }
    // Over the last whole span; 0 before the first span has passed.
    double Rate() const { return rate_; }

private:
    std::uint64_t records_ = 0;
    std::uint64_t gaps_ = 0;
    std::uint64_t missing_ = 0;
    // The schedule: at anchorTime_, anchorRecords_ records had come; from
    // then on one more is due every tick.
    double anchorTime_ = 0.0;
    double anchorRecords_ = 0.0;
    bool suspect_ = false;  // a record came late; not yet told whether any were lost
    double suspectSince_ = 0.0;
    double leastLate_ = 0.0;  // the lowest lateness, in ticks, since then
    double spanStart_ = 0.0;
    std::uint64_t spanRecords_ = 0;
    double rate_ = 0.0;
};

}  // namespace halvik::scope
