// A machine's release timing in a file of its own: what halvik-check
// measured, saved for halvik-sim --timing-from, which takes such a file or a
// box and tells them apart by their first bytes.
//
// The file, version 1: ASCII text, each line ended by LF alone.
//
//   halvik release timing 1
//   period-ns 1250000
//   ticks N
//   ... N lines, one per tick of the loop in order ...
//   end
//
// A tick's line is its release's lateness against the tick timer's schedule,
// ns, as a whole number from 0 to 1000000000 in digits alone (no sign, no
// leading zero), or "skip" for a tick the loop skipped, still busy with the
// cycle before. The period must be the loop's own, within 1 %; N is from 1
// to kMaxTimingTicks, and a file holds at most kMaxTimingFileBytes. Nothing
// follows "end". The timing it holds must be one the runs can draw from
// (CheckTiming), and no more than kMaxSkippedTicks may be skipped in a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lockstep/MeasuredTiming.h"

namespace lockstep {

// What the file's first line begins with, before its version.
inline constexpr char kTimingFileMagic[] = "halvik release timing ";
inline constexpr int kTimingFileVersion = 1;
// Ten minutes of halvik-check's at 800 Hz are 480 000 ticks.
inline constexpr std::size_t kMaxTimingTicks = 2000000;
// Every tick's line at its longest ("1000000000\n"), and the rest.
inline constexpr std::size_t kMaxTimingFileBytes = kMaxTimingTicks * 11 + 256;

// Whether `size` bytes begin as a timing file does (any version).
bool LooksLikeTimingFile(const char* data, std::size_t size);

// The ticks of a timing file's bytes, one entry per tick (kSkippedTick for a
// skipped one). False, with one line in `*error` naming the line at fault,
// for anything but a whole file of version 1 that holds a timing to draw
// from; `*lateNs` is then left as it was.
bool ParseTimingFile(const char* data, std::size_t size, std::vector<std::int64_t>* lateNs, std::string* error);

// The file's text for `lateNs`; "" in `*error` or one line saying why the
// timing cannot be saved (it is none the file's reader would take).
std::string TimingFileText(const std::vector<std::int64_t>& lateNs, std::string* error);

// Writes `lateNs` to `path`: under a name of its own beside it, flushed to
// the disk and renamed into place, so that the path holds the whole file or
// what it held before. "" when written, else one line ("cannot write PATH:
// why"). The caller refuses a path that names anything but a file or a new
// name; the rename replaces a name, it never writes through it.
std::string WriteTimingFile(const std::string& path, const std::vector<std::int64_t>& lateNs);

// The timing halvik-sim --timing-from takes, drawn or in `order`: a timing
// file, or else a box, read as the replay reads one (TimingFromBoxFile).
// Anything but a regular file is refused without waiting on it or reading
// it, and a timing file larger than kMaxTimingFileBytes (a sparse giant)
// before it is read. `*replayFrom`, if given: the entry a replay of the
// timing starts at, a timing file's first (0) or the box's
// (TimingFromBox).
bool TimingFromFile(const std::string& path, std::vector<std::int64_t>* lateNs, std::string* error,
                    TickOrder order = TickOrder::kDrawn, std::size_t* replayFrom = nullptr);

}  // namespace lockstep
