// Reading a flight recorder's file: the header, the end record if the run
// reached one, and the whole cycles the ring holds, oldest first.
//
// A box of 600 s holds about 1.5 GB of cycles: the reader checks the whole
// ring once, slot by slot, and then reads the cycles from the file again as
// they are asked for, a few at a time. Nothing holds a copy of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox/BoxFormat.h"

namespace blackbox {

struct Box;
class BoxBytes;
bool Check(std::shared_ptr<BoxBytes> bytes, std::uint64_t size, Box* box, std::string* error);

// Where a box's bytes are: its file, or bytes in memory.
class BoxBytes {
public:
    virtual ~BoxBytes() = default;
    // `size` bytes from `offset`; false when they are no longer there.
    virtual bool Read(std::uint64_t offset, void* to, std::size_t size) = 0;
    // What went wrong when a cycle read after the check differed from what
    // was checked (the file changed meanwhile), or "".
    std::string changed;
};

// The box's whole cycles, oldest first, read on demand. A cycle comes by
// value; one that no longer reads as it did when the box was checked comes
// zeroed, and Box::Changed() says so.
class Cycles {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Cycle operator[](std::size_t i) const;
    Cycle front() const { return (*this)[0]; }
    Cycle back() const { return (*this)[count_ - 1]; }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Cycle;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Cycle;
        iterator(const Cycles* cycles, std::size_t at) : cycles_(cycles), at_(at) {}
        Cycle operator*() const { return (*cycles_)[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        const Cycles* cycles_;
        std::size_t at_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }

private:
    friend bool Check(std::shared_ptr<BoxBytes>, std::uint64_t, Box*, std::string*);
    friend struct Box;
    std::shared_ptr<BoxBytes> bytes_;
    std::uint64_t oldest_ = 0;  // the sequence number of the oldest cycle
    std::uint32_t slots_ = 0;
    std::size_t count_ = 0;
    // The last few cycles read, consecutive from chunkAt_.
    mutable std::vector<Cycle> chunk_;
    mutable std::size_t chunkAt_ = 0;
};

struct Box {
    Header header{};
    bool ended = false;  // the end record is there
    Cycles cycles;
    // The other threads' accesses, whole records in the order they were
    // numbered (oldest first), and how many older ones the ring no longer
    // holds (overwritten, or being written when the run died). The ring is
    // small (under a megabyte), so it is read whole.
    std::vector<Other> others;
    std::uint64_t othersLost = 0;
    // "" while every cycle read reads as it did when the box was checked;
    // else the one line saying it changed since.
    std::string Changed() const;
};

// Checks the box of `size` bytes in `bytes`. False, with one line in
// `*error` saying what is wrong (not a box, another format version,
// truncated, corrupted), for anything but a whole box; a box that lacks its
// end record, or whose newest slot was being written when the run died, is
// whole.
bool Check(std::shared_ptr<BoxBytes> bytes, std::uint64_t size, Box* box, std::string* error);

// Check of `size` bytes in memory; `data` must outlive the box.
bool ParseBox(const unsigned char* data, std::size_t size, Box* box, std::string* error);

// Check of the file at `path`, which the box keeps open. A path that is no
// regular file (a FIFO, a device, a directory) is refused without opening
// it for long or waiting on it; a symbolic link to a box is read as the box.
bool ReadBox(const std::string& path, Box* box, std::string* error);

// How the run ended, in words: the exit status or the signal, and the
// report as printed; or that the box has no end record. Printable.
std::string EndText(const Box& box);

// A text of the box as it may be shown on a terminal: control characters,
// backslashes and bytes that are no UTF-8 as \xNN escapes (a crafted box
// cannot move the cursor, clear the screen or forge a line).
std::string Printable(std::string_view text);

// A NUL-terminated text field of the header, Printable.
template <std::size_t N>
std::string Printable(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return Printable(std::string_view(field, n));
}

// A cycle's release lateness against the absolute schedule, ns; 0 where the
// box has no schedule (a run in lock-step).
std::int64_t LatenessNs(const Header& header, const Cycle& cycle);

}  // namespace blackbox
