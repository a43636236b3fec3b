#include "blackbox/BoxReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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
bool ParseOthers(const unsigned char* data, Box* box, std::string* error) {
    const Header& h = box->header;
    box->others.clear();
    box->othersLost = 0;
    if (h.othersSlots == 0) return true;
    std::uint64_t newest = 0;
    for (std::uint64_t slot = 0; slot < h.othersSlots; ++slot) {
        Other o;
        std::memcpy(&o, data + h.othersOffset + slot * kOtherBytes, sizeof o);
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

}  // namespace

bool ParseBox(const unsigned char* data, std::size_t size, Box* box, std::string* error) {
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic - 1) != 0) {
        *error = "not a flight recorder's file";
        return false;
    }
    if (size < sizeof(Header)) {
        *error = "truncated: " + std::to_string(size) + " bytes, less than its header";
        return false;
    }
    Header& h = box->header;
    std::memcpy(&h, data, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion ||
        h.headerBytes != sizeof(Header) || h.cycleBytes != sizeof(Cycle)) {
        *error = "format version " + std::to_string(h.version) + " (" + std::to_string(h.cycleBytes) +
                 "-byte cycles); this reader reads version " + std::to_string(kVersion) + " (" +
                 std::to_string(sizeof(Cycle)) + "-byte cycles)";
        return false;
    }
    if (h.slots == 0 || h.slots > kMostSlots || h.periodNs == 0 || h.cyclesPerSec == 0) {
        *error = "corrupted: the header's sizes are impossible";
        return false;
    }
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
        !Terminated(h.startTime, sizeof h.startTime) || !Terminated(h.endReport, sizeof h.endReport)) {
        *error = "corrupted: a text of the header has no end";
        return false;
    }
    if (h.endMark != 0 && h.endMark != kEndMark) {
        *error = "corrupted: the end record is damaged";
        return false;
    }
    box->ended = h.endMark == kEndMark;

    box->cycles.clear();
    int unfinished = 0;
    for (std::uint64_t slot = 0; slot < h.slots; ++slot) {
        Cycle c;
        std::memcpy(&c, data + kHeaderBytes + slot * kCycleBytes, sizeof c);
        if (c.begin == 0 && c.end == 0) continue;  // never written
        if (c.begin != c.end) {
            // Being written when the run died; one at most.
            ++unfinished;
            continue;
        }
        if ((c.begin - 1) % h.slots != slot || c.accessCount > kMaxAccesses || c.clockCount > kMaxClocks ||
            c.checksum != Checksum(c)) {
            *error = "corrupted: slot " + std::to_string(slot) + " fails its check";
            return false;
        }
        box->cycles.push_back(c);
    }
    if (unfinished > 1) {
        *error = "corrupted: " + std::to_string(unfinished) + " slots are half written";
        return false;
    }
    std::sort(box->cycles.begin(), box->cycles.end(),
              [](const Cycle& a, const Cycle& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < box->cycles.size(); ++i) {
        if (box->cycles[i].begin != box->cycles[i - 1].begin + 1) {
            *error = "corrupted: cycle " + std::to_string(box->cycles[i - 1].begin + 1) + " is missing";
            return false;
        }
    }
    for (std::size_t i = 0; i + 1 < box->cycles.size(); ++i) {
        if ((box->cycles[i].flags & kPartial) != 0) {
            *error = "corrupted: a cycle before the last one ended the run";
            return false;
        }
    }
    return ParseOthers(data, box, error);
}

bool ReadBox(const std::string& path, Box* box, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "a directory, not a flight recorder's file" : "not a flight recorder's file";
        close(fd);
        return false;
    }
    // No more than the largest box there is, and a byte to tell a longer
    // file by.
    const auto most = static_cast<std::size_t>(FileBytes(kMostSlots, kMostOthers)) + 1;
    std::vector<unsigned char> bytes(std::min(static_cast<std::size_t>(st.st_size), most));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read it: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return ParseBox(bytes.data(), got, box, error);
}

std::int64_t LatenessNs(const Header& header, const Cycle& cycle) {
    if (header.scheduleIntervalNs <= 0) return 0;
    // In unsigned arithmetic, which wraps: a damaged box gives a wrong
    // number, never undefined behaviour.
    const std::uint64_t due = static_cast<std::uint64_t>(header.scheduleFirstNs) +
                              (cycle.tick - 1) * static_cast<std::uint64_t>(header.scheduleIntervalNs);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(cycle.releaseNs) - due);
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
    if (h.endReport[0] != '\0') text += ": \"" + std::string(h.endReport) + "\"";
    return text;
}

}  // namespace blackbox
