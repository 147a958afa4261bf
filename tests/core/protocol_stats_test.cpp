// Layer statistics: names, collective names, gap averages and bit rates on a scripted clock,
// last-packet dumps and statistics events.
#include "core/protocol.h"
#include "testLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vq;
using vq::test::multiLayer;
using vq::test::packetOf;
using vq::test::testLayer;

using strings = std::vector<std::string>;

namespace {

uint32_t fakeNow = 1000;
uint32_t fakeTick() { return fakeNow; }

// The statistics clock is scripted for every test of this file.
class ProtocolStats : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000;
        protocol::setTickSource(&fakeTick);
    }
    void TearDown() override { protocol::setTickSource(nullptr); }
};

struct watchedLayer : testLayer {
    using testLayer::testLayer;
    void setWatch(bool flag) { watch = flag; }
};

struct watchedMulti : multiLayer {
    void setWatch(bool flag) { watch = flag; }
};

// A layer type with statistics of its own, following the override contract.
struct extendedLayer : watchedLayer {
    extendedLayer() : watchedLayer("ext") {}
    bool getStats(std::string& result, const std::string& statName) override {
        if (protocol::getStats(result, statName)) {
            if (statName.empty()) result += "\nExtra_Count\nExtra_Dump";
            return true;
        }
        if (statName == "Extra_Count") {
            result = "7";
            return true;
        }
        if (statName == "Extra_Dump") {
            result = "dump";
            return true;
        }
        return false;
    }
    bool isPacketStat(const std::string& statName) override {
        return statName == "Extra_Dump" || protocol::isPacketStat(statName);
    }
};

const strings baseNames = {
    "Name", "Type", "Upstream_Packet_Count", "Downstream_Packet_Count", "Available_Instances",
    "Timestamp_In", "Timestamp_Out", "Rate_Bps_Upstream", "Rate_Bps_Downstream",
    "Mean_Upstream_Delay", "Mean_Downstream_Delay", "Max_Upstream_Delay", "Max_Downstream_Delay",
    "Min_Upstream_Delay", "Min_Downstream_Delay", "Variance_Upstream_Delay",
    "Variance_Downstream_Delay", "Upstream_Last_Packet", "Downstream_Last_Packet",
};

std::string stat(protocol& layer, const std::string& statName) {
    std::string value = "<failed>";
    layer.getStats(value, statName);
    return value;
}

std::string joined(const strings& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

strings splitLines(const std::string& text) {
    strings out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

void sendUpAt(protocol& layer, uint32_t tick, const std::string& payload) {
    fakeNow = tick;
    layer.up(*packetOf(payload));
}

void sendDownAt(protocol& layer, uint32_t tick, const std::string& payload) {
    fakeNow = tick;
    layer.down(nullptr, packetOf(payload));
}

} // namespace

TEST_F(ProtocolStats, EmptyNameListsTheBaseNamesInOrder) {
    testLayer layer;
    EXPECT_EQ(stat(layer, ""), joined(baseNames));
    layer.setTag("edge1");
    EXPECT_EQ(stat(layer, "Name"), "edge1");
    EXPECT_EQ(stat(layer, "Type"), "test");
    EXPECT_EQ(stat(layer, "Available_Instances"), "1");
    std::string untouched = "keep";
    EXPECT_FALSE(layer.getStats(untouched, "No_Such_Statistic"));
    EXPECT_FALSE(layer.getStats(untouched, "name"));   // names are case-sensitive
    EXPECT_EQ(untouched, "keep");
}

TEST_F(ProtocolStats, GapAveragesFollowAScriptedSequence) {
    testLayer layer;
    struct step {
        uint32_t tick;
        const char *count, *mean, *variance, *minimum, *maximum, *stamp;
    };
    // Gaps 20, 20, 5: the new gap weighs 0.7, the history 0.3, each product truncated.
    const step steps[] = {
        {1000, "1", "0", "0", "1410065408", "0", "1000"},
        {1020, "2", "14", "14", "20", "20", "1020"},
        {1040, "3", "18", "8", "20", "20", "1040"},
        {1045, "4", "8", "11", "5", "20", "1045"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.tick);
        sendUpAt(layer, s.tick, "payload");
        EXPECT_EQ(stat(layer, "Upstream_Packet_Count"), s.count);
        EXPECT_EQ(stat(layer, "Mean_Upstream_Delay"), s.mean);
        EXPECT_EQ(stat(layer, "Variance_Upstream_Delay"), s.variance);
        EXPECT_EQ(stat(layer, "Min_Upstream_Delay"), s.minimum);
        EXPECT_EQ(stat(layer, "Max_Upstream_Delay"), s.maximum);
        EXPECT_EQ(stat(layer, "Timestamp_In"), s.stamp);
    }
    // The other direction is untouched until it sees packets of its own.
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "0");
    EXPECT_EQ(stat(layer, "Min_Downstream_Delay"), "1410065408");
    sendDownAt(layer, 2000, "x");
    sendDownAt(layer, 2030, "x");
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "2");
    EXPECT_EQ(stat(layer, "Mean_Downstream_Delay"), "21");
    EXPECT_EQ(stat(layer, "Variance_Downstream_Delay"), "21");
    EXPECT_EQ(stat(layer, "Timestamp_Out"), "2030");
    EXPECT_EQ(stat(layer, "Upstream_Packet_Count"), "4");

    // A reset restores the starting values and the first packet after it only stamps.
    fakeNow = 5000;
    layer.reset();
    EXPECT_EQ(stat(layer, "Upstream_Packet_Count"), "0");
    EXPECT_EQ(stat(layer, "Timestamp_In"), "0");
    EXPECT_EQ(stat(layer, "Min_Upstream_Delay"), "1410065408");
    EXPECT_EQ(stat(layer, "Max_Upstream_Delay"), "0");
    sendUpAt(layer, 5100, "payload");
    EXPECT_EQ(stat(layer, "Mean_Upstream_Delay"), "0");
    EXPECT_EQ(stat(layer, "Timestamp_In"), "5100");
}

