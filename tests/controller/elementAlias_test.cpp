// The members through which element classes read each other that do not belong to one class:
// the withdrawal of an alias from the link, the OS-transport flag of the interface below an
// element, and the links that chain yes/no questions.
#include "controllerTestUtil.h"

#include "elements/network/lowLevelIfElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

class aliasClient : public client {
public:
    aliasClient() : client(nullptr) {}
    ~aliasClient() override { shutdownAndWait(); }
    void onNameRemoved(const std::string& name) override { removed.push_back(name); }
    std::vector<std::string> removed;
};

TEST(elementMembers, removingAnAliasTakesOnlyThatNameAndTellsTheHookOnce) {
    aliasClient link;
    auto* a = new networkElement("udp", &link, false);
    a->setName("u1");
    link.getRootElement()->addChildAndRegister(a);
    EXPECT_TRUE(link.removeAlias(a));   // no alias: nothing changes, no hook
    EXPECT_TRUE(link.removed.empty());
    ASSERT_TRUE(a->setParameter("Alias", "phone"));
    ASSERT_EQ(link.findElement("phone"), a);
    EXPECT_TRUE(link.removeAlias(a));
    EXPECT_EQ(link.removed, (std::vector<std::string>{"phone"}));
    EXPECT_EQ(link.findElement("phone"), nullptr);
    EXPECT_EQ(link.findElement("u1"), a);
}

// An element that leaves the link takes its alias with it: a later element may take the alias,
// and no lookup finds the element that went. Another element's entries stay.
TEST(elementMembers, aRemovedElementTakesItsAliasWithIt) {
    aliasClient link;
    auto* a = new networkElement("udp", &link, false);
    a->setName("u1");
    link.getRootElement()->addChildAndRegister(a);
    ASSERT_TRUE(a->setParameter("Alias", "short"));
    auto* b = new networkElement("udp", &link, false);
    b->setName("u2");
    link.getRootElement()->addChildAndRegister(b);
    EXPECT_TRUE(link.removeElement(a));
    EXPECT_EQ(link.findElement("short"), nullptr);
    EXPECT_EQ(link.findElement("u1"), nullptr);
    EXPECT_TRUE(b->setParameter("Alias", "short"));
    EXPECT_EQ(link.findElement("short"), b);
    EXPECT_TRUE(link.removeElement(a));   // gone already: b keeps the name
    EXPECT_EQ(link.findElement("short"), b);
}

TEST(elementMembers, osTransportComesFromTheNearestInterfaceAtOrBelow) {
    aliasClient link;
    auto* phy = new lowLevelIfElement(&link, "eth0");
    link.getRootElement()->addChildAndRegister(phy);
    auto* above = new networkElement("ip", &link, false);
    above->setName("ip1");
    phy->addChildAndRegister(above);
    networkElement alone("udp", &link, false);
    EXPECT_FALSE(alone.isOsTransport());
    EXPECT_FALSE(above->isOsTransport());
    phy->setOsTransport(true);
    EXPECT_TRUE(phy->networkElement::isOsTransport());
    EXPECT_TRUE(above->isOsTransport());
}

TEST(elementMembers, questionsChainByTheirYesAndNoLinks) {
    using initParam = networkElement::initParam;
    auto first = std::make_shared<initParam>("Build it ?", initParam::boolean, nullptr, nullptr, false, false, false);
    auto second = std::make_shared<initParam>("Secure ?", initParam::boolean, nullptr, nullptr, false, false, false);
    auto third = std::make_shared<initParam>("Over TCP ?", initParam::boolean, nullptr, nullptr, false, false, false);
    EXPECT_FALSE(first->nextIfYes);
    EXPECT_FALSE(first->nextIfNo);
    first->setNextIfYes(third);
    first->setNextIfYes(second);   // replaces the old link
    second->setNextIfNo(third);
    EXPECT_EQ(first->nextIfYes, second);
    EXPECT_FALSE(first->nextIfNo);
    EXPECT_EQ(second->nextIfNo, third);
    second->setReferenceType("rtp");
    EXPECT_EQ(second->referenceType, "rtp");
}

} // namespace
} // namespace vq::test
