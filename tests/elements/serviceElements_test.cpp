// The DHCP, router, DNS, impairment, QUIC, echo, raw, bind, SNMP and mDNS elements: the values they take,
// their checks with their exact messages, the settings they push and in which phase, their
// "new" lines, their reference rows and where they may stand.
#include "fakeLink.h"

#include "elements/network/dhcpElement.h"
#include "elements/network/echoElement.h"
#include "elements/network/impairElement.h"
#include "elements/network/mdnsElement.h"
#include "elements/network/routerElement.h"
#include "elements/network/snmpElement.h"
#include "elements/network/udpElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

// The values of the "set" calls recorded, in order.
std::vector<std::string> setValues(const fakeLink& link) {
    std::vector<std::string> out;
    for (const auto& c : link.calls)
        if (c.kind == "set") out.push_back(c.words[0] + "=" + c.words[1]);
    return out;
}

template <class T>
T* make(fakeLink& link, const std::string& type, const std::string& name) {
    auto* e = dynamic_cast<T*>(link.createElement(type, name));
    EXPECT_NE(e, nullptr) << type;
    return e;
}

TEST(serviceElements, dhcpValuesChecksAndSettings) {
    fakeLink link;
    auto* udp = new testElement(&link, "u67", "udp");
    link.root.addChildAndRegister(udp);
    auto* d = make<dhcpElement>(link, "dhcp", "d1");
    EXPECT_TRUE(d->canAttach(udp, true));
    udp->addChildAndRegister(d);
    std::unique_ptr<dhcpElement> other(make<dhcpElement>(link, "dhcp", "d2"));
    EXPECT_FALSE(other->canAttach(udp, true));   // udp has a child now
    EXPECT_EQ(d->buildNewCommand(), R"(new/"d1" "u67" dhcp)");
    for (auto [name, value, reads] :
         {std::tuple{"Lease", "10", "50"}, {"Lease", "600", "600"}, {"Rebind", "-7", "50"},
          {"New_Address_On_Renewal", "2", "1"}, {"Server_Support", "2", "0"}, {"Server_Support", "1", "1"}}) {
        EXPECT_TRUE(d->setParameter(name, value)) << name << "=" << value;
        EXPECT_EQ(valueOf(*d, name), reads) << name << "=" << value;
    }
    EXPECT_FALSE(d->setParameter("Renewal", "4294967296"));
    EXPECT_EQ(valueOf(*d, "Renewal"), "864000");

    std::string error;
    const std::pair<const char*, const char*> steps[] = {
        {"Address", "LAN L3 Addr not set"},         {"Range", "LAN Range Addr not set"},
        {"Netmask", "LAN Netmask Addr not set"},    {"DNS", "LAN DNS not set"},
        {"Domain_Name", "LAN Domain Name not set"},
    };
    for (const auto& [name, message] : steps) {
        EXPECT_FALSE(d->validate(error));
        EXPECT_EQ(error, message);
        ASSERT_TRUE(d->setParameter(name, std::string("v-") + name));
    }
    EXPECT_TRUE(d->validate(error));

    link.calls.clear();
    d->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link), (std::vector<std::string>{"Address=v-Address", "Range=v-Range", "Netmask=v-Netmask",
                                                          "Domain_Name=v-Domain_Name", "Server_Support=1",
                                                          "DNS=v-DNS", "Renewal=864000", "Lease=600",
                                                          "Rebind=50", "New_Address_On_Renewal=1"}));
    // The timers go in every phase.
    link.calls.clear();
    d->pushSettings(7, nullptr);
    EXPECT_EQ(setValues(link), (std::vector<std::string>{"Renewal=864000", "Lease=600", "Rebind=50",
                                                          "New_Address_On_Renewal=1"}));
}

