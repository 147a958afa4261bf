// The ip element: default addresses that follow the link below, the values it takes, its "new"
// line, its checks, what the editor may change, where it may stand, the settings of phase 5,
// the DHCP actions and Ping with the round-trip time of the "pingResult" event.
#include "fakeLink.h"

#include "elements/network/ethernetElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq::test {
namespace {

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

// interface -> ethernet -> ip elements made by the link's factory.
struct ipStack {
    explicit ipStack(const std::string& itfName = "eth0", bool loopbackAdapter = false) {
        networkElement::resetInstanceCounters();
        phy = new lowLevelIfElement(&link, itfName);
        phy->setLoopbackAdapter(loopbackAdapter);
        link.root.addChildAndRegister(phy);
        eth = link.createElement("ethernet", "e1");
        phy->addChildAndRegister(eth);
        link.calls.clear();
    }
    ipElement* add(const std::string& name, networkElement* below = nullptr) {
        auto* ip = static_cast<ipElement*>(link.createElement("ip", name));
        (below ? below : eth)->addChildAndRegister(ip);
        return ip;
    }
    fakeLink link;
    lowLevelIfElement* phy = nullptr;
    networkElement* eth = nullptr;
};

TEST(ipElement, onTheLoopbackAdapterAStaticAddressFollowsTheInstanceIndex) {
    ipStack s("VQM", true);
    s.add("ip0");
    s.add("ip1");
    ipElement* ip = s.add("ip2");
    ASSERT_EQ(ip->getInstanceIndex(), 2);
    EXPECT_TRUE(ip->isDhcp());   // the factory asks for DHCP
    EXPECT_EQ(valueOf(*ip, "Address"), "192.168.21.12");
    EXPECT_FALSE(ip->isDhcp());
    EXPECT_EQ(valueOf(*ip, "Mask"), "255.255.255.0");
    EXPECT_EQ(valueOf(*ip, "Default_Gateway"), "192.168.21.1");
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip2" "e1" ip 192.168.21.12 192.168.21.1 255.255.255.0)");

    // Initialisation fills only the address; a later read leaves mask and gateway empty, and
    // the check derives the mask and then misses the gateway.
    ipElement* other = s.add("ip3");
    ASSERT_TRUE(other->initialize());
    EXPECT_FALSE(other->isDhcp());
    EXPECT_EQ(other->getAddress(), "192.168.21.13");
    EXPECT_EQ(valueOf(*other, "Address"), "192.168.21.13");
    EXPECT_EQ(other->getMask(), "");
    std::string error;
    EXPECT_FALSE(other->validate(error));
    EXPECT_EQ(error, "gateway not set!");
    EXPECT_EQ(other->getMask(), "255.255.255.0");
}

TEST(ipElement, theLoopbackAddressCarriesIntoTheThirdByte) {
    ipStack s("VQM", true);
    for (auto [index, address] : {std::pair{0, "192.168.21.10"}, {245, "192.168.21.255"}, {246, "192.168.22.0"}}) {
        networkElement::ipCounter = index;
        ipElement* ip = s.add("ip" + std::to_string(index));
        EXPECT_EQ(valueOf(*ip, "Address"), address) << index;
    }
}

TEST(ipElement, underSixLowpanTheDefaultIsAnIpv6Address) {
    fakeLink link;
    networkElement::resetInstanceCounters();
    auto* phy = new lowLevelIfElement(&link, "Virtual-IEEE802-15-4");
    link.root.addChildAndRegister(phy);
    auto* radio = new testElement(&link, "z1", "802154");
    phy->addChildAndRegister(radio);
    auto* lowpan = new testElement(&link, "l1", "6lowpan");
    radio->addChildAndRegister(lowpan);
    for (auto [index, address] : {std::pair{0, "2001::41:10"}, {1, "2001::41:11"}, {240, "2001::41:0"}}) {
        networkElement::ipCounter = index;
        auto* ip = static_cast<ipElement*>(link.createElement("ip", "ip" + std::to_string(index)));
        lowpan->addChildAndRegister(ip);
        EXPECT_EQ(valueOf(*ip, "Address"), address) << index;
        EXPECT_TRUE(ip->isIpv6());
        EXPECT_FALSE(enabled(*ip, "IPv6"));
        EXPECT_FALSE(enabled(*ip, "DHCP"));
        // No DHCP over IEEE 802.15.4.
        ASSERT_TRUE(ip->setParameter("DHCP", "1"));
        EXPECT_FALSE(ip->isDhcp());
    }
}

