// The rate limit layer on a scripted statistics clock: the threshold on the smoothed rate, the
// recovery after a pause or a slower stream, the listing, the counts and reset.
#include "emulation/capacity.h"
#include "emulationStack.h"

#include <gtest/gtest.h>

using namespace vq;
using namespace vq::test;

namespace {

uint32_t fakeNow = 1000;
uint32_t fakeTick() { return fakeNow; }

using capacityStack = emulationStack<capacity>;

class Capacity : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000;
        protocol::setTickSource(&fakeTick);
    }
    void TearDown() override { protocol::setTickSource(nullptr); }
};

std::string kilobyte() { return std::string(1000, 'k'); }

std::string stat(capacity& layer, const std::string& name) {
    std::string value;
    layer.getStats(value, name);
    return value;
}

} // namespace

TEST_F(Capacity, NewLayerDropsNothing) {
    capacityStack s;
    for (int i = 0; i < 20; ++i) {
        fakeNow += 1;
        s.fromBelow(packetOf(kilobyte()));
        s.fromAbove(packetOf(kilobyte()));
    }
    EXPECT_EQ(s.arrivedUp().size(), 20u);
    EXPECT_EQ(s.leftDown().size(), 20u);
    const std::string id = s.layer.getId();
    EXPECT_EQ(s.layer.get(), s.layer.protocol::get() + "\nset " + id + " Max_Rate_Bps_Downstream 1024000\nset " +
                                 id + " Max_Rate_Bps_Upstream 1024000\nset " + id + " Apply_Downstream 0\nset " +
                                 id + " Apply_Upstream 0");
}

// 1000-byte packets every 5 ms (1.6 Mbit/s) against 1024000: the rate runs 0, 480000, 816000,
// 1051200, so from the fourth packet on every upward packet is dropped; after a pause of three
// seconds the next packet sets the rate to 0 and passes.
TEST_F(Capacity, UpwardStreamAboveTheLimitDropsFromTheFourthPacket) {
    capacityStack s;
    s.layer.set("Apply_Upstream", "1");
    const uint32_t rates[] = {0, 480000, 816000, 1051200};
    for (int i = 0; i < 10; ++i) {
        s.fromBelow(packetOf(kilobyte()));
        if (i < 4) {
            EXPECT_EQ(s.layer.upstreamRate(), rates[i]) << i;
        }
        EXPECT_EQ(s.arrivedUp().size(), size_t(std::min(i + 1, 3))) << i;
        fakeNow += 5;
    }
    EXPECT_EQ(stat(s.layer, "Lost_Packets_Upstream"), "7");
    fakeNow += 3000;
    s.fromBelow(packetOf(kilobyte()));
    EXPECT_EQ(s.layer.upstreamRate(), 0u);
    EXPECT_EQ(s.arrivedUp().size(), 4u);
}

// Downward the test sees the rate before the packet at hand. Dropped packets are booked too,
// so once the offered stream slows below the limit the rate falls and packets pass again.
TEST_F(Capacity, DownwardRateRecoversWhenTheStreamSlows) {
    capacityStack s;
    s.layer.set("Apply_Downstream", "1");
    for (int i = 0; i < 10; ++i) {
        s.fromAbove(packetOf(kilobyte()));
        fakeNow += 5;
    }
    EXPECT_EQ(s.leftDown().size(), 4u);
    EXPECT_EQ(stat(s.layer, "Lost_Packets_Downstream"), "6");
    // 1000 bytes every 20 ms: 400 kbit/s, well below the limit.
    int passedAgain = 0;
    for (int i = 0; i < 20; ++i) {
        fakeNow += 20;
        size_t before = s.leftDown().size();
        s.fromAbove(packetOf(kilobyte()));
        if (s.leftDown().size() > before) ++passedAgain;
    }
    EXPECT_GE(passedAgain, 15);
    EXPECT_LT(s.layer.downstreamRate(), 1024000u);
}

TEST_F(Capacity, LimitsAtTheEdges) {
    {
        // Limit 0: the first packet passes (the rate is still 0), a second one 1 ms later not.
        capacityStack s;
        s.layer.set("Apply_Upstream", "1");
        s.layer.set("Max_Rate_Bps_Upstream", "0");
        s.fromBelow(packetOf(kilobyte()));
        fakeNow += 1;
        s.fromBelow(packetOf(kilobyte()));
        EXPECT_EQ(s.arrivedUp().size(), 1u);
    }
    {
        // Limit -1 is the largest unsigned limit: listed as -1, never drops.
        capacityStack s;
        s.layer.set("Apply_Upstream", "1");
        s.layer.set("Max_Rate_Bps_Upstream", "-1");
        for (int i = 0; i < 10; ++i) {
            s.fromBelow(packetOf(kilobyte()));
            fakeNow += 1;
        }
        EXPECT_EQ(s.arrivedUp().size(), 10u);
        EXPECT_NE(s.layer.get().find(" Max_Rate_Bps_Upstream -1\n"), std::string::npos);
    }
    {
        // Two packets in the same millisecond leave the rate unchanged.
        capacityStack s;
        s.fromBelow(packetOf(kilobyte()));
        fakeNow += 5;
        s.fromBelow(packetOf(kilobyte()));
        uint32_t rate = s.layer.upstreamRate();
        s.fromBelow(packetOf(kilobyte()));
        EXPECT_EQ(s.layer.upstreamRate(), rate);
    }
}

TEST_F(Capacity, StatsNamesResetAndClone) {
    capacityStack s;
    std::string names, baseNames;
    ASSERT_TRUE(s.layer.getStats(names, ""));
    s.layer.protocol::getStats(baseNames, "");
    EXPECT_EQ(names, baseNames + "\nLost_Packets_Upstream\nLost_Packets_Downstream");
    EXPECT_FALSE(s.layer.getStats(names, "No_Such_Stat"));

    s.layer.set("Apply_Upstream", "1");
    s.layer.set("Apply_Downstream", "2");
    s.layer.set("Max_Rate_Bps_Downstream", "5000");
    s.layer.set("Max_Rate_Bps_Upstream", "0");
    EXPECT_FALSE(s.layer.set("max_rate_bps_upstream", "1"));
    s.fromBelow(packetOf(kilobyte()));
    fakeNow += 1;
    s.fromBelow(packetOf(kilobyte()));
    EXPECT_EQ(stat(s.layer, "Lost_Packets_Upstream"), "1");
    const std::string fresh = s.layer.protocol::get() + "\nset " + s.layer.getId() +
                              " Max_Rate_Bps_Downstream 1024000\nset " + s.layer.getId() +
                              " Max_Rate_Bps_Upstream 1024000\nset " + s.layer.getId() +
                              " Apply_Downstream 0\nset " + s.layer.getId() + " Apply_Upstream 0";
    EXPECT_NE(s.layer.get(), fresh);
    std::unique_ptr<protocol> twin(s.layer.clone());
    twin->setLogLevel(0);
    EXPECT_EQ(ownLines(twin->get(), twin->protocol::get()),
              (std::vector<std::string>{"Max_Rate_Bps_Downstream 1024000", "Max_Rate_Bps_Upstream 1024000",
                                        "Apply_Downstream 0", "Apply_Upstream 0"}));
    std::string reply;
    EXPECT_TRUE(s.layer.query({"reset"}, reply));
    EXPECT_EQ(s.layer.get(), fresh);
    EXPECT_EQ(stat(s.layer, "Lost_Packets_Upstream"), "0");
    EXPECT_EQ(s.layer.upstreamRate(), 0u);
    EXPECT_EQ(s.layer.getDefinition(), "new " + s.phy.getId() + " capacity");
}