TEST(serviceElements, routerNamesItsWanSide) {
    fakeLink link;
    auto* lan = new testElement(&link, "ip1", "ip");
    link.root.addChildAndRegister(lan);
    auto* r = make<routerElement>(link, "router", "r");
    EXPECT_TRUE(r->canAttach(lan, true));
    EXPECT_FALSE(r->canAttach(nullptr, false));
    lan->addChildAndRegister(r);
    EXPECT_EQ(valueOf(*r, "NAT"), "0");
    EXPECT_EQ(r->buildNewCommand(), R"(new/"r" "ip1" router)");
    std::string error;
    EXPECT_FALSE(r->validate(error));
    EXPECT_EQ(error, "no wan interface has been assigned");
    EXPECT_TRUE(enabled(*r, "Add WAN_Interface"));
    EXPECT_FALSE(enabled(*r, "Remove WAN_Interface"));

    ASSERT_TRUE(r->setParameter("WAN_Interface", "ip1"));
    EXPECT_FALSE(r->validate(error));
    EXPECT_EQ(error, "wan interface is not valid");
    ASSERT_TRUE(r->setParameter("WAN_Interface", "Wan \"2\""));
    EXPECT_TRUE(r->validate(error));
    EXPECT_FALSE(enabled(*r, "Add WAN_Interface"));
    EXPECT_TRUE(enabled(*r, "Remove WAN_Interface"));
    // Quoted like every name: a bare one would reach the agent folded to lower case.
    EXPECT_EQ(r->buildNewCommand(), R"(new/"r" "ip1" router "Wan \"2\"")");
    std::vector<std::string> linked{"old"};
    EXPECT_TRUE(r->getLinkedElements(linked));
    EXPECT_EQ(linked, (std::vector<std::string>{"Wan \"2\""}));

    ASSERT_TRUE(r->setParameter("NAT", "1"));
    link.calls.clear();
    r->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link), (std::vector<std::string>{"NAT=1"}));
}

TEST(serviceElements, snmpRendersItsTextsChecksItsPortAndKeepsFiveTrapDestinations) {
    fakeLink link;
    auto* ip = new testElement(&link, "ip1", "ip");
    link.root.addChildAndRegister(ip);
    auto* udp = make<udpElement>(link, "udp", "u1");
    ASSERT_TRUE(udp->setParameter("Port", "162"));
    ip->addChildAndRegister(udp);
    auto* n = make<snmpElement>(link, "snmp", "n1");
    EXPECT_EQ(n->getDisplayName(), "SNMP");
    EXPECT_FALSE(n->canAttach(ip, false));
    EXPECT_TRUE(n->canAttach(udp, true));
    udp->addChildAndRegister(n);
    for (const char* community : {"Community", "CommunityTrap", "CommunityWrite"})
        EXPECT_EQ(valueOf(*n, community), "public") << community;
    for (auto [name, value] : {std::pair{"SysContact", "ops \"night\""}, {"SysLocation", "rack 4"},
                               {"SysDescription", "vq device"}, {"SysName", "vq1"}, {"Community", "c1"},
                               {"CommunityTrap", "c2"}, {"CommunityWrite", "c3"}})
        ASSERT_TRUE(n->setParameter(name, value)) << name;
    EXPECT_EQ(n->buildNewCommand(), R"(new/"n1" "u1" snmp "ops \"night\"" "rack 4" "vq device" "vq1")");

    std::string error;
    EXPECT_FALSE(n->validate(error));
    EXPECT_EQ(error, "snmp requires a udp layer that runs on port 161");
    ASSERT_TRUE(udp->setParameter("Port", "161"));
    EXPECT_TRUE(n->validate(error)) << error;

    EXPECT_TRUE(enabled(*n, "Add Trap_Destination"));
    EXPECT_FALSE(enabled(*n, "Remove Trap_Destination"));
    EXPECT_TRUE(enabled(*n, "SysName"));
    ASSERT_TRUE(n->setParameter("Trap_Destination", "10.0.0.1, 10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5"));
    EXPECT_FALSE(enabled(*n, "Add Trap_Destination"));
    EXPECT_TRUE(enabled(*n, "Remove Trap_Destination"));
    EXPECT_FALSE(n->setParameter("Trap_Destination", "1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4,5.5.5.5,6.6.6.6"));
    EXPECT_EQ(valueOf(*n, "Trap_Destination"), "10.0.0.1, 10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5");

    link.calls.clear();
    n->pushSettings(0, nullptr);
    // First, before the common settings of the phase.
    ASSERT_FALSE(setValues(link).empty());
    EXPECT_EQ(setValues(link)[0], "Trap_Destination=10.0.0.1, 10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5");
    link.calls.clear();
    n->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link), (std::vector<std::string>{"SysName=vq1", "SysLocation=rack 4", "SysContact=ops \"night\"",
                                                          "SysDescription=vq device", "Community=c1", "CommunityTrap=c2",
                                                          "CommunityWrite=c3"}));
    EXPECT_TRUE(n->isMaskedParameter("Community"));
}

