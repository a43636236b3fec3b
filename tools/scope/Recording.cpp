#include "tools/scope/Recording.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/scope/ArrivalWatch.h"
#include "tools/scope/CsvWriter.h"
#include "tools/scope/LiveLine.h"
#include "tools/scope/PlotSeries.h"
#include "tools/scope/StreamDecoder.h"
#include "tools/scope/SvgPlot.h"

namespace halvik::scope {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTerminalRefresh = std::chrono::milliseconds(250);
constexpr auto kPlainRefresh = std::chrono::seconds(1);
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr auto kStatusInterval = std::chrono::milliseconds(250);  // the live page's link state
constexpr std::size_t kReceiveBytes = 1 << 16;
// The controller streams 800 records a second to the client it serves: a
// connection that has had no byte for this long waits in the controller's
// queue behind another client.
constexpr auto kBehindAfter = std::chrono::seconds(1);

// One line for a file that could not be written, with the reason the failed
// write or close left in errno (cleared before it, so that none is invented).
void SayCannotWrite(const std::string& path) {
    if (errno != 0)
        std::fprintf(stderr, "halvik-scope: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    else
        std::fprintf(stderr, "halvik-scope: cannot write %s\n", path.c_str());
}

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

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

int RecordStream(int fd, const Options& options, ViewerFeed& feed, bool serving, bool terminal,
                 const volatile std::sig_atomic_t& stopRequested) {
    // The run goes to disk as it comes: the CSV row by row, flushed once a
    // second; the plot keeps a fixed-size summary. Nothing grows with the run.
    // The CSV is created with the first record, so that a recorder that gets
    // none (waiting behind another client) leaves every file as it was.
    std::ofstream csvFile;
    std::optional<CsvWriter> csv;
    // A file that cannot be opened or written (a full disk) is said once, as
    // soon as it is found; the recording goes on for the plot and the page,
    // and ends non-zero.
    bool csvFailed = false;
    auto checkCsv = [&] {
        if (!csvFile && !csvFailed) SayCannotWrite(options.csvPath);
        csvFailed = csvFailed || !csvFile;
    };
    PlotSeries series;
    ArrivalWatch watch;
    StreamDecoder decoder;
    std::vector<Record> batch;
    batch.reserve(kReceiveBytes / kRecordBytes);
    Record latest{};
    std::vector<unsigned char> buffer(kReceiveBytes);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.seconds));
    const auto refresh = terminal ? Clock::duration(kTerminalRefresh) : Clock::duration(kPlainRefresh);
    Clock::time_point lastShown = start;
    Clock::time_point lastFlushed = start;
    Clock::time_point lastStatus = start;
    LinkStatus status;  // "waiting" until the first record comes
    feed.SetStatus(status);
    std::uint64_t countShown = 0;
    const char* why = "stopped";
    bool anyByte = false;
    bool saidBehind = false;

    while (!stopRequested) {
        const Clock::time_point now = Clock::now();
        if (options.seconds > 0.0 && now >= end) {
            why = "time is up";
            break;
        }
        if (now - lastFlushed >= kFlushInterval && csv) {
            errno = 0;
            csvFile.flush();
            checkCsv();
            lastFlushed = now;
        }
        if (!anyByte && !saidBehind && now - start >= kBehindAfter) {
            std::printf("%shalvik-scope: connected, but no record has come: another client may hold the stream; "
                        "waiting behind it\n",
                        terminal ? "\r\033[K" : "");
            std::fflush(stdout);
            saidBehind = true;
        }
        if (serving && now - lastStatus >= kStatusInterval) {
            status.records = watch.Records();
            status.rate = watch.Rate();
            status.gaps = watch.Gaps();
            status.missingTicks = watch.MissingTicks();
            feed.SetStatus(status);
            lastStatus = now;
        }
        if (now - lastShown >= refresh) {
            const std::uint64_t count = watch.Records();
            const double rate =
                static_cast<double>(count - countShown) / std::chrono::duration<double>(now - lastShown).count();
            const std::string line = FormatLiveLine(count, rate, count == 0 ? nullptr : &latest);
            if (terminal) {
                std::printf("\r\033[K%s", line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
            lastShown = now;
            countShown = count;
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kPollMs) <= 0) {
            continue;  // nothing yet, or Ctrl-C: the loop's head decides
        }
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            batch.clear();
            decoder.Feed(buffer.data(), static_cast<std::size_t>(n), batch);
            anyByte = true;
            errno = 0;
            if (!batch.empty() && !csv) {
                csvFile.open(options.csvPath);
                csv.emplace(csvFile);
                status.state = "receiving";
            }
            for (const Record& r : batch) {
                csv->Append(r);
                series.Add(r);
            }
            if (csv) checkCsv();
            if (!batch.empty()) latest = batch.back();
            if (serving) feed.Publish(watch.Records(), batch);
            watch.Arrived(Seconds(Clock::now()), batch.size());
        } else if (n == 0) {
            why = "the controller ended the stream";
            break;
        } else if (errno != EINTR) {
            why = std::strerror(errno);
            break;
        }
    }
    close(fd);
    if (terminal) std::printf("\n");
    status = {"ended", watch.Records(), watch.Rate(), watch.Gaps(), watch.MissingTicks()};
    feed.SetStatus(status);

    const std::uint64_t count = watch.Records();
    if (count == 0) {
        std::printf("halvik-scope: %s; no record came%s; nothing written\n", why,
                    anyByte ? "" : " (another client may hold the stream)");
        return 1;
    }
    const double seconds = static_cast<double>(count) / kStreamRate;
    std::printf("halvik-scope: %s; %llu records (%.3f s of stream)%s\n", why, static_cast<unsigned long long>(count),
                seconds, decoder.Pending() != 0 ? ", an incomplete last record dropped" : "");
    errno = 0;
    csvFile.close();
    checkCsv();
    const bool svgWritten = WriteSvgFile(options, series);
    if (csvFailed || !svgWritten) return 1;
    std::printf("halvik-scope: wrote %s and %s\n", options.csvPath.c_str(), options.svgPath.c_str());
    return 0;
}

}  // namespace halvik::scope
