/*
 * Turns received bytes into records. Feed copies bytes into a 32-byte buffer; each time it fills,
 * its four doubles are decoded with DecodeLittleEndianDouble and it is emptied, so a record may
 * span receives.
 */
#include "tools/scope/StreamDecoder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace halvik::scope {

double DecodeLittleEndianDouble(const unsigned char* p) {
    std::uint64_t bits = 0;
    // Starts at p[7] so that p[0] ends up in the lowest byte.
    for (int i = 7; i >= 0; --i) {
        bits = (bits << 8) | p[i];
    }
    return std::bit_cast<double>(bits);
}

void StreamDecoder::Feed(const unsigned char* bytes, std::size_t n, std::vector<Record>& out) {
    while (n > 0) {
        // Takes no more than completes the record: with have_ 20 and n 50 it takes 12, emits a
        // record, takes 32 and emits another, then keeps 6.
        const std::size_t take = std::min(n, kRecordBytes - have_);
        std::memcpy(partial_ + have_, bytes, take);
        have_ += take;
        bytes += take;
        n -= take;
        if (have_ == kRecordBytes) {
            Record r;
            for (int i = 0; i < kSignals; ++i) {
                r[i] = DecodeLittleEndianDouble(partial_ + 8 * i);
            }
            out.push_back(r);
            have_ = 0;
        }
    }
}

}  // namespace halvik::scope
