// A record handed whole to a connection that may take part of it at a time,
// within a time limit for a client that has stopped reading.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

enum class SendOutcome {
    kSent,     // every byte taken
    kStalled,  // the connection had no room for the rest until the limit
    kFailed,   // a send failed: the client has gone
};

// The call that hands bytes to the connection, as send(2).
using SendCall = ssize_t (*)(int fd, const void* bytes, std::size_t n, int flags);

// Sends the `n` bytes at `bytes` to the connection `fd`, never blocking in a
// send: a send that takes only part of them (room for a few bytes, or a
// signal) is followed by the rest, or every later record would reach the
// client shifted. Waits for room with poll, in all at most `limitMs` from the
// call. `send` is ::send in the program; a test gives one that takes fewer
// bytes than asked.
SendOutcome SendWhole(int fd, const void* bytes, std::size_t n, long limitMs, SendCall send = ::send);
