// Who may connect: the settings' parser, the line that refuses a setting, and
// the lines about refused connections.
#include "net/PeerFilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/RefusalLog.h"
#include "tests/support/TestHelpers.h"

namespace halvik::test {
namespace {

// A malformed address in a case fails the test here rather than quietly becoming 0.0.0.0.
sockaddr_in Host(const char* dotted) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, dotted, &peer.sin_addr), 1) << dotted;
    return peer;
}

std::string Addresses(int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) list += (i > 1 ? "," : "") + std::string("10.0.0.") + std::to_string(i);
    return list;
}

TEST(PeerFilter, ParsesAddressesAndNetworksAndRefusesEverythingElse) {
    using Parsed = PeerFilter::Parsed;
    struct Case {
        std::string text;
        Parsed parsed;
        bool any;
        std::vector<const char*> allowed;
        std::vector<const char*> refused;
    };
    // Sixteen entries are the most accepted; the same list is used both as a valid case and as the
    // prefix of an invalid one.
    const std::string sixteen = Addresses(16);
    // The seventeenth entry "vision-pc" yields kInvalid, not kTooMany, so a bad entry outranks the
    // count; "/-0", "/+8" and "/008" refuse signs and leading zeros in the bits; "" and " , " show
    // that a list with no entry is refused.
    const Case cases[] = {
        {"0.0.0.0/0", Parsed::kValid, true, {"1.2.3.4", "255.255.255.255", "0.0.0.0"}, {}},
        {"192.168.1.20, 0.0.0.0/0", Parsed::kValid, true, {"8.8.8.8"}, {}},
        {"10.0.0.0/8", Parsed::kValid, false, {"10.1.2.3", "10.255.255.255", "10.0.0.0"},
         {"172.16.5.0", "11.0.0.0", "9.255.255.255", "138.0.0.0"}},
        {"192.168.1.0/24", Parsed::kValid, false, {"192.168.1.77", "192.168.1.0"}, {"192.168.2.1", "192.168.0.255"}},
        {"192.168.1.20/32", Parsed::kValid, false, {"192.168.1.20"}, {"192.168.1.21", "192.168.1.4"}},
        {"192.168.1.20", Parsed::kValid, false, {"192.168.1.20"}, {"192.168.1.21"}},
        // Host bits beyond the network's are ignored: this is 10.0.0.0/8.
        {"10.1.2.3/8", Parsed::kValid, false, {"10.200.0.1"}, {"11.1.2.3"}},
        {"127.0.0.1,10.0.0.0/8\t192.168.1.1", Parsed::kValid, false, {"127.0.0.1", "10.9.9.9", "192.168.1.1"},
         {"127.0.0.2"}},
        {sixteen, Parsed::kValid, false, {"10.0.0.1", "10.0.0.16"}, {"10.0.0.17"}},
        {Addresses(17), Parsed::kTooMany, false, {}, {}},
        {sixteen + ",vision-pc", Parsed::kInvalid, false, {}, {}},
        {"", Parsed::kInvalid, false, {}, {}},
        {" , ", Parsed::kInvalid, false, {}, {}},
        {"vision-pc", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4/-0", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4/+8", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4/33", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4/", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4/008", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4/8/8", Parsed::kInvalid, false, {}, {}},
        {"1.2.3", Parsed::kInvalid, false, {}, {}},
        {"1.2.3.4.5", Parsed::kInvalid, false, {}, {}},
        {"256.1.1.1", Parsed::kInvalid, false, {}, {}},
        {"::1", Parsed::kInvalid, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        PeerFilter filter = PeerFilter::Loopback();
        EXPECT_EQ(PeerFilter::Parse(c.text.c_str(), &filter), c.parsed);
        if (c.parsed != Parsed::kValid) {
            // A refused setting leaves the filter as it was.
            EXPECT_TRUE(filter.Allows(Host("127.0.0.1")));
            EXPECT_FALSE(filter.Allows(Host("10.0.0.1")));
            continue;
        }
        // AllowsAny holds only where an entry is a /0 network, even when other entries are listed
        // beside it.
        EXPECT_EQ(filter.AllowsAny(), c.any);
        for (const char* host : c.allowed) EXPECT_TRUE(filter.Allows(Host(host))) << host;
        for (const char* host : c.refused) EXPECT_FALSE(filter.Allows(Host(host))) << host;
    }
}

TEST(PeerFilter, RefusedSettingIsSaidInOneShortLineThatNamesTheLimit) {
    // The 100000-character value checks that the line stays short: a value over 64 characters is
    // cut to its first 64 plus "..." and its length in characters, as with the 160-character
    // seventeen-address list.
    const std::string huge(100000, '1');
    struct Case {
        const char* what;
        std::string text;
        std::string line;  // empty: valid
    };
    const Case cases[] = {
        {"valid", "192.168.1.20", ""},
        {"no address", "vision-pc",
         "halvik: HALVIK_STREAM_PEERS=\"vision-pc\" is not valid: expected IPv4 addresses or networks (a.b.c.d or "
         "a.b.c.d/bits), separated by commas, at most 16"},
        {"seventeen addresses", Addresses(17),
         "halvik: HALVIK_STREAM_PEERS=\"" + Addresses(17).substr(0, 64) +
             "...\" (" + std::to_string(Addresses(17).size()) +
             " characters) is not valid: more than 16 addresses or networks; at most 16"},
        {"a value of 100 kB", huge,
         "halvik: HALVIK_STREAM_PEERS=\"" + huge.substr(0, 64) +
             "...\" (100000 characters) is not valid: expected IPv4 addresses or networks (a.b.c.d or "
             "a.b.c.d/bits), separated by commas, at most 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerFilter filter;
        // ParseSetting returns an empty string for a valid value and otherwise the one line that
        // refuses it, naming the limit of 16.
        EXPECT_EQ(PeerFilter::ParseSetting("HALVIK_STREAM_PEERS", c.text.c_str(), &filter), c.line);
    }
}

// A host refused again and again is said once per interval, with a count; each
// host on its own; the count is said when its interval ends, also when the host
// has stopped trying.
TEST(RefusalLog, SaysEachHostOncePerIntervalWithACount) {
    // Hosts are passed as 32-bit values in host order and printed dotted.
    const std::uint32_t a = 0x7F000002u;  // 127.0.0.2
    const std::uint32_t b = 0x0A000001u;  // 10.0.0.1
    constexpr long kInterval = RefusalLog::kIntervalMs;
    StdoutCapture out;
    RefusalLog log("MatlabNet");
    // Flush returns -1 when no count is waiting, and otherwise the milliseconds until the next
    // pending interval ends.
    EXPECT_EQ(log.Flush(0), -1) << "a count held with nothing refused";
    log.Refused(a, 1000);
    // Refusals at 1001 to 5999 are 4999 calls inside a's interval, so they are counted, not
    // printed.
    for (long t = 1001; t < 1000 + 5000; ++t) log.Refused(a, t);  // 4999 more in 5 s
    log.Refused(b, 2000);
    EXPECT_EQ(out.Text(),
              "MatlabNet: refused the connection from 127.0.0.2\n"
              "MatlabNet: refused the connection from 10.0.0.1\n");
    // At 6000, a's interval, which began at 1000, has 1000 + kInterval - 6000 ms left; b's count
    // is zero, so b holds nothing back.
    EXPECT_EQ(log.Flush(6000), 1000 + kInterval - 6000);
    EXPECT_EQ(log.Flush(1000 + kInterval), -1) << "b's count was nothing";
    EXPECT_EQ(out.Text(),
              "MatlabNet: refused the connection from 127.0.0.2\n"
              "MatlabNet: refused the connection from 10.0.0.1\n"
              "MatlabNet: refused 4999 more connections from 127.0.0.2 in the last 10 s\n");
    // Within the interval after that line: counted; after a quiet interval: said
    // at once.
    log.Refused(a, 1000 + kInterval + 1);
    // The refusal at 1000 + kInterval + 1 falls inside the interval opened by the summary line, so
    // it is counted and printed at that interval's end, in the singular "1 more connection".
    EXPECT_EQ(log.Flush(1000 + 2 * kInterval), -1);
    // After a whole quiet interval, the host is printed at once as a first refusal again.
    log.Refused(a, 1000 + 4 * kInterval);
    EXPECT_EQ(out.Text().substr(out.Text().find("4999")),
              "4999 more connections from 127.0.0.2 in the last 10 s\n"
              "MatlabNet: refused 1 more connection from 127.0.0.2 in the last 10 s\n"
              "MatlabNet: refused the connection from 127.0.0.2\n");
}

// More hosts than the log remembers: the one said longest ago gives way, and
// its count is said rather than lost.
TEST(RefusalLog, HostThatGivesWaySaysItsCountFirst) {
    StdoutCapture out;
    RefusalLog log("VisionNet");
    log.Refused(0x0A000000u, 0);
    log.Refused(0x0A000000u, 1);
    for (std::uint32_t h = 1; h < RefusalLog::kHosts; ++h) log.Refused(0x0A000000u + h, 10 + h);
    const std::string before = out.Text();
    log.Refused(0x0B000000u, 100);
    EXPECT_EQ(out.Text().substr(before.size()),
              "VisionNet: refused 1 more connection from 10.0.0.0 in the last 10 s\n"
              "VisionNet: refused the connection from 11.0.0.0\n");
}

}  // namespace
}  // namespace halvik::test
