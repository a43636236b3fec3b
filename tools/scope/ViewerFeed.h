// The records and the link's state handed from the recorder to the browsers
// that watch the live page. Each viewer has a queue of its own, bounded: when
// a viewer falls behind (a slow browser, one that has gone), its oldest
// records are dropped, so that no viewer ever holds up the recorder or
// another viewer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/scope/StreamDecoder.h"

namespace halvik::scope {

// What the page shows of the link besides the records.
struct LinkStatus {
    std::string state = "waiting";  // "waiting" for the controller, "receiving", "ended"
    std::uint64_t records = 0;
    double rate = 0.0;  // records per second
    std::uint64_t gaps = 0;
    std::uint64_t missingTicks = 0;
};

// A run of records with consecutive sample numbers, as a viewer takes it.
struct RecordRun {
    std::uint64_t first = 0;  // sample number of records[0]
    std::vector<Record> records;
    std::uint64_t dropped = 0;  // records dropped from this viewer's queue so far
};

class ViewerFeed {
public:
    // A viewer's queue and the history a new viewer starts with: 30 s, the
    // page's longest window.
    static constexpr std::size_t kQueueRecords = 30 * 800;

    explicit ViewerFeed(std::size_t queueRecords = kQueueRecords, std::size_t maxViewers = 8);

    class Viewer;

    // The recorder's side; never waits for a viewer. `first` is the sample
    // number of records[0]; runs follow each other without a hole.
    void Publish(std::uint64_t first, const std::vector<Record>& records);
    void SetStatus(const LinkStatus& status);
    // Wakes every viewer for the last time: Take returns false from then on.
    void Close();

    // A new viewer, whose queue starts with the history; nullptr when
    // maxViewers are watching already.
    std::shared_ptr<Viewer> Join();
    void Leave(const std::shared_ptr<Viewer>& viewer);

    class Viewer {
    public:
        explicit Viewer(std::size_t capacity) : ring_(capacity) {}

    private:
        friend class ViewerFeed;
        void Push(std::uint64_t sample, const Record& record);

        std::vector<Record> ring_;
        std::size_t head_ = 0;  // index of the oldest record in ring_
        std::size_t size_ = 0;
        std::uint64_t headSample_ = 0;
        std::uint64_t dropped_ = 0;
    };

    // Waits up to `waitMs` for records for `viewer`, then moves what its
    // queue holds (at most `most` records) into `run` and the latest status
    // into `status`. False once the feed is closed.
    bool Take(Viewer& viewer, int waitMs, std::size_t most, RecordRun& run, LinkStatus& status);

private:
    mutable std::mutex mutex_;  // held only to copy records in or out, never across a network call
    std::condition_variable arrived_;
    std::vector<std::shared_ptr<Viewer>> viewers_;
    Viewer history_;
    LinkStatus status_;
    std::size_t queueRecords_;
    std::size_t maxViewers_;
    bool closed_ = false;
};

// The events a viewer's page reads: "records" with {"first":N,"rows":[[...]]}
// (a value that is no number is null), "status" with the LinkStatus and the
// records dropped for this viewer. Each ends with a blank line.
std::string RecordsEvent(const RecordRun& run);
std::string StatusEvent(const LinkStatus& status, std::uint64_t dropped);

}  // namespace halvik::scope
