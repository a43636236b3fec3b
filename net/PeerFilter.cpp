/*
 * Turns a setting of IPv4 addresses and networks into masked address and mask pairs and matches
 * connecting peers against them. Parse splits the text at commas and blanks and hands each piece
 * to ParseEntry. It fills a local filter that reaches the caller only when every entry is valid
 * and there are at most kMaxEntries of them. ParseSetting builds the refusal line from Parse's
 * result, and an empty filter lets every host in.
 */
#include "net/PeerFilter.h"

#include <arpa/inet.h>

#include <cstring>

PeerFilter PeerFilter::Loopback() {
    PeerFilter filter;
    filter.entries_[0] = {0x7F000000u, 0xFF000000u};
    filter.count_ = 1;
    return filter;
}

namespace {

// One entry, a.b.c.d or a.b.c.d/bits with bits 0 to 32 in decimal digits
// only: strtol would also take a sign or blanks ("/-0", "/+8", "/ 8").
bool ParseEntry(const char* text, std::size_t length, std::uint32_t* address, std::uint32_t* mask) {
    // An entry of 32 characters or more cannot be an address with a prefix and is refused before
    // the copy; the copy gives inet_pton a terminated string.
    char entry[32];
    if (length >= sizeof entry) return false;
    std::memcpy(entry, text, length);
    entry[length] = '\0';
    int bits = 32;
    if (char* slash = std::strchr(entry, '/'); slash != nullptr) {
        *slash = '\0';
        const char* digits = slash + 1;
        const std::size_t n = std::strlen(digits);
        if (n == 0 || n > 2) return false;
        bits = 0;
        // At most two digits, so bits stays below 100 before the range check; "/08" reads as 8.
        for (std::size_t i = 0; i < n; ++i) {
            if (digits[i] < '0' || digits[i] > '9') return false;
            bits = bits * 10 + (digits[i] - '0');
        }
        if (bits > 32) return false;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, entry, &parsed) != 1) return false;
    // The network's bits are the high ones; a shift of 32 would be undefined.
    *mask = bits == 0 ? 0u : ~0u << (32 - bits);
    *address = ntohl(parsed.s_addr) & *mask;
    return true;
}

}  // namespace

PeerFilter::Parsed PeerFilter::Parse(const char* text, PeerFilter* filter) {
    PeerFilter parsed;
    std::size_t entries = 0;
    for (const char* p = text;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        const char* end = p;
        while (*end != '\0' && *end != ',' && *end != ' ' && *end != '\t') ++end;
        Entry entry{};
        if (!ParseEntry(p, static_cast<std::size_t>(end - p), &entry.address, &entry.mask)) return Parsed::kInvalid;
        // Entries past the limit are still read, so that an invalid one is
        // named as such rather than as one too many.
        if (entries < kMaxEntries) {
            parsed.entries_[entries] = entry;
            // Only a /0 entry has a zero mask, and that one entry makes AllowsAny true.
            if (entry.mask == 0) parsed.any_ = true;
        }
        ++entries;
        p = end;
    }
    // An empty string, or one of separators only, gives no entry and is refused.
    if (entries == 0) return Parsed::kInvalid;
    if (entries > kMaxEntries) return Parsed::kTooMany;
    parsed.count_ = entries;
    *filter = parsed;
    return Parsed::kValid;
}

std::string PeerFilter::ParseSetting(const char* name, const char* text, PeerFilter* filter) {
    const Parsed result = Parse(text, filter);
    if (result == Parsed::kValid) return "";
    // A value of any length is refused with one short line.
    const std::size_t length = std::strlen(text);
    std::string line = std::string("halvik: ") + name + "=\"";
    // A 200-character value is shown as its first 64 characters, then ..." (200 characters).
    if (length > kShownChars) {
        line += std::string(text, kShownChars) + "...\" (" + std::to_string(length) + " characters)";
    } else {
        line += std::string(text) + "\"";
    }
    line += " is not valid: ";
    const std::string limit = std::to_string(kMaxEntries);
    if (result == Parsed::kTooMany) {
        line += "more than " + limit + " addresses or networks; at most " + limit;
    } else {
        line += "expected IPv4 addresses or networks (a.b.c.d or a.b.c.d/bits), separated by commas, at most " + limit;
    }
    return line;
}

bool PeerFilter::Allows(const sockaddr_in& peer) const {
    // A default-constructed filter holds no entries and admits every peer.
    if (count_ == 0) return true;
    if (peer.sin_family != AF_INET) return false;
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    for (std::size_t i = 0; i < count_; ++i)
        if ((address & entries_[i].mask) == entries_[i].address) return true;
    return false;
}

std::string PeerAddress(const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}
