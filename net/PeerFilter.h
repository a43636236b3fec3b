// Which hosts may connect to a link: the addresses a setting names, or any.
//
// The vision link's data sets the motor's current once the motor is on, so
// only the vision computer may connect to it; the stream is read-only and
// open to anyone unless narrowed. A setting is a list of at most kMaxEntries
// IPv4 addresses or networks (a.b.c.d or a.b.c.d/bits), separated by commas
// or blanks.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

class PeerFilter {
public:
    static constexpr std::size_t kMaxEntries = 16;
    // A setting longer than this is shown cut in the line that refuses it.
    static constexpr std::size_t kShownChars = 64;

    enum class Parsed {
        kValid,
        kInvalid,  // empty, or an entry that is no address or network
        kTooMany,  // valid entries, more than kMaxEntries of them
    };

    // Any host may connect.
    PeerFilter() = default;
    // The loopback network 127.0.0.0/8 only.
    static PeerFilter Loopback();

    // Parses a setting into *filter; *filter is changed only when it is
    // valid.
    static Parsed Parse(const char* text, PeerFilter* filter);
    // Parses the setting `name`=`text` into *filter: an empty string when it
    // is valid, otherwise the line (without its newline) that says why.
    static std::string ParseSetting(const char* name, const char* text, PeerFilter* filter);

    // True when every host may connect: no setting, or a network that spans
    // every address (0.0.0.0/0).
    bool AllowsAny() const { return count_ == 0 || any_; }
    // True if `peer` (an IPv4 address, network byte order) may connect.
    bool Allows(const sockaddr_in& peer) const;

private:
    struct Entry {
        std::uint32_t address;  // host byte order, masked
        std::uint32_t mask;
    };
    Entry entries_[kMaxEntries] = {};
    std::size_t count_ = 0;  // 0: any host
    bool any_ = false;       // an entry spans every address
};

// The dotted address of `peer`, for the refusal's line.
std::string PeerAddress(const sockaddr_in& peer);