TEST(serviceElements, mdnsNamesItsHostAndPublishesItsServices) {
    fakeLink link;
    auto* ip = new testElement(&link, "ip1", "ip");
    link.root.addChildAndRegister(ip);
    auto* m = make<mdnsElement>(link, "mdns", "m1");
    EXPECT_EQ(m->getDisplayName(), "mDNS");
    EXPECT_TRUE(m->canAttach(ip, true));
    auto* tcp = new testElement(&link, "t1", "tcp");
    EXPECT_FALSE(m->canAttach(tcp, false));
    delete tcp;
    ip->addChildAndRegister(m);
    // Without a host name the element's own name answers.
    EXPECT_EQ(m->buildNewCommand(), R"(new/"m1" "ip1" mdns "m1")");
    ASSERT_TRUE(m->setParameter("Hostname", "vq device"));
    EXPECT_EQ(m->buildNewCommand(), R"(new/"m1" "ip1" mdns "vq device")");
    link.calls.clear();
    m->pushSettings(5, nullptr);
    EXPECT_TRUE(setValues(link).empty());
    ASSERT_TRUE(m->setParameter("Services", "w1, w2"));
    EXPECT_EQ(valueOf(*m, "Services"), "w1, w2");
    m->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link), (std::vector<std::string>{"Services=w1, w2"}));
}

TEST(serviceElements, dnsHasNoPlaceAndNoFactoryRow) {
    fakeLink link;
    EXPECT_EQ(link.createElement("dns", "n1"), nullptr);
    dnsElement dns(&link, "n1");
    EXPECT_EQ(dns.getDisplayName(), "DNS");
    testElement ip(&link, "ip1", "ip");
    testElement impair(&link, "i1", "impair");
    impair.setParent(&ip);
    for (networkElement* below : {static_cast<networkElement*>(&ip), static_cast<networkElement*>(&impair),
                                  static_cast<networkElement*>(nullptr)})
        EXPECT_FALSE(dns.canAttach(below, false));
    impair.setParent(nullptr);
}

TEST(serviceElements, impairmentRangeMessagesInTheirOrder) {
    fakeLink link;
    std::unique_ptr<impairElement> owner(make<impairElement>(link, "impair", "i1"));
    impairElement* i = owner.get();
    const std::pair<const char*, const char*> faults[] = {
        {"RX_Loss=101", "Loss RX out of bounds"},
        {"TX_Loss=101", "Loss TX out of bounds"},
        {"RX_BER=1.5", "BER RX out of bounds"},
        {"TX_BER=-0.1", "BER TX out of bounds"},
        {"RX_Delay=100001", "Delay RX out of bounds"},
        {"TX_Delay=-1", "Delay TX out of bounds"},
        {"RX_Loss_Variance=101", "Loss RX Variance out of bounds"},
        {"TX_Loss_Variance=200", "Loss TX Variance out of bounds"},
        {"RX_Delay_Variance=1001", "Delay RX Variance out of bounds"},
        {"TX_Delay_Variance=1001", "Delay TX Variance out of bounds"},
        {"RX_BER_Variance=2", "BER RX Variance out of bounds"},
        {"TX_BER_Variance=1.01", "BER TX Variance out of bounds"},
    };
    // Every fault set at once: each message shows once the faults before it are mended.
    for (const auto& [setting, message] : faults) {
        const std::string s = setting;
        ASSERT_TRUE(i->setParameter(s.substr(0, s.find('=')), s.substr(s.find('=') + 1))) << s;
    }
    std::string error;
    for (const auto& [setting, message] : faults) {
        EXPECT_FALSE(i->validate(error));
        EXPECT_EQ(error, message);
        const std::string s = setting;
        ASSERT_TRUE(i->setParameter(s.substr(0, s.find('=')), s.find("BER") != std::string::npos ? "1" : "100"));
    }
    EXPECT_TRUE(i->validate(error)) << error;
    // Limits themselves pass; a BER that is no number reads as 0.
    for (auto [name, value] : {std::pair{"RX_Delay", "100000"}, {"RX_BER", "abc"}, {"RX_Loss", "0"}})
        ASSERT_TRUE(i->setParameter(name, value));
    EXPECT_TRUE(i->validate(error)) << error;
    // Values that do not fit their 16-bit member are refused instead of wrapping.
    for (auto [name, value] : {std::pair{"RX_Loss", "-1"}, {"TX_Delay_Variance", "65536"}})
        EXPECT_FALSE(i->setParameter(name, value)) << name << "=" << value;
    EXPECT_EQ(valueOf(*i, "RX_Loss"), "0");
    EXPECT_FALSE(i->setParameter("RX_Delay", "2147483648"));
}

