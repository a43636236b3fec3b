// The recorder's decoding of the stream's bytes into records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tests/tools/TestStreamServer.h"
#include "tools/scope/StreamDecoder.h"

namespace halvik::test {
namespace {

using scope::Record;

TEST(ScopeDecoder, DecodesLittleEndianDoubles) {
    struct Case {
        unsigned char bytes[8];
        double value;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 1.0},
        {{0, 0, 0, 0, 0, 0, 0x04, 0xC0}, -2.5},
        {{0, 0, 0, 0, 0, 0, 0x29, 0x40}, 12.5},
        {{1, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0x1.0000000000001p0},  // the first byte is the least significant
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scope::DecodeLittleEndianDouble(c.bytes), c.value);
    }
}

TEST(ScopeDecoder, FindsTheSameRecordsWhateverSizeTheReceivesCome) {
    const std::vector<Record> sent = {{1, 2, 3, 4}, {-1, -2, -3, -4}, {0.5, 1e300, -1e-300, 7}, {9, 8, 7, 6}};
    const std::vector<unsigned char> bytes = StreamBytes(sent);  // 128 bytes
    for (std::size_t chunk : {1u, 7u, 31u, 32u, 33u, 100u, 128u}) {
        SCOPED_TRACE(chunk);
        scope::StreamDecoder decoder;
        std::vector<Record> got;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            decoder.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at), got);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(decoder.Pending(), 0u);
    }
    // A record cut off by the end of the stream is held back, not decoded.
    scope::StreamDecoder decoder;
    std::vector<Record> got;
    decoder.Feed(bytes.data(), 40, got);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(decoder.Pending(), 8u);
}

}  // namespace
}  // namespace halvik::test
