#include "net/PeerFilter.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

PeerFilter PeerFilter::Loopback() {
    PeerFilter filter;
    filter.entries_[0] = {0x7F000000u, 0xFF000000u};
    filter.count_ = 1;
    return filter;
}

bool PeerFilter::Parse(const char* text, PeerFilter* filter) {
    PeerFilter parsed;
    const char* p = text;
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        const char* end = p;
        while (*end != '\0' && *end != ',' && *end != ' ' && *end != '\t') ++end;
        char entry[32];
        const std::size_t length = static_cast<std::size_t>(end - p);
        if (length >= sizeof entry || parsed.count_ == kMaxEntries) return false;
        std::memcpy(entry, p, length);
        entry[length] = '\0';
        int bits = 32;
        if (char* slash = std::strchr(entry, '/'); slash != nullptr) {
            *slash = '\0';
            char* bitsEnd = nullptr;
            const long value = std::strtol(slash + 1, &bitsEnd, 10);
            if (slash[1] == '\0' || *bitsEnd != '\0' || value < 0 || value > 32) return false;
            bits = static_cast<int>(value);
        }
        in_addr address{};
        if (inet_pton(AF_INET, entry, &address) != 1) return false;
        const std::uint32_t mask = bits == 0 ? 0u : ~0u << (32 - bits);
        parsed.entries_[parsed.count_++] = {ntohl(address.s_addr) & mask, mask};
        p = end;
    }
    if (parsed.count_ == 0) return false;
    *filter = parsed;
    return true;
}

bool PeerFilter::Allows(const sockaddr_in& peer) const {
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
