// halvik-scope's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/scope/Options.h"

namespace halvik::test {
namespace {

TEST(ScopeOptions, ReadsTheCommandLine) {
    struct Case {
        // The arguments that follow the program's name.
        std::vector<const char*> args;
        std::string error;  // "" for a valid line
        std::string host;
        int port;
        double seconds;
        // Cases without --serve expect an empty serve host and serve port 0.
        std::string serveHost = "";
        int servePort = 0;
    };
    // Each bad --serve value, including a missing one, gets this same message.
    const std::string badServe = "--serve needs [ADDRESS:]PORT";
    const Case cases[] = {
        {{}, "", "127.0.0.1", 3100, 0.0},
        {{"rig-pc:3200", "--seconds", "2.5"}, "", "rig-pc", 3200, 2.5},
        {{"--host", "10.0.0.7", "--port", "3101"}, "", "10.0.0.7", 3101, 0.0},
        {{"::1"}, "", "::1", 3100, 0.0},
        {{"fe80::1:2"}, "", "fe80::1:2", 3100, 0.0},
        {{"[::1]:3200"}, "", "::1", 3200, 0.0},
        {{"[::1]"}, "", "::1", 3100, 0.0},
        {{"[::1"}, "address must be HOST, HOST:PORT or [IPv6]:PORT, not \"[::1\"", "", 0, 0},
        {{"rig-pc:"}, "address must be HOST, HOST:PORT or [IPv6]:PORT, not \"rig-pc:\"", "", 0, 0},
        {{"--serve", "8080"}, "", "127.0.0.1", 3100, 0.0, "127.0.0.1", 8080},
        {{"--serve", "0"}, "", "127.0.0.1", 3100, 0.0, "127.0.0.1", 0},
        {{"--serve", "0.0.0.0:8080"}, "", "127.0.0.1", 3100, 0.0, "0.0.0.0", 8080},
        {{"--serve", "[::1]:8081", "[::1]:3200"}, "", "::1", 3200, 0.0, "::1", 8081},
        {{"--serve", "lab-pc"}, badServe, "", 0, 0},
        {{"--serve", "::1"}, badServe, "", 0, 0},
        {{"--serve", "70000"}, badServe, "", 0, 0},
        {{"--serve"}, badServe, "", 0, 0},
        {{"--seconds", "0"}, "--seconds needs a positive number of seconds", "", 0, 0},
        {{"--port", "70000"}, "--port needs a port number from 1 to 65535", "", 0, 0},
        {{"--port", "0"}, "--port needs a port number from 1 to 65535", "", 0, 0},
        {{"--csv"}, "--csv needs a file name", "", 0, 0},
        {{"--colour"}, "unknown argument \"--colour\"", "", 0, 0},
        // The plot over the CSV, under another spelling of the name too.
        {{"--csv", "run.out", "--svg", "run.out"}, "--svg run.out is the same file as the output --csv run.out: not written",
         "", 0, 0},
        {{"--csv", "run.out", "--svg", "./run.out"},
         "--svg ./run.out is the same file as the output --csv run.out: not written", "", 0, 0},
    };
    for (const Case& c : cases) {
        // ParseOptions takes a whole argv, so the program's name goes first.
        std::vector<const char*> argv = {"halvik-scope"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        scope::Options o;
        // The returned error is empty for a valid line.
        const std::string error = scope::ParseOptions(static_cast<int>(argv.size()), argv.data(), o);
        // Each failure is labelled with the first two arguments, or "(none)".
        SCOPED_TRACE(testing::Message() << (argv.size() > 1 ? argv[1] : "(none)") << " "
                                        << (argv.size() > 2 ? argv[2] : ""));
        EXPECT_EQ(error, c.error);
        // The parsed options are compared only for valid lines.
        if (c.error.empty()) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
            // Exact equality holds because 2.5, the only seconds value parsed, is exact in binary.
            EXPECT_EQ(o.seconds, c.seconds);
            EXPECT_EQ(o.serveHost, c.serveHost);
            EXPECT_EQ(o.servePort, c.servePort);
        }
    }
}

}  // namespace
}  // namespace halvik::test
