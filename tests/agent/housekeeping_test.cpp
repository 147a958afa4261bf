// Layer housekeeping: removing every layer but the interfaces, and the layer tree and chain.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "core/msg.h"
#include "core/protocol.h"
#include "link/lowLevelIfList.h"

namespace vq::test {
namespace {

class plainLayer : public protocol {
public:
    explicit plainLayer(const std::string& type) : protocol(type, true) {}
    int* closed = nullptr;
    bool close() override {
        if (closed) ++*closed;
        return protocol::close();
    }
};

TEST(layerHousekeeping, removeKeepsInterfacesDetachedAndDeletesTheRest) {
    server agent(0, nullptr);
    auto phy = std::make_shared<lowLevelIf>();
    auto* eth = new plainLayer("ethernet");
    auto* ip = new plainLayer("ip");
    int closes = 0;
    eth->closed = ip->closed = &closes;
    phy->addProtocol("eth", eth);
    eth->addProtocol("ip", ip);
    int ethNumber = eth->getInstanceId(), ipNumber = ip->getInstanceId();
    ASSERT_TRUE(agent.addDefinition("d", {"new", "x"}));

    auto s = std::make_shared<collectingSession>(&agent);
    EXPECT_TRUE(agent.newInDataParsedAux(*s, {"remove"}));
    EXPECT_EQ(s->text, "done\n");
    EXPECT_EQ(protocol::findByInstance(ethNumber), nullptr);
    EXPECT_EQ(protocol::findByInstance(ipNumber), nullptr);
    EXPECT_EQ(protocol::findByInstance(phy->getInstanceId()), phy.get());
    EXPECT_TRUE(phy->isStopped());
    EXPECT_EQ(phy->findUpperByName("eth"), nullptr);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(agent.definitionCount(), 0u);
}

TEST(layerHousekeeping, treeListsEachUpperSubtreeInKeyOrderAndChainGoesDown) {
    server agent(0, nullptr);
    auto phy = std::make_shared<lowLevelIf>();
    plainLayer a("ethernet"), b("ethernet"), c("ip");
    phy->addProtocol("a", &a);
    phy->addProtocol("b", &b);
    a.addProtocol("ip", &c);
    c.setName("100% %s %n");
    auto s = std::make_shared<collectingSession>(&agent);
    agent.printLayerTree(*s, phy.get());
    EXPECT_EQ(s->text, phy->debugLine() + a.debugLine() + c.debugLine() + b.debugLine());
    EXPECT_NE(s->text.find("100% %s %n"), std::string::npos);
    s->text.clear();
    agent.printLayerChain(*s, &c);
    EXPECT_EQ(s->text, c.debugLine() + a.debugLine() + phy->debugLine());
    phy->removeProtocol("a");
    phy->removeProtocol("b");
    a.removeProtocol("ip");
}

TEST(layerHousekeeping, interfaceListIsBuiltWhenTheListenerStarts) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    ASSERT_TRUE(agent->getInterfaceList());
    // Whatever adapters the machine has, the virtual media are listed only when asked for.
    EXPECT_FALSE(agent->getInterfaceList()->findByName("Virtual-Ethernet"));
}

} // namespace
} // namespace vq::test
