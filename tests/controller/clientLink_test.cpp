// The link against the real agent (quillmar's server in this process on a free port) and against
// a socat fake agent: connecting by address and by name, the states it passes, an agent that goes
// away and comes back, an address where nothing listens, and the keep-alive.
#include "controllerTestUtil.h"

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "core/util/textConversion.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <poll.h>

namespace vq::test {
namespace {

TEST(agentLink, connectsByAddressAndByNameThroughItsStates) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        recordingClient link;
        link.setAddress(host + ":" + std::to_string(agent.port()));
        // Commands are not sent while the link is down.
        std::string reply;
        EXPECT_FALSE(link.sendRequest(reply, "get prot", false, nullptr, nullptr));
        ASSERT_TRUE(link.launch());
        ASSERT_TRUE(link.connect());
        ASSERT_TRUE(link.waitState(clientEstablished));
        EXPECT_EQ(link.seen(), (std::vector<int32_t>{clientStartConnect, clientConnecting, clientConnected,
                                                      clientEstablished}));
        EXPECT_TRUE(link.setMultipleAccess(true));
        EXPECT_TRUE(link.getMultipleAccess());
        EXPECT_TRUE(link.setMultipleAccess(false));
        EXPECT_FALSE(link.getMultipleAccess());
        EXPECT_EQ(link.logs.count("connected to " + host), 1);
    }
}

TEST(agentLink, survivesAnAgentRestart) {
    const int offset = freePortOffset();
    auto agent = std::make_unique<server>(offset, nullptr);
    ASSERT_TRUE(agent->launch());
    ASSERT_EQ(agent->waitStarted(waitMs), 1);

    recordingClient link;
    link.setConnectTimeout(300);
    link.setAddress("127.0.0.1:" + std::to_string(server::basePort + offset));
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientEstablished));
    link.clearSeen();

    agent->stop();
    agent.reset();
    ASSERT_TRUE(eventually([&] { return link.passed({clientDisconnected, clientStartConnect, clientConnecting}); }));
    std::string reply;
    EXPECT_FALSE(link.sendRequest(reply, "get prot", false, nullptr, nullptr));

    agent = std::make_unique<server>(offset, nullptr);
    ASSERT_TRUE(agent->launch());
    ASSERT_EQ(agent->waitStarted(waitMs), 1);
    ASSERT_TRUE(link.waitState(clientEstablished));
    EXPECT_TRUE(link.passed({clientDisconnected, clientStartConnect, clientConnecting, clientConnected,
                             clientEstablished}));
    EXPECT_GE(link.logs.count("disconnnected from"), 1);
    EXPECT_TRUE(link.sendRequest(reply, "get multiple_access", false, nullptr, nullptr));
    EXPECT_EQ(reply, "0");
    link.shutdownAndWait();
    agent->stop();
}

// A reconnect asks for a connection where there is none; a link that is up, in its first second
// or later, keeps its connection and the requests on it.
TEST(agentLink, aReconnectLeavesALinkThatIsUpAlone) {
    fakeAgent agent{answerScript("")};
    recordingClient link;
    link.setConnectTimeout(300);
    link.setAddress(agent.address());
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    link.clearSeen();
    EXPECT_TRUE(link.reconnect());
    ASSERT_TRUE(link.waitState(clientEstablished));
    EXPECT_TRUE(link.reconnect());
    EXPECT_EQ(link.get("x", "y"), "get \"x\" \"y\"");
    EXPECT_EQ(link.seen(), std::vector<int32_t>{clientEstablished});
    EXPECT_EQ(link.logs.count("attempting to connect to"), 1);
}

TEST(agentLink, retriesWhereNothingListens) {
    recordingClient link;
    link.setConnectTimeout(150);
    link.setAddress("127.0.0.1:" + std::to_string(freeTcpPort()));
    link.launch();
    link.connect();
    ASSERT_TRUE(eventually([&] { return link.logs.count("failed to connect to") >= 2; }));
    EXPECT_TRUE(link.passed({clientStartConnect, clientConnecting, clientStartConnect, clientConnecting}));
    EXPECT_GE(link.logs.count("attempting to connect to"), 2);
}

