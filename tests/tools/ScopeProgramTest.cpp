// The halvik-scope program recording from a stand-in stream server (its
// live page: ScopeWebTest.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/TestHelpers.h"
#include "tests/tools/ScopeProcess.h"
#include "tests/tools/SvgTraces.h"
#include "tests/tools/TestStreamServer.h"
#include "tools/scope/CsvWriter.h"

namespace halvik::test {
namespace {

// The recorder at each way of naming the controller's address, recording a
// stream that the controller ends.
TEST(ScopeProgram, RecordsAWholeStreamToCsvAndSvg) {
    struct Case {
        std::string listen;
        std::vector<std::string> args;  // "P" stands for the server's port
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1:P"}},
        {"::1", {"[::1]:P"}},
        {"::1", {"::1", "--port", "P"}},
        {"::1", {"--host", "::1", "--port", "P"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TestStreamServer server(c.listen);
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            if (a.find('P') != std::string::npos) a.replace(a.find('P'), 1, std::to_string(server.Port()));
        }
        ScopeProcess scope(args);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send(Numbered(400)));
        server.CloseClient();
        ASSERT_EQ(scope.Wait(), 0) << scope.Read("out") << scope.Read("err");

        ExpectNumberedCsv(scope.Read("csv"), 400);
        const std::string svg = scope.Read("svg");
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
        const Traces t = ParseTraces(svg);
        ExpectTracesInsideTheirPanels(t);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(t.points[s].size(), 400u) << "panel " << s;
        EXPECT_NE(scope.Read("out").find("halvik-scope: the controller ended the stream; 400 records"),
                  std::string::npos)
            << scope.Read("out");
    }
}

// A recorder that is killed leaves the CSV of what it had received a second
// before.
TEST(ScopeProgram, CsvIsOnDiskWhileTheRunGoesOn) {
    TestStreamServer server;
    ScopeProcess scope({"--port", std::to_string(server.Port())});
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send(Numbered(100)));
    const std::string last = scope::CsvRow(99, Numbered(100)[99]);
    EXPECT_TRUE(WaitUntil([&] { return scope.Read("csv").find(last) != std::string::npos; }, 30s))
        << "the CSV holds " << scope.Read("csv").size() << " bytes";
    scope.Kill();
    ExpectNumberedCsv(scope.Read("csv"), 100);
}

// A full disk under either file: one line names it and the reason, the
// other file is still written whole, nothing says "wrote", and the status is
// 1. A CSV that fails is said at its next flush, while the stream goes on.
TEST(ScopeProgram, AFileThatCannotBeWrittenIsSaidOnceAndEndsNonZero) {
    for (const std::string flag : {"--csv", "--svg"}) {
        SCOPED_TRACE(flag);
        TestStreamServer server;
        ScopeProcess scope({"--port", std::to_string(server.Port()), flag, "/dev/full"});
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send(Numbered(400)));
        const std::string line = "halvik-scope: cannot write /dev/full: No space left on device\n";
        if (flag == "--csv") {
            EXPECT_TRUE(WaitUntil([&] { return scope.Read("err") == line; }, 30s)) << scope.Read("err");
        }
        server.CloseClient();
        EXPECT_EQ(scope.Wait(), 1) << scope.Read("out");
        EXPECT_EQ(scope.Read("err"), line);
        EXPECT_EQ(scope.Read("out").find("wrote"), std::string::npos) << scope.Read("out");
        if (flag == "--csv") {
            EXPECT_EQ(ParseTraces(scope.Read("svg")).points.at(0).size(), 400u);
        } else {
            ExpectNumberedCsv(scope.Read("csv"), 400);
        }
    }
}

// The controller serves one client at a time; a recorder that connects
// meanwhile waits in its queue, where no record comes (the stand-in server
// that has not accepted it). The recorder says so, and ends with status 1 and
// no file if nothing ever came; once it is served it records as any other.
TEST(ScopeProgram, WaitingBehindAnotherClientIsSaidAndNoRecordIsNoSuccess) {
    const std::string behind = "another client may hold the stream; waiting behind it\n";
    {
        TestStreamServer server;
        ScopeProcess scope({"--port", std::to_string(server.Port())});
        EXPECT_TRUE(WaitUntil([&] { return scope.Read("out").find(behind) != std::string::npos; }, 30s))
            << scope.Read("out");
        scope.Signal(SIGTERM);
        EXPECT_EQ(scope.Wait(), 1) << scope.Read("out") << scope.Read("err");
        EXPECT_NE(scope.Read("out").find("halvik-scope: stopped; no record came (another client may hold the stream); "
                                         "nothing written\n"),
                  std::string::npos)
            << scope.Read("out");
        EXPECT_EQ(::access(scope.Path("csv").c_str(), F_OK), -1);
        EXPECT_EQ(::access(scope.Path("svg").c_str(), F_OK), -1);
    }
    TestStreamServer server;
    ScopeProcess scope({"--port", std::to_string(server.Port())});
    EXPECT_TRUE(WaitUntil([&] { return scope.Read("out").find(behind) != std::string::npos; }, 30s))
        << scope.Read("out");
    ASSERT_TRUE(server.Accept());  // the other client has gone
    ASSERT_TRUE(server.Send(Numbered(100)));
    server.CloseClient();
    EXPECT_EQ(scope.Wait(), 0) << scope.Read("out") << scope.Read("err");
    ExpectNumberedCsv(scope.Read("csv"), 100);
}


TEST(ScopeProgram, AHostThatCannotBeResolvedEndsAtOnceWithOneLine) {
    ScopeProcess scope({"no-such-host.invalid:3100"});
    EXPECT_EQ(scope.Wait(), 2);
    const std::string err = scope.Read("err");
    EXPECT_EQ(err.rfind("halvik-scope: cannot resolve host no-such-host.invalid: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(scope.Read("out"), "");
}

}  // namespace
}  // namespace halvik::test