TEST_F(ProtocolStats, BitRateSmoothsAndDecays) {
    const std::string hundred(100, 'b'), fifty(50, 'f');
    testLayer layer;   // reset at 1000
    sendUpAt(layer, 1000, hundred);   // first packet: stamp only
    EXPECT_EQ(stat(layer, "Rate_Bps_Upstream"), "0");
    // Interval measured from the reset: 100 bytes in 10 ms, rate 0 before.
    sendUpAt(layer, 1010, hundred);
    EXPECT_EQ(stat(layer, "Rate_Bps_Upstream"), "24000");
    // 50 bytes in 20 ms: 50 * 24000 / 200 + 24000 * 7 / 10.
    sendUpAt(layer, 1030, fifty);
    EXPECT_EQ(stat(layer, "Rate_Bps_Upstream"), "22800");
    // Reading within three seconds keeps it and restarts the interval.
    fakeNow = 4000;
    EXPECT_EQ(stat(layer, "Rate_Bps_Upstream"), "22800");
    sendUpAt(layer, 4010, hundred);   // 10 ms after the reading
    EXPECT_EQ(stat(layer, "Rate_Bps_Upstream"), "39960");   // 24000 + 22800 * 7 / 10
    // 3000 ms without a packet or a reading: 0.
    fakeNow = 7010;
    EXPECT_EQ(stat(layer, "Rate_Bps_Upstream"), "0");
    EXPECT_EQ(stat(layer, "Rate_Bps_Downstream"), "0");
}

TEST_F(ProtocolStats, SecondPacketLongAfterTheResetLeavesTheRateAtZero) {
    const std::string hundred(100, 'b');
    testLayer layer;   // reset at 1000
    sendDownAt(layer, 1000, hundred);
    sendDownAt(layer, 4500, hundred);   // 3500 ms after the reset
    sendDownAt(layer, 4500, hundred);   // same millisecond: no rate step
    EXPECT_EQ(stat(layer, "Rate_Bps_Downstream"), "0");
    sendDownAt(layer, 4510, hundred);
    EXPECT_EQ(stat(layer, "Rate_Bps_Downstream"), "24000");
}

TEST_F(ProtocolStats, LastPacketDumpsFromTheReadOffset) {
    testLayer lower, layer;
    lower.addProtocol("up", &layer);
    // Nothing seen anywhere: the kept copies exist but hold no bytes.
    EXPECT_EQ(stat(layer, "Upstream_Last_Packet"), "");
    EXPECT_EQ(stat(layer, "Downstream_Last_Packet"), "");

    auto packet = packetOf("..hello");
    packet->setReadOffset(2);
    lower.up(*packet);
    const std::string helloDump =
        "\n0000/0005] 68 65 6C 6C 6F 00 00 00 00 00 00 00 00 00 00 00 [hello...........]";
    EXPECT_EQ(stat(lower, "Upstream_Last_Packet"), helloDump);
    // The upper layer has no packet of its own and shows the lower layer's.
    EXPECT_EQ(stat(layer, "Upstream_Last_Packet"), helloDump);
    layer.up(*packetOf("A"));
    EXPECT_EQ(stat(layer, "Upstream_Last_Packet"),
              "\n0000/0001] 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 [A...............]");
    // The copies survive a reset.
    layer.reset();
    EXPECT_NE(stat(layer, "Upstream_Last_Packet"), "");
    EXPECT_TRUE(layer.isPacketStat("Upstream_Last_Packet"));
    EXPECT_TRUE(layer.isPacketStat("Downstream_Last_Packet"));
    EXPECT_FALSE(layer.isPacketStat("Upstream_Packet_Count"));
}

TEST_F(ProtocolStats, LongPacketDumpKeepsTheWholeRowsThatFit) {
    testLayer layer;
    layer.down(nullptr, packetOf(std::string(20000, 'z')));   // 1250 rows of 78 characters
    std::string dump = stat(layer, "Downstream_Last_Packet");
    EXPECT_EQ(dump.size(), 840u * 78u);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 840);
    EXPECT_EQ(dump.substr(dump.rfind('\n'), 12), "\n3470/4E20] ");
    EXPECT_EQ(dump.back(), ']');
}

