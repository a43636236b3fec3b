// Writing an answer to a client that may read slowly or not at all: the
// whole of it must have gone by a deadline, whatever the pace of each
// piece, so that a reader that takes a little now and then cannot hold the
// thread that writes to it.
#pragma once

#include <chrono>
#include <cstddef>

namespace halvik::scope {

// Sends `size` bytes on the non-blocking socket `fd`, all of them before
// `deadline`; false when they have not all gone by then, the connection
// failed, or a byte could be read from `wake` (the server stops).
bool SendBefore(int fd, int wake, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace halvik::scope