TEST(serviceElements, impairmentDistributionsAndInstances) {
    fakeLink link;
    std::unique_ptr<impairElement> owner(make<impairElement>(link, "impair", "i1"));
    impairElement* i = owner.get();
    for (auto [value, taken, reads] : {std::tuple{"2", true, "2"}, {"gaussian", false, "2"}, {"1", true, "1"},
                                       {"3", false, "1"}, {"0", true, "0"}}) {
        EXPECT_EQ(i->setParameter("RX_Loss_Distribution", value), taken) << value;
        EXPECT_EQ(valueOf(*i, "RX_Loss_Distribution"), reads) << value;
    }
    EXPECT_TRUE(i->setParameter("Max_Instances", "0"));
    EXPECT_FALSE(i->setParameter("Max_Instances", "100001"));
    EXPECT_EQ(valueOf(*i, "Max_Instances"), "0");
    EXPECT_EQ(i->findParameter("TX_Delay_Distribution")->choices,
              (std::vector<std::string>{"uniform", "gaussian", "laplacian"}));
}

TEST(serviceElements, emulationElementsPushTheirSettingsInPhaseFive) {
    fakeLink link;
    auto* i = make<impairElement>(link, "impair", "i1");
    i->pushSettings(5, nullptr);
    const std::vector<std::string> impairDefaults = {
        "RX_Loss=0", "RX_BER=0.0", "RX_Delay=0", "TX_Loss=0", "TX_BER=0.0", "TX_Delay=0",
        "RX_Loss_Variance=0", "RX_BER_Variance=0.0", "RX_Delay_Variance=0", "TX_Loss_Variance=0",
        "TX_BER_Variance=0.0", "TX_Delay_Variance=0", "RX_Loss_Distribution=0", "RX_BER_Distribution=0",
        "RX_Delay_Distribution=0", "TX_Loss_Distribution=0", "TX_BER_Distribution=0", "TX_Delay_Distribution=0"};
    EXPECT_EQ(setValues(link), impairDefaults);

    link.calls.clear();
    auto* m = make<markovImpairElement>(link, "markovImpair", "m1");
    std::string error;
    EXPECT_TRUE(m->validate(error));
    m->pushSettings(5, nullptr);
    EXPECT_EQ(setValues(link),
              (std::vector<std::string>{"High_Loss_State_Loss_Prob=100", "Low_Loss_State_Loss_Prob=0",
                                        "Low_Loss_State_To_High_Loss_State_Prob=10",
                                        "High_Loss_State_To_Low_Loss_State_Prob=70", "Apply_Upstream=1",
                                        "Apply_Downstream=1"}));
    const std::pair<const char*, const char*> markovFaults[] = {
        {"Low_Loss_State_Loss_Prob", "Low loss state loss probability out of bounds"},
        {"High_Loss_State_Loss_Prob", "High loss state loss probability out of bounds"},
        {"Low_Loss_State_To_High_Loss_State_Prob",
         "Low loss state to high loss state transition probability out of bounds"},
        {"High_Loss_State_To_Low_Loss_State_Prob",
         "High loss state to low loss state transition probability out of bounds"},
    };
    for (const auto& [name, message] : markovFaults) ASSERT_TRUE(m->setParameter(name, "101"));
    for (const auto& [name, message] : markovFaults) {
        EXPECT_FALSE(m->validate(error));
        EXPECT_EQ(error, message);
        ASSERT_TRUE(m->setParameter(name, "100"));
    }
    EXPECT_TRUE(m->validate(error));
    EXPECT_FALSE(m->setParameter("Low_Loss_State_Loss_Prob", "-1"));

    link.calls.clear();
    auto* c = make<capacityElement>(link, "capacity", "c1");
    ASSERT_TRUE(c->setParameter("Max_Rate_Bps_Upstream", "-5"));
    ASSERT_TRUE(c->setParameter("Apply_Downstream", "yes"));
    EXPECT_TRUE(c->validate(error));
    c->pushSettings(5, nullptr);
    c->pushSettings(4, nullptr);
    EXPECT_EQ(setValues(link), (std::vector<std::string>{"Apply_Upstream=1", "Apply_Downstream=0",
                                                          "Max_Rate_Bps_Upstream=-5",
                                                          "Max_Rate_Bps_Downstream=8192000"}));
    for (networkElement* e : {static_cast<networkElement*>(i), static_cast<networkElement*>(m),
                              static_cast<networkElement*>(c)}) {
        EXPECT_TRUE(e->canAttach(nullptr, true));
        EXPECT_EQ(e->buildNewCommand(), "new/\"" + e->getRawName() + "\" none \"" + e->getTypeKey() + "\"");
        delete e;
    }
}

