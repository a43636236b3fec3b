// Which hosts may connect to a link: the addresses a setting names, or any.
//
// The vision link's data sets the motor's current once the motor is on, so
// only the vision computer may connect to it; the stream is read-only and
// open to anyone unless narrowed. A setting is a list of IPv4 addresses or
// networks (a.b.c.d or a.b.c.d/bits), separated by commas or blanks.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

class PeerFilter {
public:
    static constexpr std::size_t kMaxEntries = 16;

    // Any host may connect.
    PeerFilter() = default;
    // The loopback network 127.0.0.0/8 only.
    static PeerFilter Loopback();

    // Parses a setting into *filter. False (and *filter unchanged) for an
    // empty list, an entry that is no address or network, or more than
    // kMaxEntries entries.
    static bool Parse(const char* text, PeerFilter* filter);

    bool AllowsAny() const { return count_ == 0; }
    // True if `peer` (an IPv4 address, network byte order) may connect.
    bool Allows(const sockaddr_in& peer) const;

private:
    struct Entry {
        std::uint32_t address;  // host byte order, masked
        std::uint32_t mask;
    };
    Entry entries_[kMaxEntries] = {};
    std::size_t count_ = 0;  // 0: any host
};

// The dotted address of `peer`, for the refusal's line.
std::string PeerAddress(const sockaddr_in& peer);