TEST(ipElement, valuesItTakesAndRefuses) {
    ipStack s;
    ipElement* ip = s.add("ip1");
    struct entry {
        const char* name;
        const char* value;
        bool taken;
        const char* reads;
    };
    // Range is refused while DHCP is on.
    EXPECT_FALSE(ip->setParameter("Range", "10"));
    ASSERT_TRUE(ip->setParameter("DHCP", "0"));
    EXPECT_EQ(ip->getAddress(), "192.168.21.10");   // DHCP off fills the loopback network's values
    for (const entry& e :
         {entry{"Range", "10", true, "10"}, entry{"Range", "65535", false, "10"}, entry{"Range", "0", false, "10"},
          entry{"Range", "65534", true, "65534"}, entry{"Prefix_Length", "0", true, "0"},
          entry{"Prefix_Length", "64", true, "64"}, entry{"Prefix_Length", "65", false, "64"},
          entry{"Prefix_Length", "-1", false, "64"}, entry{"Skip", "0", false, "1"}, entry{"Skip", "3", true, "3"},
          entry{"Skip", "4294967297", false, "3"}, entry{"DHCP", "true", true, "0"}, entry{"IPv6", "1", true, "1"},
          entry{"IPv6", "yes", true, "0"}, entry{"OS_ICMP", "1", true, "1"}, entry{"Loopback", "1", true, "1"},
          entry{"DNS_Server", "10.0.0.53", true, "10.0.0.53"}}) {
        EXPECT_EQ(ip->setParameter(e.name, e.value), e.taken) << e.name << "=" << e.value;
        EXPECT_EQ(valueOf(*ip, e.name), e.reads) << e.name << "=" << e.value;
    }
    // Link-Local and DHCP exclude each other, and both put the range back to 1.
    ASSERT_TRUE(ip->setParameter("DHCP", "1"));
    ASSERT_TRUE(ip->setParameter("Link-Local", "1"));
    EXPECT_FALSE(ip->isDhcp());
    EXPECT_EQ(valueOf(*ip, "Range"), "1");
    ASSERT_TRUE(ip->setParameter("DHCP", "1"));
    EXPECT_EQ(valueOf(*ip, "Link-Local"), "0");
    EXPECT_FALSE(ip->setParameter("Unknown", "1"));
}

