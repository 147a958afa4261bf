// The two-state loss layer: defaults, the burst statistics of the default chain, the
// transition threshold, the listing, reset and clone, and the loss counts.
#include "emulation/markovImpair.h"
#include "emulation/randomFraction.h"
#include "emulationStack.h"

#include <gtest/gtest.h>

using namespace vq;
using namespace vq::test;

namespace {

using markovStack = emulationStack<markovImpair>;

const std::vector<std::string> defaults = {
    "Apply_Downstream 0", "Apply_Upstream 0", "High_Loss_State_Loss_Prob 100.000000",
    "Low_Loss_State_Loss_Prob 0.000000", "Low_Loss_State_To_High_Loss_State_Prob 10.000000",
    "High_Loss_State_To_Low_Loss_State_Prob 70.000000"};

std::vector<std::string> listed(markovImpair& layer) {
    return ownLines(layer.get(), layer.protocol::get());
}

} // namespace

TEST(MarkovImpair, NewLayerPassesEverything) {
    markovStack s;
    EXPECT_EQ(listed(s.layer), defaults);
    for (int i = 0; i < 50; ++i) {
        s.fromBelow(packetOf("u"));
        s.fromAbove(packetOf("d"));
    }
    EXPECT_EQ(s.arrivedUp().size(), 50u);
    EXPECT_EQ(s.leftDown().size(), 50u);
}

// With the defaults a burst starts with probability 0.1 after a kept packet and ends with 0.7
// after a lost one: about one packet in eight is lost, in bursts of about 1.43 packets.
TEST(MarkovImpair, DefaultsLoseOneInEightInBursts) {
    markovStack s;
    s.layer.set("Apply_Upstream", "1");
    srand15(31337);
    const int n = 80000;
    int lost = 0, bursts = 0;
    bool previousLost = false;
    for (int i = 0; i < n; ++i) {
        size_t before = s.arrivedUp().size();
        s.fromBelow(packetOf("x"));
        bool isLost = s.arrivedUp().size() == before;
        if (isLost) ++lost;
        if (isLost && !previousLost) ++bursts;
        previousLost = isLost;
    }
    EXPECT_NEAR(double(lost) / n, 0.125, 0.01);
    EXPECT_NEAR(double(lost) / bursts, 1.0 / 0.7, 0.05);
    std::string count;
    ASSERT_TRUE(s.layer.getStats(count, "Lost_Packets_Upstream"));
    EXPECT_EQ(count, std::to_string(lost));
    ASSERT_TRUE(s.layer.getStats(count, "Lost_Packets_Downstream"));
    EXPECT_EQ(count, "0");
}

// The first packet arrives in the low-loss state (never lost with the defaults); it moves the
// chain to the high-loss state when its second draw k is 0..3276 (fraction below 0.1).
TEST(MarkovImpair, TransitionFollowsTheSecondDraw) {
    EXPECT_LT(fractionOf(3276), 0.1);
    EXPECT_GT(fractionOf(3277), 0.1);
    for (unsigned seed = 1; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        markovStack s;
        s.layer.set("Apply_Downstream", "1");
        s.layer.set("High_Loss_State_To_Low_Loss_State_Prob", "0");   // stay high once there
        auto first = packetOf("first"), second = packetOf("second");   // packets draw their ids
        srand15(seed);
        rand15();
        bool toHigh = rand15() <= 3276;
        srand15(seed);
        EXPECT_EQ(s.fromAbove(std::move(first)), 1);
        s.fromAbove(std::move(second));
        // In the high-loss state a packet survives only for k = 32767.
        EXPECT_EQ(s.leftDown().size(), toHigh ? 1u : 2u);
    }
}

TEST(MarkovImpair, LostDownwardPacketsStayHereAndAreCounted) {
    markovStack s;
    s.layer.set("Apply_Downstream", "1");
    s.layer.set("Low_Loss_State_Loss_Prob", "101");
    s.layer.set("High_Loss_State_Loss_Prob", "101");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.fromAbove(packetOf("gone")), 0);
    s.fromBelow(packetOf("kept"));
    EXPECT_TRUE(s.leftDown().empty());
    EXPECT_EQ(s.arrivedUp().size(), 1u);
    std::string count;
    s.layer.getStats(count, "Lost_Packets_Downstream");
    EXPECT_EQ(count, "5");
    s.layer.getStats(count, "Lost_Packets_Upstream");
    EXPECT_EQ(count, "0");
    std::string names, baseNames;
    ASSERT_TRUE(s.layer.getStats(names, ""));
    s.layer.protocol::getStats(baseNames, "");
    EXPECT_EQ(names, baseNames + "\nLost_Packets_Upstream\nLost_Packets_Downstream");
    EXPECT_FALSE(s.layer.getStats(count, "No_Such_Stat"));
}

TEST(MarkovImpair, SettingsListResetAndClone) {
    markovStack s;
    EXPECT_TRUE(s.layer.set("High_Loss_State_To_Low_Loss_State_Prob", "33"));
    EXPECT_TRUE(s.layer.set("Low_Loss_State_Loss_Prob", "2.5"));
    EXPECT_TRUE(s.layer.set("High_Loss_State_Loss_Prob", "x"));
    EXPECT_TRUE(s.layer.set("Apply_Upstream", "7"));
    EXPECT_TRUE(s.layer.set("Apply_Downstream", "0"));
    EXPECT_FALSE(s.layer.set("apply_upstream", "1"));
    const std::string id = s.layer.getId();
    EXPECT_EQ(s.layer.get(),
              s.layer.protocol::get() + "\nset " + id + " Apply_Downstream 0\nset " + id +
                  " Apply_Upstream 1\nset " + id + " High_Loss_State_Loss_Prob 0.000000\nset " + id +
                  " Low_Loss_State_Loss_Prob 2.500000\nset " + id +
                  " Low_Loss_State_To_High_Loss_State_Prob 10.000000\nset " + id +
                  " High_Loss_State_To_Low_Loss_State_Prob 33.000000");

    std::unique_ptr<protocol> twin(s.layer.clone());
    twin->setLogLevel(0);
    EXPECT_EQ(ownLines(twin->get(), twin->protocol::get()), defaults);

    std::string reply;
    EXPECT_TRUE(s.layer.query({"reset"}, reply));
    EXPECT_EQ(listed(s.layer), defaults);
    s.layer.set("Apply_Upstream", "1");
    s.layer.init();
    EXPECT_EQ(listed(s.layer), defaults);
    EXPECT_EQ(s.layer.getDefinition(), "new " + s.phy.getId() + " \"markovImpair\"");
}
