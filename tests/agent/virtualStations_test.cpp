// Stations on the agent's Virtual-Ethernet medium, built and driven by commands as a controller
// does (ethernet, ip, udp on each): what lwIP sends for a station (its ARP requests and answers,
// its datagrams) reaches every other station and never comes back to the station that sent it.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "core/protocol.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

namespace vq::test {
namespace {

// One request and its reply, the event blocks that come meanwhile left out.
std::string ask(tcpClient& c, const std::string& line) {
    if (!c.send(line + "\n")) return "(not sent)";
    for (;;) {
        std::string block = c.readUntil("-!-!-!-!-\n");
        if (!block.ends_with(eventLine)) return block;
    }
}

// The value of one statistic of a layer, as a number (-1 when the reply is not one).
long statistic(tcpClient& c, const std::string& layer, const std::string& name) {
    const std::string reply = ask(c, "get " + layer + " stats \"" + name + "\"");
    if (!reply.ends_with("\n" + okLine)) return -1;
    return std::strtol(reply.c_str(), nullptr, 10);
}

// How many stations, and whether each also runs an mDNS responder (its probes and announcements
// are multicast frames on the same medium).
struct stationsCase {
    int stations;
    bool mdns;
};

class virtualStations : public ::testing::TestWithParam<stationsCase> {
protected:
    runningAgent agent{[](server& a) { a.setEnumerationFlag(true); }};
    tcpClient c{agent.port()};
    void TearDown() override { agent->removeAllLayers(); }
};

TEST_P(virtualStations, noStationTakesAFrameItSentAndEachTakesTheOthers) {
    ASSERT_EQ(agent.state, 1);
    const int stations = GetParam().stations;
    ASSERT_TRUE(ask(c, "activate if 0 \"Virtual-Ethernet\"").ends_with(okLine));
    auto n = [](const char* prefix, int i) { return prefix + std::to_string(i); };
    ASSERT_TRUE(ask(c, "new/vobs \"Virtual-Ethernet\" ethernet 02:00:00:00:31:99").ends_with(okLine));
    for (int i = 1; i <= stations; ++i) {
        const std::string k = std::to_string(i);
        ASSERT_TRUE(ask(c, "new/" + n("va", i) + " \"Virtual-Ethernet\" ethernet 02:00:00:00:31:0" + k).ends_with(okLine));
        ASSERT_TRUE(ask(c, "new/" + n("via", i) + " " + n("va", i) + " ip 10.77.0." + k + " 10.77.0.254 255.255.255.0")
                        .ends_with(okLine));
        { const std::string r = ask(c, "new/" + n("vua", i) + " " + n("via", i) + " udp 7001"); ASSERT_TRUE(r.ends_with(okLine)) << r; }
    }
    auto sentBy = [&](int i) { return statistic(c, n("va", i), "Downstream_Packet_Count"); };
    auto all = [&] {
        long sum = 0;
        for (int i = 1; i <= stations; ++i) sum += sentBy(i);
        return sum;
    };
    if (GetParam().mdns) {
        for (int i = 1; i <= stations; ++i) {
            const std::string r = ask(c, "new/" + n("vm", i) + " " + n("via", i) + " mdns " + n("station", i));
            ASSERT_TRUE(r.ends_with(okLine)) << r;
        }
        // The responders probe and announce for a few seconds, then fall silent.
        long before = -1;
        for (int quiet = 0, rounds = 0; quiet < 4 && rounds < 60; ++rounds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const long now = all();
            quiet = now == before ? quiet + 1 : 0;
            before = now;
        }
        EXPECT_GE(all(), 4 * stations) << "each responder's probes and announcements";
    }
    // Broadcasts: lwIP asks by ARP for an address nobody holds.
    for (int i = 1; i <= stations; ++i)
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(ask(c, "query " + n("vua", i) + " \"Send,6c6f6e656c79,10.77.0.9,7002\""), "ok\n" + okLine);
    // Unicast: each station to the next one, which its lwIP first resolves by ARP.
    for (int i = 1; stations > 1 && i <= stations; ++i) {
        const std::string next = "10.77.0." + std::to_string(i % stations + 1);
        EXPECT_EQ(ask(c, "query " + n("vua", i) + " \"Send,68656c6c6f," + next + ",7001\""), "ok\n" + okLine);
    }

    // The medium is a hub: every layer on it takes each frame that another one sent. Once a
    // station that sends nothing has taken every frame, each sender has taken those of the
    // others, and none of its own.
    ASSERT_TRUE(eventually([&] { return statistic(c, "vobs", "Upstream_Packet_Count") == all(); }, 20000))
        << statistic(c, "vobs", "Upstream_Packet_Count") << " of " << all();
    // The delivery of a frame to the other layers ends right after the observer's copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long total = all();
    for (int i = 1; i <= stations; ++i) {
        EXPECT_GT(sentBy(i), 0) << i;
        EXPECT_EQ(statistic(c, n("va", i), "Upstream_Packet_Count"), total - sentBy(i)) << i;
        // Each station's datagram reached the next one's udp layer.
        if (stations > 1) {
            EXPECT_TRUE(eventually([&] { return statistic(c, n("vua", i), "Upstream_Packet_Count") == 1; }, 20000))
                << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(oneTwoAndThree, virtualStations,
                         ::testing::Values(stationsCase{1, false}, stationsCase{2, false}, stationsCase{3, false},
                                           stationsCase{3, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.stations) + (info.param.mdns ? "_mdns" : "");
                         });

} // namespace
} // namespace vq::test
