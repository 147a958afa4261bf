// Peer ids, access ids and extra instances.
#include "core/protocol.h"
#include "testLayer.h"

#include <gtest/gtest.h>

using namespace vq;
using vq::test::multiLayer;
using vq::test::testLayer;

using strings = std::vector<std::string>;

TEST(ProtocolPeers, PeerIdsAreLowerCaseAndSetAvailability) {
    testLayer layer;
    layer.setPeerId("Alice");
    EXPECT_EQ(layer.getPeerId(), "alice");
    EXPECT_FALSE(layer.isPeerAvailable());
    layer.setPeerId("none");
    EXPECT_TRUE(layer.isPeerAvailable());
    layer.setPeerId("bob");
    layer.setPeerId("");
    EXPECT_TRUE(layer.isPeerAvailable());
    EXPECT_EQ(layer.getPeerId(), "");
}

TEST(ProtocolPeers, PlayersAndGeneratorsAboveTakeAnUnsetPeer) {
    testLayer media, player("player"), busy("player"), mid, generator("generator"), other("udp");
    media.addProtocol("p", &player);
    media.addProtocol("q", &busy);
    media.addProtocol("m", &mid);
    mid.addProtocol("g", &generator);
    media.addProtocol("o", &other);
    busy.setPeerId("carol");
    media.setPeerId("Alice");
    EXPECT_EQ(player.getPeerId(), "alice");
    EXPECT_TRUE(player.isPeerAvailable());   // only the id is handed on
    EXPECT_EQ(busy.getPeerId(), "carol");
    EXPECT_EQ(generator.getPeerId(), "alice");
    EXPECT_EQ(other.getPeerId(), "");
}

struct instancesFixture : ::testing::Test {
    multiLayer layer{3};
    strings lines;
    void SetUp() override {
        layer.setTag("peerMedia");
        layer.setEventCallback(
            [](const std::string& line, void* self) { static_cast<strings*>(self)->push_back(line); },
            &lines);
        ASSERT_NE(layer.newInstance(), nullptr);
        ASSERT_NE(layer.newInstance(), nullptr);
        layer.linkInstances();
    }
    protocol* resolve(const std::string& id, bool* failedOut = nullptr) {
        bool failed = true;
        protocol* p = layer.checkAccessId(failed, false, id);
        if (failedOut) *failedOut = failed;
        return p;
    }
};

TEST_F(instancesFixture, AccessIdsTakeFreeInstancesUntilTheyRunOut) {
    ASSERT_EQ(layer.getInstances().size(), 2u);
    protocol* first = layer.getInstances()[0];
    protocol* second = layer.getInstances()[1];
    EXPECT_EQ(layer.availablePeers(), 3);

    bool failed = true;
    EXPECT_EQ(resolve("a", &failed), &layer);
    EXPECT_FALSE(failed);
    EXPECT_EQ(resolve("b"), first);
    EXPECT_EQ(resolve("c"), second);
    EXPECT_EQ(layer.availablePeers(), 0);
    EXPECT_EQ(resolve("B"), first);   // the same peer in capitals
    EXPECT_EQ(resolve("a"), &layer);

    EXPECT_EQ(resolve("d", &failed), nullptr);
    EXPECT_TRUE(failed);
    EXPECT_EQ(lines, strings{"event peerMedia/a Fatal_Error peerMedia d \"Out of Resources\"\n"});

    // The access id is consumed by each resolution.
    EXPECT_EQ(layer.checkAccessId(failed, false, ""), nullptr);
    EXPECT_FALSE(failed);
}

TEST_F(instancesFixture, AClearedPeerFreesItsInstanceForTheNext) {
    protocol* first = layer.getInstances()[0];
    resolve("a");
    resolve("b");
    resolve("c");
    auto* firstMulti = static_cast<multiLayer*>(first);
    EXPECT_TRUE(layer.clearPeer("B"));
    EXPECT_EQ(first->getPeerId(), "b");   // the id stays
    EXPECT_TRUE(first->isPeerAvailable());
    EXPECT_EQ(firstMulti->closed, 1);     // onClearPeer closes the instance
    EXPECT_EQ(layer.availablePeers(), 1);
    EXPECT_EQ(resolve("e"), first);
    EXPECT_EQ(first->getPeerId(), "e");
}

TEST_F(instancesFixture, InstancesKnowTheirSiblingsAndShareTheTag) {
    protocol* first = layer.getInstances()[0];
    ASSERT_EQ(first->getInstances().size(), 3u);
    EXPECT_EQ(first->getInstances()[0], &layer);
    EXPECT_EQ(first->getInstances()[1], first);
    EXPECT_EQ(first->getTag(), "peerMedia");
    EXPECT_EQ(protocol::findByTag("peerMedia"), &layer);
    EXPECT_EQ(layer.newInstance(), nullptr);   // "Max_Instances" 3 reached
}

TEST(ProtocolInstances, NewInstanceNeedsSupportAndALimit) {
    testLayer plain;
    EXPECT_EQ(plain.newInstance(), nullptr);   // the type makes no extra instances

    multiLayer none(0);
    EXPECT_EQ(none.newInstance(), nullptr);
    bool failed = true;
    none.setAccessId("zed");
    EXPECT_EQ(none.checkAccessId(failed, true, "zed"), nullptr);   // resolution off
    EXPECT_FALSE(failed);
    EXPECT_EQ(none.getPeerId(), "");
}

TEST(ProtocolInstances, ClonesSitOnTheMatchingInstanceBelow) {
    multiLayer lower(3), upper(3);
    lower.addProtocol("svc", &upper);
    upper.setLogLevel(5);
    protocol* lowerA = lower.newInstance();
    protocol* lowerB = lower.newInstance();
    protocol* upperA = upper.newInstance();
    protocol* upperB = upper.newInstance();
    ASSERT_TRUE(lowerA && lowerB && upperA && upperB);
    EXPECT_EQ(upperA->getLower(), lowerA);
    EXPECT_EQ(upperB->getLower(), lowerB);
    EXPECT_EQ(lowerA->findUpperByName("svc"), upperA);
    EXPECT_EQ(upperA->getName(), "svc");
    EXPECT_EQ(upperA->getLogLevel(), 5);

    // Without instances below, a clone shares the main layer's lower layer.
    testLayer base;
    multiLayer single(2);
    base.addProtocol("one", &single);
    protocol* twin = single.newInstance();
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->getLower(), &base);
    EXPECT_EQ(base.findUpperByName("one"), &single);
}

TEST(ProtocolInstances, ResetFreesEveryInstance) {
    multiLayer layer(2);
    protocol* twin = layer.newInstance();
    bool failed;
    layer.checkAccessId(failed, false, "x");
    layer.checkAccessId(failed, false, "y");
    EXPECT_EQ(twin->getPeerId(), "y");
    layer.reset();
    EXPECT_EQ(layer.availablePeers(), 2);
    EXPECT_EQ(twin->getPeerId(), "");
}
