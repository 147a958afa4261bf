// The interface elements as far as the link uses them: the lines that create their agent layer,
// their address fields, and the Mirror and Name choices rebuilt after a refresh.
#include "fakeLink.h"

#include "elements/lowLevelIfElement.h"
#include "elements/rootElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

TEST(interfaceElement, makeBindsOrCreatesTheAgentInterface) {
    fakeLink link;
    lowLevelIfElement phy(&link, R"(eth "0" \x)");
    virtualLowLevelIfElement medium(&link, R"(Virtual-Ethernet \x)");
    EXPECT_EQ(phy.getTypeKey(), "phy");
    EXPECT_EQ(medium.getTypeKey(), "virtualPhy");
    EXPECT_EQ(phy.getDisplayName(), "Physical");
    EXPECT_EQ(medium.getDisplayName(), "Virtual Physical");
    EXPECT_FALSE(phy.isVirtualInterface());
    EXPECT_TRUE(medium.isVirtualInterface());

    const std::string activate = R"(activate if 0 "eth \"0\" \\x")";
    const std::string create = R"(new/"Virtual-Ethernet \\x" phy "Virtual-Ethernet \\x")";
    link.replies[activate] = "3";
    link.replies[create] = "4/Virtual-Ethernet \\x";
    link.replies["get eth \"0\" \\x"] = "set 3 Blocked 0";
    link.replies["get eth \"0\" \\x stats"] = "Total";
    phy.setParameter("Request_Timeout", "11");
    std::string error;
    EXPECT_TRUE(phy.make(error, false, nullptr));
    EXPECT_TRUE(phy.isMade());
    EXPECT_EQ(link.timeout, 11);
    EXPECT_EQ(link.calls.front(), (fakeLink::call{"request", activate, {}}));
    EXPECT_EQ(phy.getRuntimeParameterList().size(), 1u);   // descriptors read once made

    EXPECT_TRUE(medium.make(error, false, nullptr));
    EXPECT_EQ(medium.buildNewCommand(), create);

    phy.setOsTransport(true);
    link.calls.clear();
    EXPECT_FALSE(phy.make(error, false, nullptr));   // the agent refuses: not made any more
    EXPECT_FALSE(phy.isMade());
    EXPECT_EQ(link.calls.front().target, R"(activate if 1 "eth \"0\" \\x")");
    EXPECT_FALSE(phy.isEmulated());
    EXPECT_FALSE(phy.canAttach(&medium, false));
}

TEST(interfaceElement, aMakeHookThatRefusesSendsNothing) {
    fakeLink link;
    lowLevelIfElement phy(&link, "eth0");
    phy.setMakeHook([](void*, networkElement*) { return false; }, nullptr);
    std::string error;
    EXPECT_FALSE(phy.make(error, false, nullptr));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(error.empty());
}

TEST(interfaceElement, addressFieldsAndChoicesAfterARefresh) {
    fakeLink link;
    rootElement root(&link);
    auto* a = new lowLevelIfElement(&link, "A");
    auto* b = new lowLevelIfElement(&link, "B");
    auto* c = new lowLevelIfElement(&link, "C");
    a->setAddressText("10.0.0.1");
    b->setAddressText("0.0.0.0");
    c->setAddressText("10.0.0.3,10.0.0.4");
    c->setAddressList("10.0.0.3,,10.0.0.4,");
    EXPECT_EQ(c->getAddressList(), (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
    for (auto* itf : {a, b, c}) root.addChildAndRegister(itf);

    a->reassign();
    auto mirror = a->findParameter("Mirror");
    auto name = a->findParameter("Name");
    ASSERT_TRUE(mirror && name);
    EXPECT_EQ(mirror->kind, networkElement::initParam::choice);
    EXPECT_EQ(mirror->choices, (std::vector<std::string>{"None", "B", "C [10.0.0.3,10.0.0.4]"}));
    EXPECT_EQ(name->choices, (std::vector<std::string>{"A [10.0.0.1]", "B", "C [10.0.0.3,10.0.0.4]"}));
    auto& list = a->getParameterList();
    EXPECT_EQ(list[list.size() - 2], mirror);
    EXPECT_EQ(list.back(), name);
    EXPECT_EQ(std::count(list.begin(), list.end(), mirror), 1);

    // The Name value is a choice index; the address part is not part of the name.
    EXPECT_TRUE(a->setParameter("Name", "2"));
    EXPECT_EQ(a->getRawName(), "C");
    EXPECT_FALSE(a->setParameter("Name", "3"));
    EXPECT_FALSE(a->setParameter("Name", "x"));
    EXPECT_TRUE(a->setParameter("Mirror", "B [1.2.3.4]"));
    std::string value;
    a->getParameter("Mirror", value);
    EXPECT_EQ(value, "B");
    link.elements.clear();
}

} // namespace
} // namespace vq::test
