/*
 * Keeps a bounded ring per viewer and one history ring, all guarded by one mutex. Publish pushes
 * each record into the history and every joined viewer, and a full ring overwrites its oldest
 * record. Join copies the history into a new viewer. Take waits on the condition variable, then
 * moves records out of a viewer's ring. RecordsEvent and StatusEvent format what Take returns as
 * Server-Sent Events.
 */
#include "tools/scope/ViewerFeed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "tools/scope/CsvWriter.h"

namespace halvik::scope {

void ViewerFeed::Viewer::Push(std::uint64_t sample, const Record& record) {
    // headSample_ is the sample number of ring_[head_]; an empty ring takes it from the record
    // pushed.
    if (size_ == 0) headSample_ = sample;
    // When full, head_ moves past the oldest record and its sample number rises by one, freeing
    // the slot written below.
    if (size_ == ring_.size()) {
        head_ = (head_ + 1) % ring_.size();  // the oldest goes first
        --size_;
        ++headSample_;
        ++dropped_;
    }
    // Writes to the slot after the newest, wrapping: head_ 5, size_ 3 and capacity 8 give slot 0.
    ring_[(head_ + size_) % ring_.size()] = record;
    ++size_;
}

ViewerFeed::ViewerFeed(std::size_t queueRecords, std::size_t maxViewers)
    : history_(queueRecords), queueRecords_(queueRecords), maxViewers_(maxViewers) {}

void ViewerFeed::Publish(std::uint64_t first, const std::vector<Record>& records) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < records.size(); ++i) {
            history_.Push(first + i, records[i]);
            for (const auto& v : viewers_) v->Push(first + i, records[i]);
        }
    }
    // Notifies after the lock is released, so a woken Take does not block on it at once.
    arrived_.notify_all();
}

void ViewerFeed::SetStatus(const LinkStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}

void ViewerFeed::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

std::shared_ptr<ViewerFeed::Viewer> ViewerFeed::Join() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (viewers_.size() >= maxViewers_) return nullptr;
    auto viewer = std::make_shared<Viewer>(queueRecords_);
    *viewer = history_;
    viewer->dropped_ = 0;
    viewers_.push_back(viewer);
    return viewer;
}

void ViewerFeed::Leave(const std::shared_ptr<Viewer>& viewer) {
    std::lock_guard<std::mutex> lock(mutex_);
    viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), viewer), viewers_.end());
}

bool ViewerFeed::Take(Viewer& viewer, int waitMs, std::size_t most, RecordRun& run, LinkStatus& status) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns early on records or close. After the timeout it goes on with whatever the queue
    // holds, possibly nothing, so the caller still gets the status.
    arrived_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return closed_ || viewer.size_ > 0; });
    run.records.clear();
    // first is set even when no record is taken.
    run.first = viewer.headSample_;
    const std::size_t n = std::min(most, viewer.size_);
    for (std::size_t i = 0; i < n; ++i) run.records.push_back(viewer.ring_[(viewer.head_ + i) % viewer.ring_.size()]);
    viewer.head_ = (viewer.head_ + n) % viewer.ring_.size();
    viewer.size_ -= n;
    viewer.headSample_ += n;
    run.dropped = viewer.dropped_;
    status = status_;
    // Records taken in the call that sees the close are still handed out, along with false.
    return !closed_;
}

std::string RecordsEvent(const RecordRun& run) {
    std::string e = "event: records\ndata: {\"first\":" + std::to_string(run.first) + ",\"rows\":[";
    for (std::size_t i = 0; i < run.records.size(); ++i) {
        e += i == 0 ? "[" : ",[";
        for (int s = 0; s < kSignals; ++s) {
            if (s > 0) e += ',';
            const double v = run.records[i][s];
            // JSON has no NaN or infinity, so such values are written as null.
            e += std::isfinite(v) ? FormatDouble(v) : "null";
        }
        e += ']';
    }
    e += "]}\n\n";
    return e;
}

std::string StatusEvent(const LinkStatus& status, std::uint64_t dropped) {
    char text[256];
    // A text longer than 256 bytes is cut short by snprintf.
    std::snprintf(text, sizeof text,
                  "event: status\ndata: {\"state\":\"%s\",\"records\":%llu,\"rate\":%.1f,\"gaps\":%llu,"
                  "\"missingTicks\":%llu,\"dropped\":%llu}\n\n",
                  status.state.c_str(), static_cast<unsigned long long>(status.records), status.rate,
                  static_cast<unsigned long long>(status.gaps), static_cast<unsigned long long>(status.missingTicks),
                  static_cast<unsigned long long>(dropped));
    return text;
}

}  // namespace halvik::scope
