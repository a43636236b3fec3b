/*
 * Reads and writes a machine's release timing as a line-based text file. ParseTimingFile walks the
 * bytes with Lines and checks, in order, the header and version, a period within 1 % of the
 * loop's, the tick count, each tick's lateness or skip, the closing "end", and then the whole
 * timing with CheckTiming. TimingFileText builds the text and parses it back, so it only produces
 * what the reader accepts. WriteTimingFile puts that text into place through a temporary file and
 * a rename. TimingFromFile checks the path before opening it, tells a timing file from a box by
 * its first bytes, and reads a timing file whole while guarding against it changing.
 */
#include "lockstep/TimingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "blackbox/BoxFormat.h"
#include "lockstep/LockStep.h"
#include "lockstep/MeasuredTiming.h"

namespace lockstep {

namespace {

constexpr std::string_view kMagic = kTimingFileMagic;
constexpr std::string_view kSkip = "skip";
constexpr std::string_view kEnd = "end";

// A whole number in digits alone, no leading zero, at most `max`.
bool Whole(std::string_view text, std::uint64_t max, std::uint64_t* value) {
    // At most 19 digits, so v * 10 + digit cannot overflow a uint64 (nineteen nines is below
    // 2^64). A leading zero is refused so each number has one spelling: "07" fails, "0" passes.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// The file's lines in turn, each without its LF; the last must end in one.
class Lines {
public:
    // text_ is a view over the caller's bytes, which must outlive the Lines.
    Lines(const char* data, std::size_t size) : text_(data, size) {}

    // False at the end of the bytes, or for a line without its LF.
    bool Next(std::string_view* line) {
        // A final line without its LF also gives false, like the end does; AtEnd is what tells the
        // two apart.
        if (at_ >= text_.size()) return false;
        const std::size_t lf = text_.find('\n', at_);
        if (lf == std::string_view::npos) return false;
        *line = text_.substr(at_, lf - at_);
        at_ = lf + 1;
        // number_ counts the lines returned, so it is the 1-based number of the last line read.
        ++number_;
        return true;
    }
    // True only when every byte was used up by whole lines, e.g. false when bytes follow "end\n".
    bool AtEnd() const { return at_ == text_.size(); }
    std::size_t Number() const { return number_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t number_ = 0;
};

// What a line says, made safe to print: its first 40 bytes, anything but
// printable ASCII as "?".
std::string Shown(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size() && i < 40; ++i)
        out += line[i] >= 0x20 && line[i] < 0x7f ? line[i] : '?';
    if (line.size() > 40) out += "...";
    return "\"" + out + "\"";
}

bool Refuse(const Lines& lines, const std::string& why, std::string* error) {
    *error = "a release timing file whose line " + std::to_string(lines.Number() + 1) + " " + why;
    return false;
}

// The next line: "key" and a whole number up to `max`.
bool Field(Lines& lines, std::string_view key, std::uint64_t max, std::uint64_t* value, std::string* error) {
    std::string_view line;
    if (!lines.Next(&line)) return Refuse(lines, "is missing (the file ends early, or without its LF)", error);
    // Exactly the key, one space, then the number: "period-ns 1250000" passes, while "period-ns
    // 1250000" fails because Whole sees a leading space, and "period-nsX ..." fails on the space
    // test.
    if (line.substr(0, key.size()) == key && line.size() > key.size() && line[key.size()] == ' ' &&
        Whole(line.substr(key.size() + 1), max, value))
        return true;
    *error = "a release timing file whose line " + std::to_string(lines.Number()) + " is " + Shown(line) +
             ", not \"" + std::string(key) + "\" and a whole number up to " + std::to_string(max);
    return false;
}

}  // namespace

// Only the magic is compared, not the version, so a file of another version still looks like one
// and is refused later with the version message.
bool LooksLikeTimingFile(const char* data, std::size_t size) {
    return size >= kMagic.size() && std::string_view(data, kMagic.size()) == kMagic;
}

bool ParseTimingFile(const char* data, std::size_t size, std::vector<std::int64_t>* lateNs, std::string* error) {
    Lines lines(data, size);
    std::string_view line;
    // Checked before any line is read, so bytes without the magic get this message rather than a
    // line-numbered one.
    if (!LooksLikeTimingFile(data, size)) {
        *error = "not a release timing file: it does not begin with \"" + std::string(kMagic) + "\"";
        return false;
    }
    if (!lines.Next(&line)) return Refuse(lines, "is not ended by LF", error);
    const std::string version = std::to_string(kTimingFileVersion);
    // The rest of the first line must be exactly the version's decimal digits: "1" passes, while
    // "01" or "1 " are refused.
    if (line.substr(kMagic.size()) != version) {
        *error = "a release timing file of version " + Shown(line.substr(kMagic.size())) + ": this build reads version " +
                 version;
        return false;
    }
    std::uint64_t period = 0, ticks = 0;
    if (!Field(lines, "period-ns", 1000000000, &period, error)) return false;
    // The lateness only means the same thing at the loop's own period.
    const double ratio = static_cast<double>(period) / static_cast<double>(kPeriodNs);
    if (!(ratio > 0.99 && ratio < 1.01)) {
        *error = "a release timing file of a loop ticking every " + std::to_string(period) + " ns, not every " +
                 std::to_string(kPeriodNs) + " ns";
        return false;
    }
    if (!Field(lines, "ticks", kMaxTimingTicks, &ticks, error)) return false;
    // Whole accepts "0", so an empty timing has to be refused here.
    if (ticks == 0) {
        *error = "a release timing file of no ticks";
        return false;
    }
    std::vector<std::int64_t> late;
    // Bounded by kMaxTimingTicks through Field's max, so a huge N in the header cannot force a
    // huge allocation before the lines are seen.
    late.reserve(static_cast<std::size_t>(ticks));
    // Reset by every lateness line. With the limit at K, K skips followed by a number pass, but a
    // (K+1)th skip in a row fails on that line.
    std::uint64_t skippedInARow = 0;
    for (std::uint64_t i = 0; i < ticks; ++i) {
        if (!lines.Next(&line))
            return Refuse(lines, "is missing: the file ends after " + std::to_string(i) + " of its " +
                                     std::to_string(ticks) + " ticks (or without its LF)",
                          error);
        std::uint64_t value = 0;
        if (line == kSkip) {
            if (++skippedInARow > kMaxSkippedTicks) {
                *error = "a release timing file whose line " + std::to_string(lines.Number()) + " skips more than " +
                         std::to_string(kMaxSkippedTicks) + " ticks in a row: no timing a loop ran at";
                return false;
            }
            late.push_back(kSkippedTick);
            continue;
        }
        // No sign is accepted, so a lateness is never negative; the upper bound is kMaxLatenessNs.
        if (!Whole(line, static_cast<std::uint64_t>(kMaxLatenessNs), &value)) {
            *error = "a release timing file whose line " + std::to_string(lines.Number()) + " is " + Shown(line) +
                     ", neither \"skip\" nor a lateness in ns from 0 to " + std::to_string(kMaxLatenessNs);
            return false;
        }
        skippedInARow = 0;
        late.push_back(static_cast<std::int64_t>(value));
    }
    if (!lines.Next(&line)) return Refuse(lines, "is missing: \"end\" after the ticks", error);
    if (line != kEnd) {
        *error = "a release timing file whose line " + std::to_string(lines.Number()) + " is " + Shown(line) +
                 ", not \"end\" after its " + std::to_string(ticks) + " ticks";
        return false;
    }
    if (!lines.AtEnd()) return Refuse(lines, "follows \"end\"", error);
    // The timing is checked as a whole only after the whole file has been read. *lateNs is written
    // only after every check passes, so on failure it keeps its old contents.
    if (std::string why = CheckTiming(late); !why.empty()) {
        *error = "the release timing file " + why;
        return false;
    }
    *lateNs = std::move(late);
    return true;
}

std::string TimingFileText(const std::vector<std::int64_t>& lateNs, std::string* error) {
    // Cleared first because WriteTimingFile takes an empty error to mean success.
    error->clear();
    if (lateNs.empty() || lateNs.size() > kMaxTimingTicks) {
        *error = "a timing of " + std::to_string(lateNs.size()) + " ticks, not from 1 to " +
                 std::to_string(kMaxTimingTicks);
        return "";
    }
    std::string text = std::string(kMagic) + std::to_string(kTimingFileVersion) + "\nperiod-ns " +
                       std::to_string(kPeriodNs) + "\nticks " + std::to_string(lateNs.size()) + "\n";
    // About 8 bytes per tick is an estimate; the string still grows if the lines are longer.
    text.reserve(text.size() + lateNs.size() * 8 + 4);
    for (std::int64_t late : lateNs) {
        text += late == kSkippedTick ? std::string(kSkip) : std::to_string(late);
        text += '\n';
    }
    text += kEnd;
    text += '\n';
    // What the reader refuses is not written: skips too long in a row, a
    // lateness out of range, a timing to draw nothing from.
    std::vector<std::int64_t> back;
    // The round trip applies every rule of the reader to the writer. On refusal *error holds the
    // reader's message and no text is returned; back is thrown away.
    if (!ParseTimingFile(text.data(), text.size(), &back, error)) return "";
    return text;
}

std::string WriteTimingFile(const std::string& path, const std::vector<std::int64_t>& lateNs) {
    std::string why;
    const std::string text = TimingFileText(lateNs, &why);
    if (!why.empty()) return "cannot write " + path + ": " + why;
    // mkstemp replaces the XXXXXX in place, so it needs the string's writable buffer. Keeping the
    // temporary beside path keeps the rename within one file system.
    std::string temporary = path + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    // Removes the temporary so that a failed write leaves no stray file. It takes the errno saved
    // before close, since close may change errno.
    const auto failed = [&](int err) {
        ::unlink(temporary.c_str());
        return "cannot write " + path + ": " + std::strerror(err);
    };
    // mkstemp makes the file for its owner alone; a timing is no secret.
    if (::fchmod(fd, 0644) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is retried. A write of 0 bytes is reported as EIO so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return failed(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the name never points at a file whose bytes are not yet on
    // disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    // close can report a deferred write error, which is treated like any other failure.
    if (::close(fd) != 0) return failed(errno);
    // The rename replaces path in one step. On failure the temporary is removed, and path keeps
    // what it held.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
    return "";
}

bool TimingFromFile(const std::string& path, std::vector<std::int64_t>* lateNs, std::string* error, TickOrder order,
                    std::size_t* replayFrom) {
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // opening a device may do something to it.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        *error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(named.st_mode)) {
        *error = S_ISDIR(named.st_mode) ? "a directory, not a release timing file or a box"
                                        : "not a regular file (a FIFO, a device or a socket), not a release timing "
                                          "file or a box";
        return false;
    }
    // O_NONBLOCK keeps the open from waiting if a FIFO took the name after the stat, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Same device and inode as the stat, so the file that is read is the one that was checked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
        ::close(fd);
        *error = "replaced while it was opened, or not a regular file: not read";
        return false;
    }
    // Sized to the magic without its terminating NUL.
    char head[sizeof kTimingFileMagic - 1];
    ssize_t got;
    do {
        // A file shorter than the magic gives a short count, which LooksLikeTimingFile rejects.
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const int err = errno;
        ::close(fd);
        *error = std::string("cannot read it: ") + std::strerror(err);
        return false;
    }
    if (!LooksLikeTimingFile(head, static_cast<std::size_t>(got))) {
        ::close(fd);
        // The box's magic less its version: a box of another version is
        // a box, which its reader names.
        constexpr std::size_t kBoxName = sizeof blackbox::kMagic - 1;
        // A box is read again by path, with the same order and replayFrom.
        if (static_cast<std::size_t>(got) >= kBoxName && std::memcmp(head, blackbox::kMagic, kBoxName) == 0)
            return TimingFromBoxFile(path, lateNs, error, order, replayFrom);
        *error = "neither a release timing file (halvik-check --save-timing) nor a flight recorder's box";
        return false;
    }
    // Checked before allocating: a sparse file can claim a large st_size while holding little.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTimingFileBytes) {
        ::close(fd);
        *error = "a release timing file of " + std::to_string(st.st_size) + " bytes, more than the " +
                 std::to_string(kMaxTimingFileBytes) + " of the longest: not read";
        return false;
    }
    // One byte more than it said, to see it grow while read.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t done = 0;
    // Reads until the buffer is full or the end of the file. For st_size 100, a file now 105 bytes
    // long fills all 101 bytes and is refused, and one now 90 bytes long stops at 90; either way
    // the count is not 100.
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            *error = std::string("cannot read it: ") + std::strerror(err);
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != static_cast<std::size_t>(st.st_size)) {
        *error = "changed while it was read: not taken";
        return false;
    }
    if (!ParseTimingFile(bytes.data(), done, lateNs, error)) return false;
    // A timing file always replays from its first entry.
    if (replayFrom != nullptr) *replayFrom = 0;
    return true;
}

}  // namespace lockstep
