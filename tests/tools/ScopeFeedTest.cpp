// The live page's feed: each viewer's queue of records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tools/scope/StreamDecoder.h"
#include "tools/scope/ViewerFeed.h"

namespace halvik::test {
namespace {

using scope::Record;

TEST(ScopeFeed, EachViewerGetsEveryRecordUntilItFallsBehindThenLosesItsOldest) {
    scope::ViewerFeed feed(100, 2);  // queues of 100 records, two viewers at most
    auto publish = [&](int from, int to) {
        std::vector<Record> run;
        for (int k = from; k < to; ++k) run.push_back({static_cast<double>(k), 0, 0, 0});
        feed.Publish(static_cast<std::uint64_t>(from), run);
    };
    std::uint64_t dropped = 0;  // as the last take told
    auto take = [&](scope::ViewerFeed::Viewer& v, std::size_t most) {
        scope::RecordRun run;
        scope::LinkStatus status;
        EXPECT_TRUE(feed.Take(v, 0, most, run, status));
        for (std::size_t i = 0; i < run.records.size(); ++i) EXPECT_EQ(run.records[i][0], run.first + i);
        dropped = run.dropped;
        return std::make_pair(run.first, run.records.size());
    };
    publish(0, 50);
    auto slow = feed.Join();  // starts with the 50 records so far
    auto quick = feed.Join();
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(feed.Join(), nullptr);  // the third is refused
    EXPECT_EQ(take(*quick, 1000), std::make_pair(std::uint64_t{0}, std::size_t{50}));
    publish(50, 150);
    // The quick viewer's queue had room for all 100 and it takes them in
    // parts; the slow one, which took nothing, held 150 and kept the newest 100.
    EXPECT_EQ(take(*quick, 30), std::make_pair(std::uint64_t{50}, std::size_t{30}));
    EXPECT_EQ(take(*quick, 1000), std::make_pair(std::uint64_t{80}, std::size_t{70}));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(take(*slow, 1000), std::make_pair(std::uint64_t{50}, std::size_t{100}));
    EXPECT_EQ(dropped, 50u);
    feed.Leave(slow);
    auto late = feed.Join();  // room again; the history is the newest 100
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(take(*late, 1000), std::make_pair(std::uint64_t{50}, std::size_t{100}));
    feed.Close();
    scope::RecordRun run;
    scope::LinkStatus status;
    EXPECT_FALSE(feed.Take(*late, 1000, 10, run, status));
}

}  // namespace
}  // namespace halvik::test