TEST(serviceElements, quicEchoRawAndBind) {
    fakeLink link;
    auto* udp = new testElement(&link, "u1", "udp");
    auto* ip = new testElement(&link, "ip1", "ip");
    auto* rtp = new testElement(&link, "rtp1", "rtp");
    for (auto* e : {udp, ip, rtp}) link.root.addChildAndRegister(e);

    auto* q = make<quicElement>(link, "quic", "q1");
    EXPECT_EQ(valueOf(*q, "GQUIC"), "1");
    for (auto [value, reads] : {std::pair{"0", "0"}, {"5", "1"}}) {
        ASSERT_TRUE(q->setParameter("GQUIC", value));
        EXPECT_EQ(valueOf(*q, "GQUIC"), reads) << value;
    }
    EXPECT_FALSE(q->setParameter("GQUIC", "x"));
    EXPECT_EQ(valueOf(*q, "GQUIC"), "1");
    EXPECT_TRUE(q->canAttach(udp, true));
    EXPECT_FALSE(q->canAttach(ip, false));
    EXPECT_FALSE(q->canAttach(nullptr, false));
    udp->addChildAndRegister(q);
    EXPECT_EQ(q->buildNewCommand(), R"(new/"q1" "u1" "quic")");

    auto* x = make<echoElement>(link, "echo", "x1");
    EXPECT_EQ(valueOf(*x, "Three_Way"), "0");
    EXPECT_TRUE(x->canAttach(rtp, true));
    EXPECT_FALSE(x->canAttach(ip, false));
    EXPECT_FALSE(x->canAttach(udp, true));   // udp carries q1 already
    EXPECT_TRUE(x->canAttach(udp, false));
    rtp->addChildAndRegister(x);
    EXPECT_EQ(x->buildNewCommand(), R"(new/"x1" "rtp1" echo 0)");
    ASSERT_TRUE(x->setParameter("Broadcast", "1"));
    EXPECT_EQ(x->buildNewCommand(), R"(new/"x1" "rtp1" echo 1)");

    auto* r = make<rawElement>(link, "raw", "r");
    EXPECT_TRUE(r->canAttach(nullptr, true));
    EXPECT_EQ(r->buildNewCommand(), R"(new/"r" none "raw")");
    delete r;

    auto* b = make<bindElement>(link, "bind", "b1");
    EXPECT_EQ(b->findParameter("Bindee")->referenceType, "Any");
    std::string error;
    EXPECT_FALSE(b->validate(error));
    EXPECT_EQ(error, "no bindee has been assigned");
    EXPECT_TRUE(enabled(*b, "Add Bindee"));
    EXPECT_FALSE(enabled(*b, "Remove Bindee"));
    ASSERT_TRUE(b->setParameter("Bindee", "a\\b"));
    EXPECT_TRUE(b->validate(error));
    EXPECT_FALSE(enabled(*b, "Add Bindee"));
    EXPECT_TRUE(enabled(*b, "Remove Bindee"));
    EXPECT_TRUE(enabled(*b, "Bindee")) << "the list row itself stays as the base has it";
    EXPECT_EQ(b->getBindee(), "a\\b");
    EXPECT_EQ(b->buildNewCommand(), R"(new/"b1" none bind "a\\b")");
    std::vector<std::string> linked;
    EXPECT_TRUE(b->getLinkedElements(linked));
    EXPECT_EQ(linked, (std::vector<std::string>{"a\\b"}));
    delete b;
}

} // namespace
} // namespace vq::test
