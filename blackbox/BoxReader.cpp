#include "blackbox/BoxReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

namespace blackbox {

namespace {

// A text field of the header must end inside the field.
bool Terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

// More slots than this (an hour at 800 Hz) is no file the recorder writes.
constexpr std::uint64_t kMostSlots = 3600ull * 800ull;
constexpr std::uint64_t kMostOthers = 1ull << 20;

// The file's length as the header gives it; 0 for a ring of the other
// threads the header describes wrongly.
std::uint64_t ExpectedBytes(const Header& h) {
    if (h.othersOffset == 0 && h.othersSlots == 0 && h.otherBytes == 0) return FileBytes(h.slots);
    if (h.othersOffset != FileBytes(h.slots) || h.otherBytes != sizeof(Other) || h.othersSlots == 0 ||
        h.othersSlots > kMostOthers)
        return 0;
    return FileBytes(h.slots, h.othersSlots);
}

// The whole records of the other threads' ring, by number. Each number
// lives in its own slot; a slot half written when the run died is left out,
// as are the records the ring has overwritten.
bool ParseOthers(BoxBytes& bytes, Box* box, std::string* error) {
    const Header& h = box->header;
    box->others.clear();
    box->othersLost = 0;
    if (h.othersSlots == 0) return true;
    std::vector<Other> ring(h.othersSlots);
    if (!bytes.Read(h.othersOffset, ring.data(), ring.size() * sizeof(Other))) {
        *error = "cannot read the other threads' accesses";
        return false;
    }
    std::uint64_t newest = 0;
    for (std::uint64_t slot = 0; slot < h.othersSlots; ++slot) {
        const Other& o = ring[slot];
        if (o.begin == 0 || o.begin != o.end) continue;  // never written, or half written
        if ((o.begin - 1) % h.othersSlots != slot || !Terminated(o.thread, sizeof o.thread)) {
            *error = "corrupted: slot " + std::to_string(slot) + " of the other threads' accesses fails its check";
            return false;
        }
        box->others.push_back(o);
        newest = std::max(newest, o.begin);
    }
    std::sort(box->others.begin(), box->others.end(),
              [](const Other& a, const Other& b) { return a.begin < b.begin; });
    // Everything before the oldest number still held, and every number
    // missing in between, is lost.
    box->othersLost = newest - box->others.size();
    return true;
}

// Slots checked or read at a time: about 200 KB.
constexpr std::size_t kChunk = 64;

class MemorySource final : public BoxBytes {
public:
    MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    bool Read(std::uint64_t offset, void* to, std::size_t size) override {
        if (offset > size_ || size > size_ - offset) return false;
        std::memcpy(to, data_ + offset, size);
        return true;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
};

class FileSource final : public BoxBytes {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override { close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    bool Read(std::uint64_t offset, void* to, std::size_t size) override {
        auto* at = static_cast<unsigned char*>(to);
        while (size > 0) {
            const ssize_t n = pread(fd_, at, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // an error, or the file cut short since
            at += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

// A whole entry in its slot: its sequence number belongs there, its counts
// fit the entry and its checksum holds.
bool Whole(const Cycle& c, std::uint64_t slot, std::uint32_t slots) {
    return c.begin == c.end && c.begin != 0 && (c.begin - 1) % slots == slot && c.accessCount <= kMaxAccesses &&
           c.clockCount <= kMaxClocks && c.checksum == Checksum(c);
}

// A cycle's tick counts the cycles run and the ticks skipped since the first
// (so it is at least its sequence number), and its time on the schedule must
// be a time. (The ticks skipped are read twice by the recorder, for the tick
// and for `overruns`, and may grow in between: no equation ties the two.)
bool TickPossible(const Header& h, const Cycle& c) {
    const std::uint64_t mostTick = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / h.periodNs;
    return c.tick >= c.begin && c.tick - 1 <= mostTick;
}

// What orders one cycle after another.
struct Stamp {
    std::uint64_t seq = 0;  // 0: no whole cycle
    std::uint64_t tick = 0;
    std::int64_t releaseNs = 0;
    std::uint64_t overruns = 0;
};
Stamp StampOf(const Cycle& c) { return {c.begin, c.tick, c.releaseNs, c.overruns}; }

// Cycle `next` follows cycle `c`: a later tick, a later release, no fewer
// ticks skipped.
bool Follows(const Stamp& c, const Stamp& next) {
    return next.tick > c.tick && next.releaseNs > c.releaseNs && next.overruns >= c.overruns;
}

}  // namespace

Cycle Cycles::operator[](std::size_t i) const {
    if (i >= chunkAt_ && i - chunkAt_ < chunk_.size()) return chunk_[i - chunkAt_];
    const std::uint64_t slot = (oldest_ + i - 1) % slots_;
    const std::size_t n = std::min<std::uint64_t>({kChunk, count_ - i, slots_ - slot});
    chunk_.resize(n);
    chunkAt_ = i;
    if (!bytes_->Read(kHeaderBytes + slot * kCycleBytes, chunk_.data(), n * sizeof(Cycle))) {
        if (bytes_->changed.empty()) bytes_->changed = "the file was cut short while it was read";
        std::fill(chunk_.begin(), chunk_.end(), Cycle{});
        return chunk_[0];
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!Whole(chunk_[k], slot + k, slots_) || chunk_[k].begin != oldest_ + i + k) {
            if (bytes_->changed.empty()) {
                bytes_->changed = "the file changed while it was read: cycle " + std::to_string(oldest_ + i + k) +
                                  " is no longer the one checked";
            }
            chunk_[k] = Cycle{};
        }
    }
    return chunk_[0];
}

std::string Box::Changed() const { return cycles.bytes_ != nullptr ? cycles.bytes_->changed : std::string(); }

bool Check(std::shared_ptr<BoxBytes> bytes, std::uint64_t size, Box* box, std::string* error) {
    box->cycles = Cycles{};
    Header& h = box->header;
    h = Header{};
    box->ended = false;
    // The first bytes decide whether it is a box at all, whatever its size.
    if (size < sizeof kMagic || !bytes->Read(0, h.magic, sizeof kMagic) ||
        std::memcmp(h.magic, kMagic, sizeof kMagic - 1) != 0) {
        *error = "not a flight recorder's file";
        return false;
    }
    if (size < sizeof(Header)) {
        *error = "truncated: " + std::to_string(size) + " bytes, less than its header";
        return false;
    }
    if (!bytes->Read(0, &h, sizeof h)) {
        *error = "cannot read its header";
        return false;
    }
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || !ReadableVersion(h.version) ||
        h.headerBytes != sizeof(Header) || h.cycleBytes != sizeof(Cycle)) {
        *error = "format version " + std::to_string(h.version) + " (" + std::to_string(h.cycleBytes) +
                 "-byte cycles); this reader reads versions " + std::to_string(kOldestVersion) + " to " +
                 std::to_string(kVersion) + " (" +
                 std::to_string(sizeof(Cycle)) + "-byte cycles)";
        return false;
    }
    if (h.headerChecksum != HeaderChecksum(h)) {
        *error = "corrupted: the header fails its check";
        return false;
    }
    if (h.slots == 0 || h.slots > kMostSlots || h.periodNs == 0 || h.cyclesPerSec == 0) {
        *error = "corrupted: the header's sizes are impossible";
        return false;
    }
    // The size decides before a slot is read: a file of the wrong length
    // costs nothing, however large.
    const std::uint64_t expected = ExpectedBytes(h);
    if (expected == 0) {
        *error = "corrupted: the header's sizes are impossible";
        return false;
    }
    if (size < expected) {
        *error = "truncated: " + std::to_string(size) + " bytes of " + std::to_string(expected);
        return false;
    }
    if (size > expected) {
        *error = "corrupted: " + std::to_string(size - expected) + " bytes after the last slot";
        return false;
    }
    if (!Terminated(h.revision, sizeof h.revision) || !Terminated(h.kernel, sizeof h.kernel) ||
        !Terminated(h.scheduling, sizeof h.scheduling) || !Terminated(h.settings, sizeof h.settings) ||
        !Terminated(h.startTime, sizeof h.startTime) || !Terminated(h.endReport, sizeof h.endReport) ||
        !Terminated(h.law, sizeof h.law) || (h.version < 3 && h.law[0] != '\0')) {
        *error = "corrupted: a text of the header has no end";
        return false;
    }
    if (h.endMark != 0 && h.endMark != kEndMark) {
        *error = "corrupted: the end record is damaged";
        return false;
    }
    if (h.endMark == kEndMark && h.endChecksum != EndChecksum(h)) {
        *error = "corrupted: the end record fails its check";
        return false;
    }

