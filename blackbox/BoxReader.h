// Reading a flight recorder's file: the header, the end record if the run
// reached one, and the whole cycles the ring holds, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blackbox/BoxFormat.h"

namespace blackbox {

struct Box {
    Header header{};
    bool ended = false;          // the end record is there
    std::vector<Cycle> cycles;   // consecutive sequence numbers, oldest first
    // The other threads' accesses, whole records in the order they were
    // numbered (oldest first), and how many older ones the ring no longer
    // holds (overwritten, or being written when the run died).
    std::vector<Other> others;
    std::uint64_t othersLost = 0;
};

// Reads `size` bytes of a file. False, with one line in `*error` saying what
// is wrong (not a box, another format version, truncated, corrupted), for
// anything but a whole box; a box that lacks its end record, or whose newest
// slot was being written when the run died, is whole.
bool ParseBox(const unsigned char* data, std::size_t size, Box* box, std::string* error);

// ParseBox of the file at `path`; a file that cannot be read is one line too.
bool ReadBox(const std::string& path, Box* box, std::string* error);

// How the run ended, in words: the exit status or the signal, and the
// report as printed; or that the box has no end record.
std::string EndText(const Box& box);

// A cycle's release lateness against the absolute schedule, ns; 0 where the
// box has no schedule (a run in lock-step).
std::int64_t LatenessNs(const Header& header, const Cycle& cycle);

}  // namespace blackbox
