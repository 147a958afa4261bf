// The interface elements: the lines that create their agent layer, their address fields, the
// Mirror and Name choices rebuilt after a refresh, the settings pushed at apply, the values they
// take, what the editor may change, the address overlap check and the saved parameters.
#include "fakeLink.h"

#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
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


// The run-time settings the link was asked to make, as "name=value", in order.
std::vector<std::string> settings(const fakeLink& link) {
    std::vector<std::string> out;
    for (const auto& c : link.calls)
        if (c.kind == "set") out.push_back(c.words[0] + "=" + c.words[1]);
    return out;
}

// Three interfaces A, B and C under the link's root, their choices built.
struct threeInterfaces {
    threeInterfaces() {
        for (auto [name, address] : {std::pair{"A", "10.0.0.1"}, {"B", "0.0.0.0"}, {"C", "10.0.0.3"}}) {
            auto* itf = new lowLevelIfElement(&link, name);
            itf->setAddressText(address);
            link.root.addChildAndRegister(itf);
            itf->setParameter("Request_Timeout", "5");
        }
        for (networkElement* e : link.root.getChildren()) static_cast<lowLevelIfElement*>(e)->reassign();
    }
    lowLevelIfElement& at(size_t i) { return *static_cast<lowLevelIfElement*>(link.root.getChildren()[i]); }
    fakeLink link;
};

TEST(interfaceElement, phaseFivePushesTheInterfaceSettingsInOrder) {
    threeInterfaces t;
    lowLevelIfElement& a = t.at(0);
    a.pushSettings(5, nullptr);
    EXPECT_EQ(settings(t.link), (std::vector<std::string>{"Send_Acks=0", "FEC_Level=1", "Queue_In_Size=250",
                                                          "Mirror=None", "Queue_Out_Size=250"}));
    EXPECT_EQ(t.link.calls.front().target, "A");

    // Mirror is a choice index: "2" is C, pushed without its address; an index outside the
    // choices, or any index before the choices exist, pushes "None".
    struct pushed {
        const char* mirror;
        const char* name;
    };
    for (const pushed& p : {pushed{"2", "C"}, pushed{"1", "B"}, pushed{"3", "None"}, pushed{"-1", "None"},
                            pushed{"x", "None"}, pushed{"None", "None"}}) {
        ASSERT_TRUE(a.setParameter("Mirror", p.mirror));
        EXPECT_EQ(a.getMirrorName(), p.name) << p.mirror;
    }
    lowLevelIfElement fresh(&t.link, "D");
    ASSERT_TRUE(fresh.setParameter("Mirror", "1"));
    EXPECT_EQ(fresh.getMirrorName(), "None");

    // Phase 0 holds only the common settings; no other phase sends anything of the interface.
    t.link.calls.clear();
    for (int phase : {1, 4, 6, 9}) a.pushSettings(phase, nullptr);
    EXPECT_TRUE(t.link.calls.empty());
}

TEST(interfaceElement, valuesThatDoNotFitTheirMembersAreRefused) {
    fakeLink link;
    lowLevelIfElement phy(&link, "eth0");
    struct entry {
        const char* name;
        const char* value;
        bool taken;
        const char* reads;
    };
    for (const entry& e : {entry{"FEC_Level", "255", true, "255"}, entry{"FEC_Level", "300", false, "255"},
                           entry{"FEC_Level", "-1", false, "255"}, entry{"Queue_In_Size", "300", true, "300"},
                           entry{"Queue_In_Size", "2147483648", false, "300"},
                           entry{"Queue_Out_Size", "-5", true, "-5"}, entry{"Send_Acks", "7", true, "1"},
                           entry{"Send_Acks", "0", true, "0"}, entry{"OS_Transport", "true", true, "0"},
                           entry{"Reassign_On_Load", "1", true, "1"}}) {
        EXPECT_EQ(phy.setParameter(e.name, e.value), e.taken) << e.name << "=" << e.value;
        std::string value;
        ASSERT_TRUE(phy.getParameter(e.name, value));
        EXPECT_EQ(value, e.reads) << e.name << "=" << e.value;
    }
    // Before the choices exist there is no interface to name.
    EXPECT_FALSE(phy.setParameter("Name", "0"));
    EXPECT_EQ(phy.getRawName(), "eth0");
}

