// Packets climbing and descending a graph of test layers, with each layer's counts.
#include "core/protocol.h"
#include "emulation/binder.h"
#include "testLayer.h"

#include <gtest/gtest.h>

using namespace vq;
using vq::test::packetOf;
using vq::test::testLayer;

using strings = std::vector<std::string>;

namespace {
// The bind layer with its counters in view.
struct countedBinder : binder {
    uint32_t ups() const { return upCount; }
    uint32_t downs() const { return downCount; }
};
} // namespace

TEST(ProtocolFlow, DeliversByKeyAfterAskingInKeyOrder) {
    testLayer bottom, a, b, c;
    bottom.addProtocol("a", &a);
    bottom.addProtocol("b", &b);
    bottom.addProtocol("c", &c);
    a.indexResult = 0;            // not mine
    b.indexResult = 1;            // deliver to "c"
    b.indexKey = "c";

    EXPECT_TRUE(bottom.in(packetOf("hello"), true));
    EXPECT_EQ(bottom.ups(), 1u);
    EXPECT_EQ(bottom.upPayloads, strings{"hello"});
    EXPECT_EQ(a.indexAsked, 1);
    EXPECT_EQ(b.indexAsked, 1);
    EXPECT_EQ(c.indexAsked, 0);   // the answer came before c was asked
    EXPECT_EQ(c.upPayloads, strings{"hello"});
    EXPECT_EQ(c.ups(), 1u);
    EXPECT_TRUE(a.upPayloads.empty());
    EXPECT_TRUE(b.upPayloads.empty());
    EXPECT_EQ(c.getLastUpPacket().getLength(-1), 5);
}

// A layer that keeps the packet it processes takes the very packet from the flow when it came
// through protocol::in, a copy when its receive step is called directly; either way without
// what a copy does not carry.
TEST(ProtocolFlow, AKeptPacketIsTakenOverInsteadOfCopied) {
    struct keeper : testLayer {
        std::vector<std::unique_ptr<msg>> kept;
        std::vector<const msg*> seen;
        int sendUp(msg& packet) override {
            seen.push_back(&packet);
            kept.push_back(keepPacket(packet));
            return 2;
        }
    };
    testLayer bottom;
    keeper top;
    bottom.addProtocol("top", &top);
    top.indexResult = 1;
    top.indexKey = "top";

    auto packet = packetOf("abcdef");
    packet->setEventText("dtmf");
    packet->setBodyLength(3);
    packet->setLength(3);   // "def" lies beyond the end
    const msg* original = packet.get();
    EXPECT_TRUE(bottom.in(std::move(packet), false));
    ASSERT_EQ(top.kept.size(), 1u);
    EXPECT_EQ(top.kept[0].get(), original);
    EXPECT_EQ(vq::test::textOf(*top.kept[0]), "abc");
    EXPECT_EQ(top.kept[0]->getEventText(), "");
    EXPECT_EQ(top.kept[0]->getBodyLength(), 0);
    EXPECT_EQ(top.kept[0]->getData(0)[3], 0);   // a copy reads zero beyond its end

    msg direct;
    direct.setData("xyz", 3);
    EXPECT_EQ(top.sendUp(direct), 2);
    ASSERT_EQ(top.kept.size(), 2u);
    EXPECT_NE(top.kept[1].get(), &direct);
    EXPECT_EQ(vq::test::textOf(*top.kept[1]), "xyz");
}

TEST(ProtocolFlow, PassDeliversToTheAskedLayerWhateverItsIndex) {
    testLayer bottom, a, b;
    bottom.addProtocol("a", &a);
    bottom.addProtocol("b", &b);
    a.indexKey = "pass";
    a.indexResult = 0;
    EXPECT_TRUE(bottom.in(packetOf("x"), false));
    EXPECT_EQ(bottom.ups(), 0u);   // not processed by the receiving layer itself
    EXPECT_EQ(a.upPayloads, strings{"x"});
    EXPECT_EQ(b.indexAsked, 0);
}

// A packet that several layers above claim for themselves reaches each of them whole, its event
// text (a telephone event's key) included, however many claim it; a layer that does not claim it
// gets nothing, and one claimant alone is left to the ordinary delivery.
TEST(ProtocolFlow, EveryClaimantGetsThePacketWithItsEventText) {
    struct bottomLayer : testLayer {
        using protocol::passToEveryClaimant;
    };
    struct claimant : testLayer {
        strings events;
        int sendUp(msg& packet) override {
            events.push_back(packet.getEventText());
            return testLayer::sendUp(packet);
        }
    };
    for (size_t claimants = 1; claimants <= 3; ++claimants) {
        SCOPED_TRACE(claimants);
        bottomLayer bottom;
        claimant a, b, c;
        testLayer other;
        bottom.addProtocol("a", &a);
        bottom.addProtocol("b", &b);
        bottom.addProtocol("c", &c);
        bottom.addProtocol("o", &other);
        claimant* all[] = {&a, &b, &c};
        for (size_t k = 0; k < claimants; ++k) all[k]->indexKey = "pass";
        auto packet = packetOf("digit");
        packet->setEventText("s:9");
        const bool given = bottom.passToEveryClaimant(packet);
        EXPECT_EQ(given, claimants > 1);
        EXPECT_EQ(packet == nullptr, given);
        for (size_t k = 0; k < 3; ++k) {
            const bool claims = k < claimants && given;
            EXPECT_EQ(all[k]->upPayloads, claims ? strings{"digit"} : strings{}) << k;
            EXPECT_EQ(all[k]->events, claims ? strings{"s:9"} : strings{}) << k;
        }
        EXPECT_TRUE(other.upPayloads.empty());
    }
}

