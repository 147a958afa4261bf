// The bind layer: packets climbing one stack are diverted into a layer of another stack,
// and that layer's replies leave through the bind layer's stack.
#include "emulation/binder.h"
#include "emuTestLayers.h"

#include <gtest/gtest.h>

using namespace vq;
using vq::test::packetOf;
using vq::test::testLayer;
using strings = std::vector<std::string>;

namespace {

// Answers every packet that reaches it by sending a reply down its own stack, the way an
// application layer answers a request (the reply is a copy, so it keeps the packet's mark).
class replier : public testLayer {
public:
    replier() : testLayer("sip") {}
    int sendUp(msg& packet) override {
        testLayer::sendUp(packet);
        auto reply = std::make_unique<msg>(packet);
        reply->setData("reply", 5);
        lower->down(this, std::move(reply));
        return sendUpResult;
    }
    uint32_t ups() const { return upCount; }
};

// Two stacks: phyA -> bind -> top, and phyB -> app; the bind layer is bound to app.
struct bindFixture : ::testing::Test {
    vq::test::keepingLayer phyA{"phy"};
    testLayer phyB{"phy"}, top{"top"};
    replier app;
    binder bind;
    bindFixture() {
        phyA.addProtocol("bind", &bind);
        bind.addProtocol("top", &top);
        phyB.addProtocol("sip", &app);
        top.indexResult = 1;
        top.indexKey = "top";
        app.indexResult = 1;
        app.indexKey = "sip";
    }
};

} // namespace

TEST_F(bindFixture, PacketClimbsIntoTheBindeeAndItsReplyLeavesThroughTheBindLayer) {
    bind.setBindee(&app);
    EXPECT_TRUE(phyA.in(packetOf("request"), true));

    ASSERT_EQ(app.upPayloads, strings{"request"});
    EXPECT_EQ(app.upBinders[0], &bind);
    EXPECT_EQ(app.ups(), 1u);   // booked by the bindee
    // The reply went down the bind layer's stack, not the bindee's own.
    EXPECT_EQ(phyA.downPayloads, strings{"reply"});
    EXPECT_TRUE(phyB.downPayloads.empty());
    // The bindee answered 1: the packet went on above the bind layer too.
    EXPECT_EQ(top.upPayloads, strings{"request"});
    EXPECT_EQ(top.upBinders[0], &bind);
}

TEST_F(bindFixture, BindeeThatConsumesStopsThePacketAtTheBindLayer) {
    bind.setBindee(&app);
    app.sendUpResult = 2;
    phyA.in(packetOf("request"), true);
    EXPECT_EQ(app.upPayloads, strings{"request"});
    EXPECT_TRUE(top.upPayloads.empty());
}

TEST_F(bindFixture, ReplyMarkIsClearedAfterOneDiversion) {
    bind.setBindee(&app);
    auto reply = packetOf("again");
    reply->setBinder(&bind);
    EXPECT_EQ(phyB.down(&app, std::move(reply)), 1);
    EXPECT_EQ(phyA.downPayloads, strings{"again"});
    // The layer below the bind layer saw the packet without the mark.
    ASSERT_EQ(phyA.sent.size(), 1u);
    EXPECT_EQ(phyA.sent[0]->getBinder(), nullptr);
    EXPECT_TRUE(phyB.downPayloads.empty());
}

TEST_F(bindFixture, UnboundLayerSwallowsEveryPacket) {
    phyA.in(packetOf("request"), true);
    EXPECT_TRUE(app.upPayloads.empty());
    EXPECT_TRUE(top.upPayloads.empty());
    EXPECT_TRUE(bind.postInit(&bind));
}

TEST_F(bindFixture, BindeeTakenDownEndsTheBinding) {
    auto doomed = std::make_unique<testLayer>("sip");
    bind.setBindee(doomed.get());
    EXPECT_EQ(bind.getBindee(), doomed.get());
    doomed.reset();
    EXPECT_EQ(bind.getBindee(), nullptr);
    phyA.in(packetOf("request"), true);   // swallowed, no use of the dead layer
    EXPECT_TRUE(top.upPayloads.empty());
}

namespace {
struct postInitRecorder : testLayer {
    protocol* seen = nullptr;
    bool answer = false;
    bool postInit(protocol* self) override {
        seen = self;
        return answer;
    }
};
} // namespace

TEST(Bind, PostInitTellsTheBindeeWhichBindLayerWasBound) {
    postInitRecorder target;
    binder bind;
    bind.setBindee(&target);
    EXPECT_FALSE(bind.postInit(&bind));
    EXPECT_EQ(target.seen, &bind);
}

TEST(Bind, ListingParametersAndDefinition) {
    testLayer phy{"phy"};
    binder bind;
    phy.addProtocol("bind", &bind);
    EXPECT_EQ(bind.get(), bind.protocol::get());   // exactly the base listing
    EXPECT_TRUE(bind.set("No_Events", "1"));
    EXPECT_FALSE(bind.set("Unknown_Name", "1"));
    EXPECT_EQ(bind.getDefinition(), "");   // nothing bound: no line makes it again
    testLayer target{"udp"};
    bind.setBindee(&target);
    EXPECT_EQ(bind.getDefinition(), "new " + std::to_string(phy.getInstanceId()) + " bind " +
                                        std::to_string(target.getInstanceId()));
    phy.setTag("eth0");
    bind.setTag("b1");
    target.setTag("Far");
    EXPECT_EQ(bind.getDefinition(), "new/b1 \"eth0\" bind \"Far\"");
    std::unique_ptr<protocol> copy(bind.clone());
    EXPECT_EQ(copy->name, "bind");
    EXPECT_EQ(copy->getBindee(), nullptr);
}