TEST(interfaceElement, whatTheEditorMayChange) {
    fakeLink link;
    auto* osOnly = new lowLevelIfElement(&link, "Virtual_If_10_0_0_1");
    osOnly->setOsTransport(true);
    auto* dongle = new lowLevelIfElement(&link, "CC2531+IEEE802-15-4 (ttyACM0)");
    auto* adapter = new lowLevelIfElement(&link, "eth0");
    for (auto* itf : {osOnly, dongle, adapter}) link.root.addChildAndRegister(itf);
    auto enabled = [](lowLevelIfElement* itf, const std::string& name) {
        return itf->isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
    };
    for (const char* name : {"Name", "Reassign_On_Load"}) EXPECT_TRUE(enabled(osOnly, name)) << name;
    for (const char* name : {"OS_Transport", "Queue_In_Size", "Mirror", "Debug_Log_Level", "FEC_Level"})
        EXPECT_FALSE(enabled(osOnly, name)) << name;
    EXPECT_TRUE(enabled(dongle, "FEC_Level"));
    EXPECT_TRUE(enabled(dongle, "Send_Acks"));
    EXPECT_FALSE(enabled(adapter, "Send_Acks"));
    // OS_Transport is offered once an Ethernet layer stands somewhere above the adapter.
    EXPECT_FALSE(enabled(adapter, "OS_Transport"));
    auto* tap = new testElement(&link, "w1", "wireshark");
    adapter->addChildAndRegister(tap);
    tap->addChildAndRegister(new testElement(&link, "e1", "ethernet"));
    EXPECT_TRUE(enabled(adapter, "OS_Transport"));
    EXPECT_TRUE(enabled(adapter, "Queue_In_Size"));
    adapter->setOsTransport(true);
    EXPECT_FALSE(enabled(adapter, "Queue_In_Size"));
    EXPECT_FALSE(adapter->isEmulated());
}

// An ip element of the test with a static address.
ipElement* staticIp(fakeLink& link, const std::string& name, const std::string& address, const char* range = "1") {
    auto* ip = new ipElement(&link, name, false);
    ip->setAddress(address);
    ip->setParameter("Range", range);
    return ip;
}

TEST(interfaceElement, staticAddressRangesOfOneInterfaceMustNotOverlap) {
    fakeLink link;
    auto* phy = new lowLevelIfElement(&link, "eth0");
    link.root.addChildAndRegister(phy);
    auto* eth = new testElement(&link, "e1", "ethernet");
    phy->addChildAndRegister(eth);
    eth->addChildAndRegister(staticIp(link, "ip1", "10.0.0.1", "4"));
    auto* second = staticIp(link, "ip2", "10.0.0.3");
    eth->addChildAndRegister(second);
    std::string error;
    EXPECT_FALSE(phy->validate(error));
    EXPECT_EQ(error, "ip addresses 10.0.0.1 and 10.0.0.3 range overlap");

    // Beyond the range, without an address, over DHCP or of the other family: no conflict.
    for (auto [address, ipv6, dhcp] : {std::tuple{"10.0.0.5", "0", "0"}, {"", "0", "0"}, {"10.0.0.3", "0", "1"},
                                       {"::a00:3", "1", "0"}}) {
        second->setParameter("DHCP", dhcp);
        second->setAddress(address);
        second->setParameter("IPv6", ipv6);
        EXPECT_TRUE(phy->validate(error)) << address << " " << error;
    }
    // Over the system's own sockets nothing is compared.
    second->setParameter("DHCP", "0");
    second->setAddress("10.0.0.2");
    second->setParameter("IPv6", "0");
    EXPECT_FALSE(phy->validate(error));
    phy->setOsTransport(true);
    EXPECT_TRUE(phy->validate(error));
}

TEST(interfaceElement, savedParametersBindRadioStacksAndLeaveReassignedNamesEmpty) {
    fakeLink link;
    auto* phy = new lowLevelIfElement(&link, "dongle");
    link.root.addChildAndRegister(phy);
    std::string text;
    ASSERT_TRUE(phy->saveParameters(text));
    EXPECT_NE(text.find("Exact_Match=0\n"), std::string::npos);
    phy->addChildAndRegister(new testElement(&link, "z1", "802154"));
    text.clear();
    ASSERT_TRUE(phy->saveParameters(text));
    EXPECT_NE(text.find("Exact_Match=1\n"), std::string::npos);
    EXPECT_NE(text.find("Name=dongle\n"), std::string::npos);
    for (const char* line : {"OS_Transport=0\n", "Reassign_On_Load=0\n", "Queue_In_Size=250\n", "Queue_Out_Size=250\n",
                             "FEC_Level=1\n", "Send_Acks=0\n", "Mirror=None\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    ASSERT_TRUE(phy->setParameter("Reassign_On_Load", "1"));
    text.clear();
    ASSERT_TRUE(phy->saveParameters(text));
    EXPECT_EQ(text.compare(0, 6, "Name=\n"), 0) << text;
    EXPECT_EQ(phy->getRawName(), "dongle");
}

} // namespace
} // namespace vq::test