TEST(ProtocolFlow, IndexTwoGivesEveryUpperLayerItsOwnCopy) {
    testLayer bottom, a, b, c;
    bottom.addProtocol("a", &a);
    bottom.addProtocol("b", &b);
    bottom.addProtocol("c", &c);
    a.indexResult = 2;
    EXPECT_TRUE(bottom.in(packetOf("fan"), true));
    for (testLayer* l : {&a, &b, &c}) {
        EXPECT_EQ(l->upPayloads, strings{"fan"});
        EXPECT_EQ(l->ups(), 1u);
    }
}

TEST(ProtocolFlow, AsteriskKeysEachReceiveThePacket) {
    testLayer udp, first, second, third;
    udp.addProtocol("5060", &first);
    udp.addProtocol("5060", &second);
    udp.addProtocol("5060", &third);
    first.indexResult = 1;
    first.indexKey = "5060";
    EXPECT_TRUE(udp.in(packetOf("sip"), true));
    for (testLayer* l : {&first, &second, &third}) EXPECT_EQ(l->upPayloads, strings{"sip"});
}

TEST(ProtocolFlow, UnknownKeysAndNoTakers) {
    testLayer bottom, a, b, late;
    bottom.addProtocol("a", &a);
    bottom.addProtocol("b", &b);
    a.indexResult = 1;
    a.indexKey = "nobody";
    b.indexResult = 0;
    EXPECT_FALSE(bottom.in(packetOf("lost"), true));
    EXPECT_EQ(b.indexAsked, 1);   // the next layer was asked after the unknown key
    EXPECT_EQ(bottom.ups(), 1u);

    // A layer that registers the key when asked gets the packet on the second look-up.
    a.registerOnUnknown = &late;
    EXPECT_TRUE(bottom.in(packetOf("found"), true));
    EXPECT_EQ(late.upPayloads, strings{"found"});
}

TEST(ProtocolFlow, BlockedUpperLayerWithTheBaseIndexIsSkipped) {
    testLayer bottom, a, b;
    bottom.addProtocol("", &a);   // the base index answers 1 with an empty key
    bottom.addProtocol("b", &b);
    a.useBaseIndex = true;
    b.indexResult = 1;
    b.indexKey = "b";
    EXPECT_TRUE(bottom.in(packetOf("one"), true));
    EXPECT_EQ(a.upPayloads, strings{"one"});

    a.setBlockedFlag(true);
    EXPECT_TRUE(a.isBlocked());
    EXPECT_TRUE(bottom.in(packetOf("two"), true));
    EXPECT_EQ(a.upPayloads, strings{"one"});
    EXPECT_EQ(b.upPayloads, strings{"two"});
}

TEST(ProtocolFlow, ConsumedOrFailedPacketsGoNoFurther) {
    for (int result : {0, 2}) {
        testLayer bottom, a;
        bottom.addProtocol("a", &a);
        a.indexResult = 2;
        bottom.sendUpResult = result;
        EXPECT_FALSE(bottom.in(packetOf("stop"), true)) << result;
        EXPECT_EQ(bottom.ups(), 1u);
        EXPECT_EQ(a.indexAsked, 0);
    }
}

TEST(ProtocolFlow, UnclaimedPacketsGoToTheDestinationPeer) {
    testLayer end, target;
    target.setTag("flowDestination");
    auto packet = packetOf("fwd");
    packet->setAccessId("alice");
    end.setDestinationPeer("flowDestination");
    EXPECT_TRUE(end.in(std::move(packet), true));
    EXPECT_EQ(target.downPayloads, strings{"fwd"});
    EXPECT_EQ(target.downAccessIds, strings{""});
    EXPECT_EQ(target.downs(), 1u);

    testLayer lonely;   // "None": logged and dropped
    EXPECT_FALSE(lonely.in(packetOf("drop"), true));
}

