// The controller session of the veth tests against a scripted agent on loopback: a block that
// arrives cut at the end of a wait is found whole by the next one.
#include "vethSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vq::test {
namespace {

// A listening socket on a free loopback port; the test writes what the agent would.
class scriptedAgent {
public:
    scriptedAgent() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~scriptedAgent() {
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }
    bool accept() { return (peer = ::accept(listener, nullptr, nullptr)) >= 0; }
    bool write(const std::string& text) {
        return ::send(peer, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }

    uint16_t port = 0;

private:
    int listener = -1, peer = -1;
};

struct cutCase {
    const char* name;
    size_t cutAt;   // bytes of the event block sent before the first wait ends
};

class vethSessionCut : public ::testing::TestWithParam<cutCase> {};

TEST_P(vethSessionCut, aBlockCutAtAWaitsEndIsFoundWholeByTheNextWait) {
    scriptedAgent agent;
    ASSERT_NE(agent.port, 0);
    controller c(agent.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(agent.accept());

    const std::string event = "event l1 data 0102\n" + eventLine;
    const size_t cut = std::min(GetParam().cutAt, event.size() - 1);
    ASSERT_TRUE(agent.write(event.substr(0, cut)));
    c.collect(200);   // ends with the block still cut
    EXPECT_TRUE(c.allEvents().empty());
    // The rest of the event, then a whole reply in the same write.
    ASSERT_TRUE(agent.write(event.substr(cut) + "done\n" + okLine));
    EXPECT_EQ(c.waitEvent("event l1 data"), "event l1 data 0102\n");
    EXPECT_EQ(c.allEvents().size(), 1u);

    // The reply that came behind the event is the answer to the next command, not lost.
    std::string reply;
    EXPECT_TRUE(c.command("ping 1", reply));
    EXPECT_EQ(reply, "done\n");
}

INSTANTIATE_TEST_SUITE_P(cuts, vethSessionCut,
                         ::testing::Values(cutCase{"inTheText", 7}, cutCase{"inTheEndMarker", 30},
                                           cutCase{"beforeTheMarkersLineEnd", 41}),
                         [](const ::testing::TestParamInfo<cutCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vq::test
