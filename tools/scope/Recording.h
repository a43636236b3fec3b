// halvik-scope's record loop: from a connected stream to the CSV (row by
// row as it comes), the terminal's live line and the live page's feed, until
// the stream ends, --seconds is up or a stop is asked for; then the count of
// records and the plot.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

#include "tools/scope/ArrivalWatch.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/Options.h"
#include "tools/scope/PlotSeries.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/ViewerFeed.h"

namespace halvik::scope {

inline constexpr int kPollMs = 100;  // how soon Ctrl-C and --seconds are noticed

// One recording of a connected stream. The run goes to disk as it comes: the
// CSV row by row, flushed once a second; the plot keeps a fixed-size
// summary. Nothing grows with the run. The CSV is created with the first
// record, so that a recorder that gets none (waiting behind another client)
// leaves every file as it was.
class RecordStream {
public:
    // `options` and `feed` outlive the recording. `serving`: the live page is up and gets the records and the link's
    // state; `terminal`: the live line is redrawn in place.
    RecordStream(const Options& options, ViewerFeed& feed, bool serving, bool terminal);

    // Records from `fd` (closed before it returns); 0 when the CSV and the
    // plot were written, 1 (said on standard error) when one could not be.
    int Run(int fd, const volatile std::sig_atomic_t& stopRequested);

private:
    using Clock = std::chrono::steady_clock;

    // What is done once a period while the stream runs.
    struct Every {
        Clock::duration period;
        Clock::time_point last;
        bool Due(Clock::time_point now) const { return now - last >= period; }
    };

    void Started(Clock::time_point now);
    // The duties the loop's head does between receives.
    void FlushCsv(Clock::time_point now);
    void SayIfBehind(Clock::time_point now);
    void PublishStatus(Clock::time_point now);
    void ShowLine(Clock::time_point now);
    // Reads what came on `fd`; false when the stream ended or failed (why_ says).
    bool Receive(int fd);
    void Take(const std::vector<Record>& batch);
    // A file that cannot be opened or written (a full disk) is said once, as
    // soon as it is found; the recording goes on for the plot and the page,
    // and ends non-zero.
    void CheckCsv();
    int Finish(int fd);

    const Options& options_;
    ViewerFeed& feed_;
    const bool serving_;
    const bool terminal_;

    std::ofstream csvFile_;
    std::optional<CsvWriter> csv_;
    bool csvFailed_ = false;
    PlotSeries series_;
    ArrivalWatch watch_;
    StreamDecoder decoder_;
    std::vector<unsigned char> buffer_;
    std::vector<Record> batch_;
    Record latest_{};
    LinkStatus status_;  // "waiting" until the first record comes

    Clock::time_point start_;
    Every flushEvery_;
    Every statusEvery_;
    Every lineEvery_;
    std::uint64_t countShown_ = 0;
    const char* why_ = "stopped";
    bool anyByte_ = false;
    bool saidBehind_ = false;
};

}  // namespace halvik::scope
