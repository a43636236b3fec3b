// Setting up both links: binding signals and a port already in use.
#include <memory>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "net/LinkServer.h"
#include "net/MatlabNet.h"
#include "net/PeerFilter.h"
#include "net/VisionNet.h"
#include "tests/net/NetTestSupport.h"

namespace halvik::test {
namespace {

TEST(LinkSetUp, AddSignalBindsOnlyElementsInRangeAndOnlyBeforeInit) {
    double a = 0, b = 0;
    MatlabNet stream;
    stream.AddSignal(-1, &a);
    stream.AddSignal(4, &a);
    for (double* s : stream.signals) EXPECT_EQ(s, nullptr);
    stream.AddSignal(3, &b);
    EXPECT_EQ(stream.signals[3], &b);

    VisionNet vision;
    vision.AddSignal(-1, &a);
    vision.AddSignal(3, &a);
    for (double* s : vision.signals) EXPECT_EQ(s, nullptr);
    vision.AddSignal(2, &b);
    EXPECT_EQ(vision.signals[2], &b);

    // The process's links are initialised: their bindings stay.
    MatlabNet& streamLink = StreamLink();
    streamLink.AddSignal(0, &a);
    EXPECT_EQ(streamLink.signals[0], &streamSignals[0]);
    VisionNet& visionLink = VisionLink();
    visionLink.AddSignal(0, &a);
    EXPECT_EQ(visionLink.signals[0], &visionSignals[0]);
}

// A second link on the same port: the process's own link holds it, as
// another program would.
TEST(LinkSetUp, PortInUseIsReportedAndTheProgramRunsOnWithoutThatLink) {
    struct Case {
        const char* what;
        std::function<int(double*)> initSecond;  // binds the signals, runs Init, returns its result
        std::function<bool()> secondConnected;
        const char* message;
    };
    // Init fails before any thread exists, so the second links can go.
    std::unique_ptr<MatlabNet> secondStream;
    std::unique_ptr<VisionNet> secondVision;
    const Case cases[] = {
        {"stream, port 3100",
         [&](double* s) {
             StreamLink();
             secondStream = std::make_unique<MatlabNet>();
             for (int i = 0; i < 4; ++i) secondStream->AddSignal(i, &s[i]);
             return secondStream->Init(800.0, 14);
         },
         [&] {
             secondStream->Process();
             return secondStream->connected.load();
         },
         "MatlabNet:tcpIpInit: error binding socket: Address already in use\n"},
        {"vision, port 3490",
         [&](double* s) {
             VisionLink();
             secondVision = std::make_unique<VisionNet>();
             for (int i = 0; i < 3; ++i) secondVision->AddSignal(i, &s[i]);
             return secondVision->Init(800.0, 14);
         },
         [&] {
             secondVision->Process();
             return secondVision->connected.load();
         },
         "VisionNet:tcpIpInit: error binding socket: Address already in use\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double signals[4] = {};
        std::string printed;
        int result = 0;
        {
            StdoutCapture out;
            result = c.initSecond(signals);
            printed = out.Text();
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(printed, c.message);
        // No task: the link stays unconnected and its Process does nothing.
        EXPECT_FALSE(c.secondConnected());
    }
    EXPECT_EQ(secondStream->chid, -1) << "a task was started without a socket";
    EXPECT_EQ(secondVision->chid, -1) << "a task was started without a socket";

    // The link that holds the port serves on.
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(MatlabNet::kPort));
    MatlabNet& stream = StreamLink();
    ASSERT_TRUE(WaitUntil([&] { return stream.connected.load(); }));
    streamSignals[0] = 42.0;
    stream.Process();
    double record[4];
    ASSERT_TRUE(client.ReadExactly(record, sizeof record));
    EXPECT_EQ(record[0], 42.0);
    client.Close();
    EXPECT_TRUE(WaitUntil([&] {
        stream.Process();
        return !stream.connected;
    }));
}

// A host that a link refuses and that reconnects in a loop: one line, not one
// per connection, and every connection closed before a byte of it is read.
// Both links accept through the same code; each says it under its own name.
TEST(LinkSetUp, RefusedHostReconnectingInALoopIsSaidOnceAndClosedEveryTime) {
    struct Case {
        const char* what;
        int port;
        std::function<LinkServer*(const PeerFilter&)> start;
        const char* line;
    };
    double streamed[4] = {};
    double seen[3] = {};
    std::atomic<int> camera{0};
    const Case cases[] = {
        {"stream", MatlabNet::kPort,
         [&](const PeerFilter& peers) -> LinkServer* {
             auto* link = new MatlabNet();  // lives, as the program's, until the process ends
             for (int i = 0; i < 4; ++i) link->AddSignal(i, &streamed[i]);
             link->SetPeers(peers);
             return link->Init(800.0, 14) == 1 ? link : nullptr;
         },
         "MatlabNet: refused the connection from 127.0.0.1\n"},
        {"vision", VisionNet::kPort,
         [&](const PeerFilter& peers) -> LinkServer* {
             auto* link = new VisionNet();
             for (int i = 0; i < 3; ++i) link->AddSignal(i, &seen[i]);
             link->BindCamera(&camera);
             link->SetPeers(peers);
             return link->Init(800.0, 14) == 1 ? link : nullptr;
         },
         "VisionNet: refused the connection from 127.0.0.1\n"},
    };
    PeerFilter elsewhere;
    ASSERT_EQ(PeerFilter::Parse("10.0.0.0/8", &elsewhere), PeerFilter::Parsed::kValid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        ASSERT_TRUE(WaitForFreePort(c.port));
        LinkServer* link = c.start(elsewhere);
        ASSERT_NE(link, nullptr);
        for (int i = 0; i < 200; ++i) {
            LoopbackClient client;
            ASSERT_TRUE(client.Connect(c.port)) << "connection " << i;
            char byte = 0;
            ASSERT_FALSE(client.ReadExactly(&byte, 1)) << "connection " << i << " was served";
        }
        EXPECT_FALSE(link->connected);
        EXPECT_EQ(out.Text(), c.line);
    }
}

}  // namespace
}  // namespace halvik::test