TEST(ProtocolFlow, PassthroughCountsWithoutProcessing) {
    testLayer bottom, middle, top;
    bottom.addProtocol("m", &middle);
    middle.addProtocol("t", &top);
    middle.setPassthrough(true);
    middle.indexResult = 1;
    middle.indexKey = "m";
    top.indexResult = 1;
    top.indexKey = "t";

    EXPECT_TRUE(bottom.in(packetOf("up"), true));
    EXPECT_EQ(middle.ups(), 1u);
    EXPECT_TRUE(middle.upPayloads.empty());
    EXPECT_EQ(top.upPayloads, strings{"up"});

    // Sent into the passthrough layer by top: counted on top and on middle, then bottom's
    // sendDown gets it.
    EXPECT_EQ(middle.down(&top, packetOf("down")), 1);
    EXPECT_EQ(top.downs(), 1u);
    EXPECT_EQ(middle.downs(), 1u);
    EXPECT_TRUE(middle.downPayloads.empty());
    EXPECT_EQ(bottom.downPayloads, strings{"down"});
    EXPECT_EQ(bottom.downs(), 0u);
    EXPECT_EQ(middle.getLastDownPacket().getLength(-1), 4);
}

TEST(ProtocolFlow, ThroughABinderAndBackIntoIt) {
    // eth -> bind -> top; the bind layer is bound to app, which sits on a second stack (other).
    testLayer eth, app, other, top;
    countedBinder bind;
    eth.addProtocol("", &bind);   // the bind layer takes every packet ("pass")
    bind.addProtocol("top", &top);
    other.addProtocol("app2", &app);
    bind.setPartner(&app);
    top.indexResult = 1;
    top.indexKey = "top";

    EXPECT_TRUE(eth.in(packetOf("req"), true));
    ASSERT_EQ(app.upPayloads, strings{"req"});
    EXPECT_EQ(app.upBinders[0], &bind);   // marked on the way up
    EXPECT_EQ(bind.ups(), 1u);
    EXPECT_EQ(app.ups(), 1u);
    EXPECT_EQ(top.upPayloads, strings{"req"});   // app answered 1: on above the bind layer

    // A reply that keeps the mark goes into the binder once, the mark cleared, and leaves
    // down the binder's own stack, so other's sendDown never sees it.
    auto reply = packetOf("rsp");
    reply->setBinder(&bind);
    EXPECT_EQ(other.down(&app, std::move(reply)), 1);
    EXPECT_TRUE(other.downPayloads.empty());
    EXPECT_EQ(eth.downPayloads, strings{"rsp"});
    EXPECT_EQ(app.downs(), 1u);   // one sending of app's, though two down calls carry it
    EXPECT_EQ(bind.downs(), 1u);  // and on the bind layer as it sends it on

    // Without the mark the packet takes the normal path.
    EXPECT_EQ(other.down(&app, packetOf("plain")), 1);
    EXPECT_EQ(other.downPayloads, strings{"plain"});
    EXPECT_EQ(app.downs(), 2u);
}

TEST(ProtocolFlow, DownwardJourneyThroughAStack) {
    testLayer phy, ip, udp;
    phy.addProtocol("ip", &ip);
    ip.addProtocol("udp", &udp);
    ip.forwardDown = true;
    EXPECT_EQ(ip.down(&udp, packetOf("data")), 1);
    EXPECT_EQ(udp.downs(), 1u);   // booked on the sender
    EXPECT_EQ(ip.downs(), 1u);    // ip sent it on into phy
    EXPECT_EQ(phy.downs(), 0u);
    EXPECT_EQ(phy.downPayloads, strings{"data"});
    EXPECT_EQ(ip.down(nullptr, packetOf("own")), 1);
    EXPECT_EQ(ip.downs(), 2u);    // no sender: booked on ip once, as it sends it into phy
}

TEST(ProtocolFlow, ResetClearsTheCounters) {
    testLayer bottom, a;
    bottom.addProtocol("a", &a);
    a.indexResult = 2;
    bottom.in(packetOf("1"), true);
    bottom.in(packetOf("2"), true);
    EXPECT_EQ(bottom.ups(), 2u);
    EXPECT_EQ(a.ups(), 2u);
    bottom.reset();
    EXPECT_EQ(bottom.ups(), 0u);
    EXPECT_EQ(bottom.getLastUpPacket().getLength(-1), 1);   // the copy survives a reset
}

TEST(ProtocolFlow, StatisticsReportRunsAtMostOnceInFiveSeconds) {
    struct reporting : testLayer {
        int reports = 0;
        void reportAllStats() override { ++reports; }
    };
    testLayer bottom;
    reporting layer;
    bottom.addProtocol("r", &layer);
    layer.forwardDown = true;
    layer.in(packetOf("1"), true);   // the first packet reports at once
    layer.in(packetOf("2"), true);
    layer.down(nullptr, packetOf("3"));
    EXPECT_EQ(layer.reports, 1);
    EXPECT_EQ(layer.ups(), 2u);
    EXPECT_EQ(layer.downs(), 1u);
}