TEST_F(ProtocolStats, AllListsEveryValueAndTotalAddsTheExtraInstances) {
    extendedLayer layer;
    layer.setTag("x1");
    sendUpAt(layer, 1000, "a");
    std::string all = stat(layer, "All");
    strings lines = splitLines(all);
    ASSERT_GE(lines.size(), 21u);
    EXPECT_EQ(lines[0], "Name = x1");
    EXPECT_EQ(lines[1], "Type = ext");
    EXPECT_EQ(lines[2], "Upstream_Packet_Count = 1");
    EXPECT_EQ(lines[5], "Timestamp_In = 1000");
    EXPECT_EQ(lines[13], "Min_Upstream_Delay = 1410065408");
    // The dump of "a" spans a line of its own after "Upstream_Last_Packet = ".
    EXPECT_EQ(lines[17], "Upstream_Last_Packet = ");
    EXPECT_EQ(lines[18].substr(0, 11), "0000/0001] ");
    EXPECT_EQ(lines[19], "Downstream_Last_Packet = ");
    EXPECT_EQ(lines[20], "Extra_Count = 7");
    EXPECT_EQ(lines[21], "Extra_Dump = dump");
    EXPECT_EQ(lines.size(), 22u);
    EXPECT_EQ(stat(layer, "Total"), all);   // no extra instances

    multiLayer multi;
    protocol* second = multi.newInstance();
    protocol* third = multi.newInstance();
    ASSERT_TRUE(second && third);
    second->up(*packetOf("s"));
    third->up(*packetOf("t"));
    third->up(*packetOf("t"));
    std::string total = stat(multi, "Total");
    EXPECT_EQ(total, stat(multi, "All") + "\n" + stat(*second, "All") + "\n" + stat(*third, "All"));
    EXPECT_NE(total.find("Upstream_Packet_Count = 0"), std::string::npos);
    EXPECT_NE(total.find("Upstream_Packet_Count = 1"), std::string::npos);
    EXPECT_NE(total.find("Upstream_Packet_Count = 2"), std::string::npos);
}

TEST_F(ProtocolStats, AccessIdReadsTheInstanceServingThePeer) {
    multiLayer multi(2);
    protocol* second = multi.newInstance();
    ASSERT_TRUE(second);
    multi.setPeerId("alice");
    second->setPeerId("bob");
    second->up(*packetOf("s"));
    multi.setAccessId("bob");
    EXPECT_EQ(stat(multi, "Upstream_Packet_Count"), "1");
    EXPECT_EQ(stat(multi, "Upstream_Packet_Count"), "0");   // the access id served one reading
    // A peer that no instance serves is read on the layer itself; no instance is taken.
    multi.setAccessId("carol");
    EXPECT_EQ(stat(multi, "Upstream_Packet_Count"), "0");
    EXPECT_EQ(multi.getPeerId(), "alice");
    EXPECT_EQ(second->getPeerId(), "bob");
}

TEST_F(ProtocolStats, StatsEventsOnlyWhileWatched) {
    extendedLayer layer;
    layer.setTag("w1");
    strings events;
    layer.setEventCallback([&](const std::string& line, void*) { events.push_back(line); }, nullptr);

    layer.reportAllStats();
    EXPECT_FALSE(layer.reportStats("Type", ""));
    EXPECT_TRUE(events.empty());

    layer.setWatch(true);
    layer.reportAllStats();
    // Every statistic but the packet dumps: 17 base names and Extra_Count.
    ASSERT_EQ(events.size(), 18u);
    EXPECT_EQ(events[0], "event w1 Stats none Name w1\n");
    EXPECT_EQ(events[1], "event w1 Stats none Type ext\n");
    EXPECT_EQ(events[16], "event w1 Stats none Variance_Downstream_Delay 0\n");
    EXPECT_EQ(events[17], "event w1 Stats none Extra_Count 7\n");
    for (const auto& e : events) EXPECT_EQ(e.find("Last_Packet"), std::string::npos) << e;

    // The label is the layer's own peer when it has one; unknown names emit nothing.
    events.clear();
    layer.setPeerId("Alice");
    EXPECT_TRUE(layer.reportStats("Upstream_Packet_Count", ""));
    EXPECT_FALSE(layer.reportStats("No_Such_Statistic", ""));
    EXPECT_EQ(events, strings{"event w1/alice Stats alice Upstream_Packet_Count 0\n"});
}

TEST_F(ProtocolStats, StatsEventWithAPeerReadsThatPeersInstance) {
    watchedMulti multi;
    multi.setTag("m1");
    protocol* second = multi.newInstance();
    ASSERT_TRUE(second);
    multi.setPeerId("alice");
    second->setPeerId("bob");
    second->up(*packetOf("s"));
    strings events;
    multi.setEventCallback([&](const std::string& line, void*) { events.push_back(line); }, nullptr);
    multi.setWatch(true);
    EXPECT_TRUE(multi.reportStats("Upstream_Packet_Count", "bob"));
    EXPECT_EQ(events, strings{"event m1/alice Stats bob Upstream_Packet_Count 1\n"});
}