// An agent that serves another controller closes a second link at once: the second link says
// so and tries again a tenth of a second later, while the first keeps being answered.
TEST(agentLink, aLinkTheAgentClosesAtOnceTriesAgainATenthOfASecondLater) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    const std::string address = "127.0.0.1:" + std::to_string(agent.port());
    recordingClient first;
    first.setAddress(address);
    first.launch();
    first.connect();
    ASSERT_TRUE(first.waitState(clientEstablished));
    recordingClient second;
    second.setAddress(address);
    second.launch();
    second.connect();
    ASSERT_TRUE(eventually([&] { return second.logs.count("error from") >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ten attempts a second at most (and the ones before the wait), not thousands.
    EXPECT_LE(second.logs.count("attempting to connect to"), int(seconds * 10) + 3);
    std::string reply;
    EXPECT_TRUE(first.sendRequest(reply, "get multiple_access", false, nullptr, nullptr));
    EXPECT_EQ(reply, "0");
    second.shutdownAndWait();
    first.shutdownAndWait();
}

// The idle link's "ping" carries the calendar seconds and goes out 8 s after the last request.
TEST(agentLink, anIdleLinkPingsEveryEightSeconds) {
    fakeAgent agent(answerScript(R"(    ping\ *) ok "pong ${line#ping }" ;;
)"));
    recordingClient link;
    link.setAddress(agent.address());
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.waitCaptured("ping ", 12000));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
    EXPECT_GE(waited, 7.5);
    EXPECT_LE(waited, 10.0);
    const std::string line = agent.captured();
    ASSERT_EQ(line.compare(0, 5, "ping "), 0) << line;
    EXPECT_NEAR(double(toInt(line.c_str() + 5)), double(currentTimeSeconds()), 3.0);
    // Its reply reaches nobody: the next caller gets its own.
    std::string reply;
    EXPECT_TRUE(link.sendRequest(reply, "hello", false, nullptr, nullptr));
    EXPECT_EQ(reply, "hello");
}

// Against the real agent with a fast keep-alive: the pings' replies never reach a caller, while
// a value that is "pong" still does.
TEST(agentLink, pongValuesReachTheirCallers) {
    runningAgent agent;
    recordingClient link;
    link.setKeepAliveInterval(15);
    link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    ASSERT_TRUE(link.sendCommand("new/\"pong\" phy \"vq-none-pong\"", false, nullptr, nullptr));
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(link.get("pong", "tag"), "pong");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_GE(link.logs.count("keepalive ["), 10);
    agent->removeAllLayers();
}

// A fake agent on a local socket answers the first command line with one line that never ends:
// the link lets it go at the cap, fails the request at once (no time-out) and says why.
TEST(agentLink, aReplyWithoutEndDropsTheLinkAtTheCap) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    constexpr size_t offered = 64u << 20;
    std::atomic<size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread fake([&] {
        pollfd p{listener, POLLIN, 0};
        while (!stop && ::poll(&p, 1, 50) <= 0) {
        }
        if (stop) return;
        const int c = ::accept(listener, nullptr, nullptr);
        char byte = 0;
        while (byte != '\n' && ::recv(c, &byte, 1, 0) == 1) {
        }
        const std::string chunk(1 << 16, 'x');
        while (!stop && sent < offered) {
            const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(c);
    });

    recordingClient link(nullptr, 3);
    link.setAddress("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    link.setRequestTimeout(30);
    std::string reply;
    requestResult result;
    EXPECT_FALSE(link.sendAndWait(reply, result, false, nullptr, nullptr, "get prot"));
    EXPECT_NE(result.status, 3);   // failed by the drop, not by the request's time-out
    EXPECT_TRUE(link.droppedOversizedReply());
    EXPECT_EQ(link.logs.count("without ending its reply; connection dropped"), 1) << link.logs.joined();
    EXPECT_LT(sent.load(), offered);   // the link stopped reading the endless line
    stop = true;
    fake.join();
    link.shutdownAndWait();
    ::close(listener);
}

} // namespace
} // namespace vq::test
