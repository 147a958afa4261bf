// The "new" command over real loopback connections: framing of its replies, the case folding
// of unquoted type words, events of a constructed layer reaching the controller, and the same
// conversation driven by socat.
#include "agentTestUtil.h"
#include "constructTestLayers.h"

#include <gtest/gtest.h>

#include "link/lowLevelIf.h"

#include <cstdio>

namespace vq::test {
namespace {

std::string num(protocol* p) {
    return p ? std::to_string(p->getInstanceId()) : std::string("?");
}

class constructionOverSockets : public testing::Test {
protected:
    void SetUp() override {
        registerFakeStackTypes();
        base->setTag("base");
    }
    void TearDown() override { agent->removeAllLayers(); }

    layerTypeSnapshot snapshot;
    std::shared_ptr<lowLevelIf> base = std::make_shared<lowLevelIf>();
    runningAgent agent;
};

TEST_F(constructionOverSockets, repliesAreFramedAndEventsFollowConstruction) {
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("new/t1 base impair\n"));
    std::string first = c.readUntil(okLine);
    protocol* layer = protocol::findByTag("t1");
    ASSERT_NE(layer, nullptr) << first;
    EXPECT_EQ(first, num(layer) + "/t1\n" + okLine);

    ASSERT_TRUE(c.send("new/t1 base impair\n"));
    EXPECT_EQ(c.readUntil(errorLine), "tag 't1' already found\n" + errorLine);

    // The layer's events now reach the session that built it.
    layer->event("%s", "hello from impair");
    std::string event = c.readUntil(eventLine);
    EXPECT_NE(event.find("hello from impair"), std::string::npos) << event;

    ASSERT_TRUE(c.send("new base markovImpair\n"));
    EXPECT_EQ(c.readUntil(errorLine), "bad request [new base markovimpair]\n" + errorLine);
    ASSERT_TRUE(c.send("new base \"markovImpair\"\n"));
    std::string quoted = c.readUntil(okLine);
    EXPECT_EQ(quoted, num(base->findUpperByName("markovImpair")) + "\n" + okLine);
}

TEST_F(constructionOverSockets, socatBuildsStacksWithHelperLayersAndRanges) {
    if (!haveTool("socat")) GTEST_SKIP() << "socat is not installed";
    ASSERT_EQ(agent.state, 1);
    const std::string lines =
        "new/t1 base impair\\n"
        "new/t1 base impair\\n"
        "new base markovimpair\\n"
        "new base \"markovImpair\"\\n"
        "new/a base ip 10.0.0.5 10.0.0.1 255.255.255.0 8.8.4.4\\n"
        "new base ip 10.0.1.5/3 10.0.1.1 255.255.255.0\\n"
        "new base udp 5000#4/2\\n"
        "new 999999 impair\\n";
    std::string command = "printf '" + lines + "' | timeout 10 socat -t 5 - TCP:127.0.0.1:" +
                          std::to_string(agent.port());
    std::string out = commandOutput(command);
    protocol* ip = base->findUpperByName("10.0.0.5");
    ASSERT_NE(ip, nullptr) << out;
    protocol* icmp = ip->findUpperByName("icmp");
    protocol* udp53 = ip->findUpperByName("udp/53");
    protocol* dns = udp53 ? udp53->findUpperByName("dns") : nullptr;
    protocol* last = base->findUpperByName("10.0.1.7");
    ASSERT_NE(last, nullptr) << out;
    auto* udp = dynamic_cast<fakeUdp*>(base->findUpperByName("udp/5000"));
    ASSERT_NE(udp, nullptr) << out;
    EXPECT_EQ(udp->range, 4);
    EXPECT_EQ(udp->skip, 2);
    EXPECT_EQ(protocol::findByTag("a-icmp"), icmp);
    EXPECT_EQ(protocol::findByTag("a-dnsudp"), udp53);
    EXPECT_EQ(protocol::findByTag("a-dnsraw"), dns);

    const std::string expected =
        num(protocol::findByTag("t1")) + "/t1\n" + okLine +
        "tag 't1' already found\n" + errorLine +
        "bad request [new base markovimpair]\n" + errorLine +
        num(base->findUpperByName("markovImpair")) + "\n" + okLine +
        num(ip) + " " + num(icmp) + " " + num(udp53) + " " + num(dns) + "/a\n" + okLine +
        num(last) + " " + num(last->findUpperByName("icmp")) + "\n" + okLine +
        num(udp) + "\n" + okLine +
        "bad request [new 999999 impair]\n" + errorLine;
    EXPECT_EQ(out, expected);
}

} // namespace
} // namespace vq::test
