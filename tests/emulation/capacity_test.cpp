// The rate limit layer on a scripted statistics clock: what it delivers of streams below and
// above the limit, the recovery after a burst, the listing, the counts and reset.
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

// 1000-byte packets offered evenly for ten seconds of the scripted clock against 1024000 bit/s:
// each direction delivers the smaller of the offered rate and the limit (within 2 %), and
// counts what it dropped.
TEST_F(Capacity, DeliversTheSmallerOfOfferedRateAndLimit) {
    struct row { double offeredMbps; double deliveredMbps; };
    const row rows[] = {{0.5, 0.5}, {0.9, 0.9}, {1.2, 1.024}, {2, 1.024}, {4, 1.024}};
    const double seconds = 10;
    for (bool upward : {true, false}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(upward ? "upstream " : "downstream ") + std::to_string(r.offeredMbps));
            fakeNow = 1000;
            capacityStack s;
            s.layer.set(upward ? "Apply_Upstream" : "Apply_Downstream", "1");
            const int packets = int(r.offeredMbps * 1e6 * seconds / 8000);
            for (int i = 0; i < packets; ++i) {
                fakeNow = 1000 + uint32_t(double(i) * 8000 / (r.offeredMbps * 1e3));
                if (upward)
                    s.fromBelow(packetOf(kilobyte()));
                else
                    s.fromAbove(packetOf(kilobyte()));
            }
            const size_t passed = upward ? s.arrivedUp().size() : s.leftDown().size();
            const double deliveredMbps = double(passed) * 8000 / seconds / 1e6;
            EXPECT_NEAR(deliveredMbps, r.deliveredMbps, r.deliveredMbps * 0.02);
            if (r.offeredMbps < 1.024) {
                EXPECT_EQ(passed, size_t(packets));
            }
            EXPECT_EQ(stat(s.layer, upward ? "Lost_Packets_Upstream" : "Lost_Packets_Downstream"),
                      std::to_string(packets - int(passed)));
        }
    }
}

// A burst far above the limit passes one window's worth and is then held to the limit; once
// the offered stream falls below the limit every packet passes again, in both directions.
TEST_F(Capacity, RecoversAtOnceAfterABurst) {
    for (bool upward : {true, false}) {
        SCOPED_TRACE(upward ? "upstream" : "downstream");
        fakeNow = 1000;
        capacityStack s;
        s.layer.set(upward ? "Apply_Upstream" : "Apply_Downstream", "1");
        auto offer = [&] {
            if (upward)
                s.fromBelow(packetOf(kilobyte()));
            else
                s.fromAbove(packetOf(kilobyte()));
            return upward ? s.arrivedUp().size() : s.leftDown().size();
        };
        // 200 packets in one millisecond: the first window of the limit (51200 bits) passes.
        size_t passed = 0;
        for (int i = 0; i < 200; ++i) passed = offer();
        EXPECT_EQ(passed, 7u);
        // 400 kbit/s right after: nothing more is lost.
        for (int i = 0; i < 50; ++i) {
            fakeNow += 20;
            size_t before = passed;
            passed = offer();
            EXPECT_EQ(passed, before + 1) << i;
        }
    }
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
