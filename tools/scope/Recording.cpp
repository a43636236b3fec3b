/*
 * Drives one recording from a connected socket. Run loops until a stop is requested, --seconds is
 * up or Receive fails. Each pass first does the periodic duties, each timed by an Every, then
 * polls for up to kPollMs. Received bytes are decoded into records, which Take sends to the CSV,
 * the plot summary, the live page's feed and the arrival watch. Finish closes the socket, reports
 * the count and writes the SVG. The CSV is opened only when the first records arrive.
 */
#include "tools/scope/Recording.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/scope/LiveLine.h"
#include "tools/scope/SvgPlot.h"

namespace halvik::scope {

namespace {

constexpr auto kTerminalRefresh = std::chrono::milliseconds(250);
constexpr auto kPlainRefresh = std::chrono::seconds(1);
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr auto kStatusInterval = std::chrono::milliseconds(250);  // the live page's link state
// One recv reads at most this many bytes; batch_ is reserved to match.
constexpr std::size_t kReceiveBytes = 1 << 16;
// The controller streams 800 records a second to the client it serves: a
// connection that has had no byte for this long waits in the controller's
// queue behind another client.
constexpr auto kBehindAfter = std::chrono::seconds(1);

// One line for a file that could not be written, with the reason the failed
// write or close left in errno (cleared before it, so that none is invented).
void SayCannotWrite(const std::string& path) {
    // A reason is printed only when errno is set; callers clear it before the failing operation.
    if (errno != 0)
        std::fprintf(stderr, "halvik-scope: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    else
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", path.c_str());
}

// The stream's state after close covers a failed open, failed writes and the final flush. errno is
// cleared first, so any reason shown comes from these steps.
bool WriteSvgFile(const Options& o, const PlotSeries& series) {
    errno = 0;
    std::ofstream svg(o.svgPath);
    WriteSvg(svg, series);
    svg.close();
    if (!svg) {
        SayCannotWrite(o.svgPath);
        return false;
    }
    return true;
}

// The steady clock's epoch is arbitrary, so this value means something only as a difference
// between times given to watch_.
double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// The live line is redrawn every 250 ms on a terminal and every second otherwise. The timers'
// start times are set in Started.
RecordStream::RecordStream(const Options& options, ViewerFeed& feed, bool serving, bool terminal)
    : options_(options),
      feed_(feed),
      serving_(serving),
      terminal_(terminal),
      buffer_(kReceiveBytes),
      flushEvery_{kFlushInterval, {}},
      statusEvery_{kStatusInterval, {}},
      lineEvery_{terminal ? Clock::duration(kTerminalRefresh) : Clock::duration(kPlainRefresh), {}} {
    batch_.reserve(kReceiveBytes / kRecordBytes);
}

// Setting all three timers to `now` makes the first flush, status and line come one period after
// start rather than on the first pass. The page gets the initial status at once.
void RecordStream::Started(Clock::time_point now) {
    start_ = now;
    flushEvery_.last = statusEvery_.last = lineEvery_.last = now;
    feed_.SetStatus(status_);
}

// csvFailed_ stays set once true, so a failing file is reported only once, however often it is
// checked.
void RecordStream::CheckCsv() {
    if (!csvFile_ && !csvFailed_) SayCannotWrite(options_.csvPath);
    csvFailed_ = csvFailed_ || !csvFile_;
}

void RecordStream::FlushCsv(Clock::time_point now) {
    // Nothing to flush before the first record has opened the CSV.
    if (!csv_ || !flushEvery_.Due(now)) return;
    errno = 0;
    csvFile_.flush();
    CheckCsv();
    flushEvery_.last = now;
}

void RecordStream::SayIfBehind(Clock::time_point now) {
    // Said once, only when a full kBehindAfter has passed with no byte. On a terminal, "\r\033[K"
    // clears the live line first.
    if (anyByte_ || saidBehind_ || now - start_ < kBehindAfter) return;
    std::printf("%shalvik-scope: connected, but no record has come: another client may hold the stream; "
                "waiting behind it\n",
                terminal_ ? "\r\033[K" : "");
    std::fflush(stdout);
    saidBehind_ = true;
}

void RecordStream::PublishStatus(Clock::time_point now) {
    if (!serving_ || !statusEvery_.Due(now)) return;
    status_.records = watch_.Records();
    status_.rate = watch_.Rate();
    status_.gaps = watch_.Gaps();
    status_.missingTicks = watch_.MissingTicks();
    feed_.SetStatus(status_);
    statusEvery_.last = now;
}

void RecordStream::ShowLine(Clock::time_point now) {
    if (!lineEvery_.Due(now)) return;
    const std::uint64_t count = watch_.Records();
    // Records since the last line over the time since then: 200 new records in 0.25 s give 800
    // rec/s. Due guarantees the time is at least one period, so the divisor is never zero.
    const double rate =
        static_cast<double>(count - countShown_) / std::chrono::duration<double>(now - lineEvery_.last).count();
    const std::string line = FormatLiveLine(count, rate, count == 0 ? nullptr : &latest_);
    if (terminal_) {
        std::printf("\r\033[K%s", line.c_str());
    } else {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    lineEvery_.last = now;
    countShown_ = count;
}

bool RecordStream::Receive(int fd) {
    pollfd ready{fd, POLLIN, 0};
    // A timeout returns 0, and a signal such as Ctrl-C makes poll return -1. Both return to the
    // loop head, where the stop and the deadline are checked, so each pass waits at most kPollMs.
    if (poll(&ready, 1, kPollMs) <= 0) {
        return true;  // nothing yet, or Ctrl-C: the loop's head decides
    }
    const ssize_t n = recv(fd, buffer_.data(), buffer_.size(), 0);
    if (n > 0) {
        batch_.clear();
        // Bytes of an incomplete record stay in the decoder for the next Feed; Finish reports them
        // through Pending.
        decoder_.Feed(buffer_.data(), static_cast<std::size_t>(n), batch_);
        // Set even when no whole record has come yet; this keeps the waiting-behind message from
        // appearing once the stream has started.
        anyByte_ = true;
        Take(batch_);
        return true;
    }
    // recv returns 0 when the controller has closed the connection.
    if (n == 0) {
        why_ = "the controller ended the stream";
        return false;
    }
    if (errno == EINTR) return true;
    why_ = std::strerror(errno);
    return false;
}

void RecordStream::Take(const std::vector<Record>& batch) {
    errno = 0;
    // The CSV is opened with the first non-empty batch, and the page's state becomes "receiving".
    // errno is cleared so that CheckCsv reports the reason from the open or the appends.
    if (!batch.empty() && !csv_) {
        csvFile_.open(options_.csvPath);
        csv_.emplace(csvFile_);
        status_.state = "receiving";
    }
    for (const Record& r : batch) {
        csv_->Append(r);
        series_.Add(r);
    }
    if (csv_) CheckCsv();
    if (!batch.empty()) latest_ = batch.back();
    // watch_.Records() is read before Arrived is told of this batch.
    if (serving_) feed_.Publish(watch_.Records(), batch);
    watch_.Arrived(Seconds(Clock::now()), batch.size());
}

int RecordStream::Run(int fd, const volatile std::sig_atomic_t& stopRequested) {
    Started(Clock::now());
    // With --seconds 0 this deadline equals start_, but the loop checks it only when seconds is
    // positive.
    const Clock::time_point end =
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    while (!stopRequested) {
        const Clock::time_point now = Clock::now();
        if (options_.seconds > 0.0 && now >= end) {
            why_ = "time is up";
            break;
        }
        FlushCsv(now);
        SayIfBehind(now);
        PublishStatus(now);
        ShowLine(now);
        if (!Receive(fd)) break;
    }
    return Finish(fd);
}

// The page gets a final "ended" status and stays up. With no record the CSV was never opened, so 1
// is returned with no file written.
int RecordStream::Finish(int fd) {
    close(fd);
    if (terminal_) std::printf("\n");
    status_ = {"ended", watch_.Records(), watch_.Rate(), watch_.Gaps(), watch_.MissingTicks()};
    feed_.SetStatus(status_);

    const std::uint64_t count = watch_.Records();
    if (count == 0) {
        std::printf("halvik-scope: %s; no record came%s; nothing written\n", why_,
                    anyByte_ ? "" : " (another client may hold the stream)");
        return 1;
    }
    // For example, 8000 records at a kStreamRate of 800 give 10.000 s.
    const double seconds = static_cast<double>(count) / kStreamRate;
    std::printf("halvik-scope: %s; %llu records (%.3f s of stream)%s\n", why_, static_cast<unsigned long long>(count),
                seconds, decoder_.Pending() != 0 ? ", an incomplete last record dropped" : "");
    // Cleared so that a failure reported by CheckCsv carries the close's own reason.
    errno = 0;
    csvFile_.close();
    CheckCsv();
    // The SVG is written even when the CSV failed, and both failures are reported before returning
    // 1.
    const bool svgWritten = WriteSvgFile(options_, series_);
    if (csvFailed_ || !svgWritten) return 1;
    std::printf("halvik-scope: wrote %s and %s\n", options_.csvPath.c_str(), options_.svgPath.c_str());
    return 0;
}

}  // namespace halvik::scope