    // Every slot once, in the file's order. The whole cycles must be
    // consecutive (lowest to highest with none missing), each following the
    // one before it in time; at most one slot half written.
    std::vector<Cycle> chunk(std::min<std::uint64_t>(kChunk, h.slots));
    std::uint64_t count = 0;
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t highest = 0;
    std::uint64_t partial = 0;  // the cycle that ended the run
    int partials = 0;
    int unfinished = 0;
    Stamp previous;  // the last slot's entry, when whole
    Stamp firstSlot;
    const auto notFollowing = [&](std::uint64_t seq) {
        *error = "corrupted: cycle " + std::to_string(seq) + " does not follow cycle " + std::to_string(seq - 1) +
                 " in tick or time";
        return false;
    };
    for (std::uint64_t from = 0; from < h.slots; from += kChunk) {
        const std::size_t n = std::min<std::uint64_t>(kChunk, h.slots - from);
        if (!bytes->Read(kHeaderBytes + from * kCycleBytes, chunk.data(), n * sizeof(Cycle))) {
            *error = "cannot read its slots";
            return false;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t slot = from + k;
            const Cycle& c = chunk[k];
            const Stamp before = previous;
            previous = Stamp{};
            if (c.begin == 0 && c.end == 0) continue;  // never written
            if (c.begin != c.end) {
                ++unfinished;  // being written when the run died; one at most
                continue;
            }
            if (!Whole(c, slot, h.slots)) {
                *error = "corrupted: slot " + std::to_string(slot) + " fails its check";
                return false;
            }
            if (!TickPossible(h, c)) {
                *error = "corrupted: slot " + std::to_string(slot) + " holds an impossible tick";
                return false;
            }
            if (before.seq != 0 && before.seq + 1 == c.begin && !Follows(before, StampOf(c))) {
                return notFollowing(c.begin);
            }
            if ((c.flags & kPartial) != 0) {
                ++partials;
                partial = c.begin;
            }
            ++count;
            lowest = std::min(lowest, c.begin);
            highest = std::max(highest, c.begin);
            previous = StampOf(c);
            if (slot == 0) firstSlot = previous;
        }
    }
    // The ring's wrap: the last slot's cycle and the first slot's.
    if (previous.seq != 0 && firstSlot.seq == previous.seq + 1 && !Follows(previous, firstSlot)) {
        return notFollowing(firstSlot.seq);
    }
    if (unfinished > 1) {
        *error = "corrupted: " + std::to_string(unfinished) + " slots are half written";
        return false;
    }
    if (count > 0 && highest - lowest + 1 != count) {
        *error = "corrupted: " + std::to_string(highest - lowest + 1 - count) + " cycles between " +
                 std::to_string(lowest) + " and " + std::to_string(highest) + " are missing";
        return false;
    }
    if (partials > 1 || (partials == 1 && partial != highest)) {
        *error = "corrupted: a cycle before the last one ended the run";
        return false;
    }
    if (!ParseOthers(*bytes, box, error)) return false;
    box->ended = h.endMark == kEndMark;
    box->cycles.bytes_ = std::move(bytes);
    box->cycles.oldest_ = count > 0 ? lowest : 1;
    box->cycles.slots_ = h.slots;
    box->cycles.count_ = static_cast<std::size_t>(count);
    return true;
}

bool ParseBox(const unsigned char* data, std::size_t size, Box* box, std::string* error) {
    return Check(std::make_shared<MemorySource>(data, size), size, box, error);
}

bool ReadBox(const std::string& path, Box* box, std::string* error) {
    // Looked at before it is opened: opening a FIFO waits for a writer, and
    // opening a device may do something to it.
    struct stat named {};
    if (stat(path.c_str(), &named) != 0) {
        *error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(named.st_mode)) {
        *error = "a directory, not a flight recorder's file";
        return false;
    }
    if (!S_ISREG(named.st_mode)) {
        *error = "not a regular file (a FIFO, a device or a socket), not a flight recorder's file";
        return false;
    }
    // Without waiting, should it have been replaced by a FIFO since.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    auto bytes = std::make_shared<FileSource>(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
        *error = "replaced while it was opened, or not a regular file: not read";
        return false;
    }
    return Check(std::move(bytes), static_cast<std::uint64_t>(st.st_size), box, error);
}

std::int64_t LatenessNs(const Header& header, const Cycle& cycle) {
    if (header.scheduleIntervalNs <= 0) return 0;
    // In unsigned arithmetic, which wraps: a damaged box gives a wrong
    // number, never undefined behaviour.
    const std::uint64_t due = static_cast<std::uint64_t>(header.scheduleFirstNs) +
                              (cycle.tick - 1) * static_cast<std::uint64_t>(header.scheduleIntervalNs);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(cycle.releaseNs) - due);
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7f) {
            if (b == '\\') out += "\\\\";
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A whole, shortest UTF-8 sequence of a character that is neither a
        // control (C1) nor one that reorders or hides the text around it.
        std::size_t len = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        std::uint32_t cp = len == 2 ? b & 0x1fu : len == 3 ? b & 0x0fu : b & 0x07u;
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n || (p[i + k] & 0xc0) != 0x80) {
                len = 0;
                break;
            }
            cp = cp << 6 | (p[i + k] & 0x3fu);
        }
        const bool shortest = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000);
        const bool shown = len != 0 && shortest && cp >= 0xa0 && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff) &&
                           !(cp >= 0x200b && cp <= 0x200f) && !(cp >= 0x2028 && cp <= 0x202e) &&
                           !(cp >= 0x2066 && cp <= 0x2069) && cp != 0xfeff;
        if (!shown) {
            escape(b);
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string EndText(const Box& box) {
    const Header& h = box.header;
    if (!box.ended) {
        return "no end record (the process was killed or the machine stopped): read up to its last whole cycle";
    }
    std::string text;
    if (h.endStatus < 0) {
        text = "crashed on signal " + std::to_string(h.endSignal);
        if (const char* name = sigabbrev_np(h.endSignal); name != nullptr) text += std::string(" (SIG") + name + ")";
    } else if (h.endSignal != 0) {
        text = "shut down by signal " + std::to_string(h.endSignal);
        if (const char* name = sigabbrev_np(h.endSignal); name != nullptr) text += std::string(" (SIG") + name + ")";
        text += ", exit status " + std::to_string(h.endStatus);
    } else {
        text = "exit status " + std::to_string(h.endStatus);
    }
    if (h.endReport[0] != '\0') text += ": \"" + Printable(h.endReport) + "\"";
    return text;
}

}  // namespace blackbox
