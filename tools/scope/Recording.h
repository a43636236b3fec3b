// halvik-scope's record loop: from a connected stream to the CSV (row by
// row as it comes), the terminal's live line and the live page's feed, until
// the stream ends, --seconds is up or a stop is asked for; then the count of
// records and the plot.
#pragma once

#include <csignal>

#include "tools/scope/Options.h"
#include "tools/scope/ViewerFeed.h"

namespace halvik::scope {

inline constexpr int kPollMs = 100;  // how soon Ctrl-C and --seconds are noticed

// Records from `fd` (closed before it returns); 0 when the CSV and the plot
// were written, 1 (said on standard error) when one could not be.
int RecordStream(int fd, const Options& options, ViewerFeed& feed, bool serving, bool terminal,
                 const volatile std::sig_atomic_t& stopRequested);

}  // namespace halvik::scope