TEST(ipElement, theNewLineForEachKindOfAddress) {
    ipStack s;
    ipElement* ip = s.add("ip1");
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ip dhcp)");
    ASSERT_TRUE(ip->setParameter("IPv6", "1"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ipv6 dhcp)");
    ASSERT_TRUE(ip->setParameter("Link-Local", "1"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ipv6 Link-Local)");
    ASSERT_TRUE(ip->setParameter("IPv6", "0"));
    ASSERT_TRUE(ip->setParameter("Link-Local", "0"));
    ASSERT_TRUE(ip->setParameter("Address", "10.0.0.1"));
    ASSERT_TRUE(ip->setParameter("Default_Gateway", "10.0.0.254"));
    ASSERT_TRUE(ip->setParameter("Mask", "255.255.255.0"));
    ASSERT_TRUE(ip->setParameter("Range", "3"));
    ASSERT_TRUE(ip->setParameter("Skip", "2"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ip 10.0.0.1#3/2 10.0.0.254 255.255.255.0)");
    ASSERT_TRUE(ip->setParameter("Range", "1"));
    ASSERT_TRUE(ip->setParameter("DNS_Server", "10.0.0.53"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ip 10.0.0.1 10.0.0.254 255.255.255.0 10.0.0.53)");
    // A text that is no address is one quoted word and cannot add words to the line.
    ASSERT_TRUE(ip->setParameter("DNS_Server", "10.0.0.53 \"x\" Y"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ip 10.0.0.1 10.0.0.254 255.255.255.0 "10.0.0.53 \"x\" Y")");
    // The DNS server follows only the static form.
    ASSERT_TRUE(ip->setParameter("DHCP", "1"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip1" "e1" ip dhcp)");
}

// The gateway that came with the defaults moves onto the subnet of the address the user gives;
// one the user gave (or a file held) stays where it was put.
TEST(ipElement, aDefaultGatewayFollowsTheAddressOntoItsSubnet) {
    struct step {
        const char* name;
        const char* value;
        const char* gateway;   // what the layer offers afterwards
    };
    const std::vector<std::vector<step>> cases = {
        {{"Address", "10.55.0.10", "10.55.0.1"}},
        {{"Address", "192.168.21.77", "192.168.21.1"}},
        {{"Mask", "255.255.0.0", "192.168.21.1"}, {"Address", "172.20.9.8", "172.20.0.1"}},
        {{"Address", "10.55.0.1", "10.55.0.254"}},
        {{"Address", "10.55.0.10", "10.55.0.1"}, {"Mask", "255.0.0.0", "10.55.0.1"},
         {"Address", "10.9.9.9", "10.55.0.1"}, {"Mask", "255.255.255.0", "10.9.9.1"}},
        {{"Default_Gateway", "192.168.21.254", "192.168.21.254"}, {"Address", "10.55.0.10", "192.168.21.254"}},
        {{"Address", "10.55.0.10", "10.55.0.1"}, {"Default_Gateway", "10.55.0.99", "10.55.0.99"},
         {"Address", "10.66.0.10", "10.55.0.99"}},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        ipStack s;
        ipElement* ip = s.add("ip1");
        ASSERT_TRUE(ip->setParameter("DHCP", "0"));
        ASSERT_EQ(valueOf(*ip, "Default_Gateway"), "192.168.21.1");
        for (const step& st : cases[n]) {
            ASSERT_TRUE(ip->setParameter(st.name, st.value));
            EXPECT_EQ(valueOf(*ip, "Default_Gateway"), st.gateway) << "case " << n << ": " << st.name << "=" << st.value;
        }
    }
    // A layer on the loopback adapter whose defaults came with its first read.
    ipStack loop("VQM", true);
    ipElement* ip = loop.add("ip0");
    EXPECT_EQ(valueOf(*ip, "Address"), "192.168.21.10");
    ASSERT_TRUE(ip->setParameter("Address", "10.55.0.10"));
    EXPECT_EQ(ip->buildNewCommand(), R"(new/"ip0" "e1" ip 10.55.0.10 10.55.0.1 255.255.255.0)");
}

TEST(ipElement, checksBeforeAnApply) {
    ipStack s;
    ipElement* ip = s.add("ip1");
    struct check {
        const char* address;
        const char* mask;
        const char* gateway;
        const char* ipv6;
        const char* error;    // empty: accepted
        const char* maskAfter;
    };
    for (const check& c : {
             check{"", "", "10.0.0.1", "0", "mask not set!", ""},
             check{"host", "", "10.0.0.1", "0", "mask not set!", ""},
             check{"172.16.0.5", "", "", "0", "gateway not set!", "255.255.0.0"},
             check{"10.1.2.3", "", "10.0.0.1", "0", "", "255.0.0.0"},
             check{"192.0.2.10", "", "192.0.2.1", "0", "", "255.255.255.0"},
             check{"2001:db8::1", "64", "", "1", "", "64"},
             check{"10.0.0.1", "", "", "1", "the address is not a valid IPv6 address", ""},
             check{"2001:db8::1", "255.255.255.0", "10.0.0.1", "0", "the address is not a valid IPv4 address",
                   "255.255.255.0"},
             check{"", "", "", "1", "invalid ip address", ""},
             check{"10.0.0.999", "255.255.255.0", "10.0.0.1", "0", "invalid ip address", "255.255.255.0"},
         }) {
        ASSERT_TRUE(ip->setParameter("DHCP", "0"));
        ip->setAddress(c.address);
        ip->setMask(c.mask);
        ip->setDefaultGateway(c.gateway);
        ASSERT_TRUE(ip->setParameter("IPv6", c.ipv6));
        std::string error;
        EXPECT_EQ(ip->validate(error), std::string(c.error).empty()) << c.address;
        EXPECT_EQ(error, c.error) << c.address;
        EXPECT_EQ(ip->getMask(), c.maskAfter) << c.address;
    }
    // DHCP and link-local addresses need nothing; neither do stacks over the system's sockets.
    ip->setAddress("");
    ASSERT_TRUE(ip->setParameter("IPv6", "0"));
    std::string error;
    ASSERT_TRUE(ip->setParameter("Link-Local", "1"));
    EXPECT_TRUE(ip->validate(error));
    ASSERT_TRUE(ip->setParameter("DHCP", "1"));
    EXPECT_TRUE(ip->validate(error));
    ASSERT_TRUE(ip->setParameter("DHCP", "0"));
    ip->setAddress("");
    ip->setMask("");
    s.phy->setOsTransport(true);
    EXPECT_TRUE(ip->validate(error));
}

TEST(ipElement, whatTheEditorMayChange) {
    ipStack s;
    ipElement* ip = s.add("ip1");
    struct rule {
        const char* name;
        bool whenDhcp, whenStatic;
    };
    for (const rule& r : {rule{"Name", true, true}, rule{"Dest_Address", true, true}, rule{"Address", false, true},
                          rule{"Mask", true, true}, rule{"Default_Gateway", true, true},
                          rule{"Prefix_Length", false, false}, rule{"Allow_Random_Addresses", true, false},
                          rule{"Avoid_L3_Overlapping", true, false}, rule{"DHCP", true, true}, rule{"IPv6", true, true},
                          rule{"Debug_Log_Level", true, true}}) {
        ASSERT_TRUE(ip->setParameter("DHCP", "1"));
        EXPECT_EQ(enabled(*ip, r.name), r.whenDhcp) << r.name;
        ASSERT_TRUE(ip->setParameter("DHCP", "0"));
        EXPECT_EQ(enabled(*ip, r.name), r.whenStatic) << r.name;
    }
    ASSERT_TRUE(ip->setParameter("IPv6", "1"));
    EXPECT_FALSE(enabled(*ip, "Mask"));
    EXPECT_FALSE(enabled(*ip, "Default_Gateway"));
    EXPECT_TRUE(enabled(*ip, "Prefix_Length"));
    ASSERT_TRUE(ip->setParameter("Link-Local", "1"));
    EXPECT_FALSE(enabled(*ip, "Address"));

    // Over the system's sockets only the name and the destination; the view shows the
    // interface's address, the saved configuration the stored one.
    s.phy->setOsTransport(true);
    s.phy->setAddressList("192.168.1.5,192.168.1.6");
    EXPECT_FALSE(ip->isEmulated());
    EXPECT_TRUE(enabled(*ip, "Dest_Address"));
    EXPECT_FALSE(enabled(*ip, "DHCP"));
    ip->setAddress("10.9.9.9");
    EXPECT_EQ(valueOf(*ip, "Address"), "192.168.1.5");
    std::string saved;
    ASSERT_TRUE(ip->saveParameters(saved));
    EXPECT_NE(saved.find("Address=10.9.9.9\n"), std::string::npos) << saved;
}

TEST(ipElement, cellularLinksOnAModemLeaveOnlyNameAndDestination) {
    struct link {
        const char* interfaceName;   // empty: no interface element below
        const char* linkType;
        bool editable;
    };
    for (const link& l : {link{"SIM7080g+LTE-M+NB-IoT (ttyUSB2)", "nbiot", false},
                          link{"SIM7080g+LTE-M+NB-IoT (ttyUSB2)", "ltem", false},
                          link{"Virtual-NB-IoT", "nbiot", true}, link{"Virtual-NB-IoT", "ltem", true},
                          link{"Virtual-4G", "4g", true}, link{"Virtual-5G", "4g", true},
                          link{"", "4g", true}, link{"", "nbiot", true}}) {
        fakeLink fake;
        auto* cellular = new testElement(&fake, "c1", l.linkType);
        if (*l.interfaceName) {
            auto* phy = new lowLevelIfElement(&fake, l.interfaceName);
            fake.root.addChildAndRegister(phy);
            phy->addChildAndRegister(cellular);
        } else {
            fake.root.addChildAndRegister(cellular);
        }
        ipElement* ip = new ipElement(&fake, "ip1", true);
        ASSERT_TRUE(ip->canAttach(cellular, true));
        cellular->addChildAndRegister(ip);
        EXPECT_EQ(enabled(*ip, "DHCP"), l.editable) << l.interfaceName << " " << l.linkType;
        EXPECT_TRUE(enabled(*ip, "Dest_Address"));
        EXPECT_FALSE(ip->canAttach(cellular, true));   // one ip element per cellular link
    }
}

TEST(ipElement, whereItMayStand) {
    fakeLink link;
    lowLevelIfElement phy(&link, "eth0");
    testElement eth(&link, "e", "ethernet");
    eth.addChild(new testElement(&link, "other", "ip"), true);
    auto* impair = new testElement(&link, "i", "impair");
    eth.addChild(impair, true);
    testElement lowpan(&link, "l", "6lowpan");
    testElement udp(&link, "u", "udp");
    ipElement ip(&link, "ip1");
    EXPECT_TRUE(ip.canAttach(&eth, true));   // beside other ip elements
    EXPECT_TRUE(ip.canAttach(impair, true));
    EXPECT_TRUE(ip.canAttach(&lowpan, true));
    lowpan.addChild(new testElement(&link, "first", "ip"), true);
    EXPECT_FALSE(ip.canAttach(&lowpan, true));
    EXPECT_FALSE(ip.canAttach(&udp, false));
    EXPECT_FALSE(ip.canAttach(&phy, false));
    EXPECT_FALSE(ip.canAttach(nullptr, false));
}

TEST(ipElement, phaseFiveSendsFiveSettings) {
    ipStack s;
    ipElement* ip = s.add("ip1");
    for (int phase = 0; phase <= 9; ++phase) {
        s.link.calls.clear();
        ip->pushSettings(phase, nullptr);
        std::vector<std::string> sent;
        for (const auto& c : s.link.calls)
            if (c.kind == "set") sent.push_back(c.words[0] + "=" + c.words[1]);
        if (phase == 5) {
            EXPECT_EQ(sent, (std::vector<std::string>{"OS_ICMP=0", "Avoid_L3_Overlapping=1", "Dest_Address=",
                                                      "Allow_Random_Addresses=1", "Loopback=0"}));
        } else if (phase != 0) {
            EXPECT_TRUE(sent.empty()) << phase;
        }
    }
}

TEST(ipElement, pingAndTheDhcpActions) {
    ipStack s;
    ipElement* ip = s.add("ip1");
    ASSERT_TRUE(ip->setParameter("Ping_Address", "192.0.2.1"));
    ip->setLastPingResult(7);
    EXPECT_TRUE(ip->runAction("Ping"));
    EXPECT_EQ(ip->lastPingResult(), -1);
    EXPECT_EQ(s.link.shown, (std::vector<std::string>{"Ping 192.0.2.1"}));

    // The round-trip time of the event; events that do not split leave it.
    ip->event("none/pingResult 9 23\n");
    EXPECT_EQ(ip->lastPingResult(), 23);
    ip->event("none/pingResult");
    EXPECT_EQ(ip->lastPingResult(), 23);
    ASSERT_NE(ip->getEventQueues().find("none"), ip->getEventQueues().end());
    EXPECT_EQ(ip->getEventQueues()["none"]->texts.size(), 2u);   // both queued as any event

    auto offered = [&](const std::string& action) {
        return ip->isActionAvailable(networkElement::queryParam{action, nullptr});
    };
    s.link.replies["get ip1 Address"] = "0.0.0.0";
    EXPECT_TRUE(offered("Get_IP"));
    EXPECT_FALSE(offered("Renew_IP"));
    EXPECT_FALSE(offered("Release_IP"));
    s.link.replies["get ip1 Address"] = "192.0.2.50";
    EXPECT_FALSE(offered("Get_IP"));
    EXPECT_TRUE(offered("Renew_IP"));
    EXPECT_TRUE(offered("Release_IP"));
    EXPECT_TRUE(offered("Ping"));
    s.link.replies["query ip1 Release_IP"] = "released";
    EXPECT_TRUE(ip->runAction("Release_IP"));
    EXPECT_FALSE(ip->runAction("Renew_IP"));   // no reply
    ASSERT_TRUE(ip->setParameter("DHCP", "0"));
    EXPECT_FALSE(offered("Get_IP"));
    EXPECT_FALSE(offered("Release_IP"));
    EXPECT_TRUE(offered("Ping"));
}

} // namespace
} // namespace vq::test
