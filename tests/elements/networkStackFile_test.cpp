// A stack of interface, Wireshark, Ethernet and ip elements written into a configuration file
// and read back by a fresh link: every value comes back, and a stack saved for reassignment
// lands on the interface the new agent lists, with a fresh MAC address.
#include "fakeLink.h"

#include "elements/configurationReader.h"
#include "elements/network/dhcpElement.h"
#include "elements/network/echoElement.h"
#include "elements/network/ethernetElement.h"
#include "elements/network/impairElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/routerElement.h"
#include "elements/network/tcpElement.h"
#include "elements/network/udpElement.h"
#include "elements/network/wiresharkElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

// One block of a configuration file for the element, as the editor writes it.
std::string blockOf(networkElement& e, int id, int parentId) {
    std::string parameters;
    // A file block is returned as a string, so a failed save is recorded with EXPECT, because
    // ASSERT works only in a function that returns void. The block is still built from whatever
    // text was saved.
    EXPECT_TRUE(e.saveParameters(parameters));
    // The comma line carries the element's id first and its parent's id after 80,25. For the
    // wireshark element with id 1 on the interface with id 0 it reads
    // "1,10,10,0,0,0,layer,wireshark,80,25,0,0,0".
    return "-!-!-!-!-\n" + std::to_string(id) + ",10,10,0,0,0,layer," + e.getTypeKey() + ",80,25," +
           std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + e.getTypeKey() + "\n" + parameters +
           "-!-!-!-!-\n";
}

// A link whose agent lists one adapter.
struct agentLink {
    agentLink(const std::string& name, const std::string& mac) {
        phy = new lowLevelIfElement(&link, name);
        phy->setHardwareAddress(mac);
        phy->setAddressText("10.0.0.1");
        link.root.addChildAndRegister(phy);
        // A second interface stands beside the named one, so a stack that is read back has a wrong
        // place where it could land.
        auto* other = new lowLevelIfElement(&link, "other");
        link.root.addChildAndRegister(other);
        // The static_cast holds because the root has just the two interfaces as children at this
        // point. Adding another kind of element above this loop would make the cast invalid.
        for (networkElement* e : link.root.getChildren()) static_cast<lowLevelIfElement*>(e)->reassign();
    }
    template <class T>
    T* add(const std::string& type, const std::string& name, networkElement* below) {
        // The cast is unchecked: the type key and T must name the same class, as in
        // add<ipElement>("ip", ...). The parent must have been added before, since the new element
        // goes straight below it.
        auto* e = static_cast<T*>(link.createElement(type, name));
        below->addChildAndRegister(e);
        return e;
    }
    fakeLink link;
    lowLevelIfElement* phy;
};

// The file of the stack below the interface: one block per element, parents first.
std::string fileOf(lowLevelIfElement& phy) {
    std::string text;
    int id = 0;
    // The lambda is held in a std::function and captured by reference so that it can call itself
    // for the children.
    std::function<void(networkElement&, int)> write = [&](networkElement& e, int parentId) {
        // The id is kept in a local because the shared counter moves on while the children are
        // written. With w1 on eth0, e1 on w1 and two ip elements on e1, the ids run 0 to 4 and the
        // parent ids are -1, 0, 1, 2 and 2.
        const int own = id++;
        text += blockOf(e, own, parentId);
        for (networkElement* child : e.getChildren()) write(*child, own);
    };
    // The interface gets -1 as its parent id, which no block can have, since ids count up from 0.
    // The second interface is not below phy and so stays out of the file.
    write(phy, -1);
    return text;
}

TEST(networkStackFile, everyValueComesBack) {
    agentLink saved("eth0", "00:11:22:33:44:55");
    auto* shark = saved.add<wiresharkElement>("wireshark", "w1", saved.phy);
    auto* eth = saved.add<ethernetElement>("ethernet", "e1", shark);
    auto* ip = saved.add<ipElement>("ip", "ip1", eth);
    auto* ip6 = saved.add<ipElement>("ip", "ip2", eth);
    // The pairs are vectors, so the settings of an element are applied in the order written here.
    // The quotes and backslashes in the file and pipe names check that such characters survive the
    // way through the text.
    const std::vector<std::pair<networkElement*, std::vector<std::pair<const char*, const char*>>>> values = {
        {saved.phy,
         {{"Queue_In_Size", "300"}, {"Queue_Out_Size", "40"}, {"FEC_Level", "3"}, {"Send_Acks", "1"},
          {"Mirror", "1"}, {"Debug_Log_Level", "5"}, {"Request_Timeout", "9"}}},
        {shark, {{"PCAP_Filename", "live \"1\".pcap"}, {"Start_PCAP", "1"}, {"Pipe", "\\\\.\\pipe\\other"}}},
        {eth,
         {{"Use_Physical_L2", "0"}, {"Address", "02:00:00:00:00:10"}, {"Range", "4"}, {"PCAP_Filename", "e.pcap"},
          {"Start_PCAP", "1"}, {"PCAP_Broadcast", "0"}, {"No_Events", "0"}}},
        {ip,
         {{"DHCP", "0"}, {"Address", "192.0.2.10"}, {"Mask", "255.255.255.0"}, {"Default_Gateway", "192.0.2.1"},
          {"DNS_Server", "192.0.2.53"}, {"Dest_Address", "192.0.2.99"}, {"Ping_Address", "192.0.2.1"},
          {"Range", "3"}, {"Skip", "2"}, {"Loopback", "1"}, {"Allow_Random_Addresses", "0"},
          {"Avoid_L3_Overlapping", "0"}, {"OS_ICMP", "1"}, {"Alias", "host"}}},
        {ip6, {{"IPv6", "1"}, {"Link-Local", "1"}, {"Prefix_Length", "48"}}},
    };
    // A refused value ends the test here. Otherwise both links could hold the same default later
    // and the comparison would pass without having tested the value.
    for (const auto& [element, pairs] : values)
        for (const auto& [name, value] : pairs) ASSERT_TRUE(element->setParameter(name, value)) << name;
    const std::string text = fileOf(*saved.phy);
    // The interface's name comes first, although its choices stand last after the refresh.
    EXPECT_NE(text.find("Type:phy\nName=eth0\n"), std::string::npos) << text;

    // The agent of the reading link lists the same adapter.
    agentLink loaded("eth0", "00:11:22:33:44:55");
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    std::vector<std::string> refused;
    // The reader reports in two ways: the return value and error tell whether the text could be
    // read, while refused lists settings that were not taken. A read that succeeds can thus still
    // fail the check on refused.
    ASSERT_TRUE(readConfigurationText(&loaded.link, text, nextId, nullptr, items, false, &error, nullptr, &refused))
        << error;
    EXPECT_EQ(refused, std::vector<std::string>{}) << text;   // everything saved is taken back
    // Five blocks were written: the interface, w1, e1, ip1 and ip2.
    ASSERT_EQ(items.size(), 5u);
    // The casts give the braced list one element type. Without them the pointers have different
    // types and the loop's list cannot be deduced.
    for (networkElement* original : {static_cast<networkElement*>(saved.phy), static_cast<networkElement*>(shark),
                                     static_cast<networkElement*>(eth), static_cast<networkElement*>(ip),
                                     static_cast<networkElement*>(ip6)}) {
        // The two links share no objects, so the name is what ties a copy to its original.
        networkElement* copy = loaded.link.findElement(original->getRawName());
        ASSERT_NE(copy, nullptr) << original->getRawName();
        EXPECT_EQ(copy->getTypeKey(), original->getTypeKey());
        // Checked with ASSERT because the next line dereferences the parent. For the interface
        // that parent is the link's root.
        ASSERT_NE(original->getParent(), nullptr);
        EXPECT_EQ(copy->getParent()->getRawName(), original->getParent()->getRawName());
        // The loop goes over the original's declared parameters, so values left at their defaults
        // are compared too, not just those in the table.
        for (const networkElement::paramRef& p : original->getParameterList()) {
            std::string before, after;
            // Whether a parameter can be read at all is part of the comparison: one that gives no
            // value in the original must give none in the copy.
            const bool had = original->getParameter(p->name, before);
            EXPECT_EQ(copy->getParameter(p->name, after), had) << original->getRawName() << " " << p->name;
            EXPECT_EQ(after, before) << original->getRawName() << " " << p->name;
        }
    }
}

// Reads the file into a fresh link and compares every declared parameter of every element.
void expectSameAfterReading(agentLink& saved, const std::vector<networkElement*>& elements) {
    // An ASSERT in this helper leaves the helper but not the test that called it, so a caller
    // should put nothing after the call that relies on its success. The saved link must use the
    // adapter eth0, because the reading link is built with that name and address.
    const std::string text = fileOf(*saved.phy);
    agentLink loaded("eth0", "00:11:22:33:44:55");
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    std::vector<std::string> refused;
    ASSERT_TRUE(readConfigurationText(&loaded.link, text, nextId, nullptr, items, false, &error, nullptr, &refused))
        << error;
    EXPECT_EQ(refused, std::vector<std::string>{}) << text;   // everything saved is taken back
    for (networkElement* original : elements) {
        networkElement* copy = loaded.link.findElement(original->getRawName());
        ASSERT_NE(copy, nullptr) << original->getRawName();
        EXPECT_EQ(copy->getTypeKey(), original->getTypeKey());
        EXPECT_EQ(copy->getParent()->getRawName(), original->getParent()->getRawName());
        // The "new" line is compared as well as the parameters, so a copy that would be made
        // differently on the agent fails even when its values agree.
        EXPECT_EQ(copy->buildNewCommand(), original->buildNewCommand());
        for (const networkElement::paramRef& p : original->getParameterList()) {
            std::string before, after;
            const bool had = original->getParameter(p->name, before);
            EXPECT_EQ(copy->getParameter(p->name, after), had) << original->getRawName() << " " << p->name;
            EXPECT_EQ(after, before) << original->getRawName() << " " << p->name;
        }
    }
}

TEST(networkStackFile, transportServiceAndEmulationElementsComeBack) {
    // The counters belong to the class and not to a link, so elements made by earlier tests in the
    // same process would otherwise influence this one.
    networkElement::resetInstanceCounters();
    agentLink saved("eth0", "00:11:22:33:44:55");
    auto* eth = saved.add<ethernetElement>("ethernet", "e1", saved.phy);
    auto* ip1 = saved.add<ipElement>("ip", "ip1", eth);
    auto* ip2 = saved.add<ipElement>("ip", "ip2", eth);
    // The tree branches here: ip1 carries u1, t1, u2 and the router, u2 carries both q1 and m1,
    // and ip2 carries the DHCP branch. The parent ids in the file must therefore tell siblings
    // from descendants.
    auto* u1 = saved.add<udpElement>("udp", "u1", ip1);
    auto* i1 = saved.add<impairElement>("impair", "i1", u1);
    auto* x1 = saved.add<echoElement>("echo", "x1", i1);
    auto* t1 = saved.add<tcpElement>("tcp", "t1", ip1);
    auto* r1 = saved.add<rawElement>("raw", "r1", t1);
    auto* u2 = saved.add<udpElement>("udp", "u2", ip1);
    auto* q1 = saved.add<quicElement>("quic", "q1", u2);
    auto* m1 = saved.add<markovImpairElement>("markovImpair", "m1", u2);
    auto* c1 = saved.add<capacityElement>("capacity", "c1", m1);
    auto* b1 = saved.add<bindElement>("bind", "b1", c1);
    auto* u3 = saved.add<udpElement>("udp", "u67", ip2);
    auto* d1 = saved.add<dhcpElement>("dhcp", "d1", u3);
    auto* rt = saved.add<routerElement>("router", "r", ip1);
    // Bindee and WAN_Interface hold the names of elements in other branches, u1 and ip2. The
    // reader has to keep such references besides the parent links. Values such as 1e-3 may read
    // back in another notation, since the comparison is between what the two elements report and
    // not with the text set here.
    const std::vector<std::pair<networkElement*, std::vector<std::pair<const char*, const char*>>>> values = {
        {u1, {{"Port", "7000"}, {"Dest_Port", "7"}}},
        {i1,
         {{"RX_Loss", "5"}, {"RX_BER", "0.25"}, {"RX_Delay", "10"}, {"TX_Loss", "6"}, {"TX_BER", "1e-3"},
          {"TX_Delay", "300"}, {"Max_Instances", "0"}, {"RX_Loss_Variance", "1"}, {"RX_BER_Variance", "0.5"},
          {"RX_Delay_Variance", "20"}, {"TX_Loss_Variance", "2"}, {"TX_BER_Variance", "0.1"},
          {"TX_Delay_Variance", "30"}, {"RX_Loss_Distribution", "1"}, {"RX_BER_Distribution", "2"},
          {"TX_BER_Distribution", "1"}, {"RX_Delay_Distribution", "2"}, {"TX_Loss_Distribution", "1"},
          {"TX_Delay_Distribution", "2"}}},
        {x1, {{"Broadcast", "1"}, {"Three_Way", "1"}}},
        {t1,
         {{"Port", "8080"}, {"Dest_Port", "81"}, {"Connect_Address", "192.0.2.1"}, {"Connect_Port", "8000"},
          {"No_L2_Addresses", "0"}, {"Listen", "0"}}},
        {u2, {{"Port", "7001"}, {"Port_Range", "4"}, {"Port_Skip", "2"}, {"Dest_Port", "5000"}}},
        {q1, {{"GQUIC", "0"}}},
        {m1,
         {{"Apply_Upstream", "0"}, {"High_Loss_State_Loss_Prob", "90"}, {"Low_Loss_State_Loss_Prob", "3"},
          {"Low_Loss_State_To_High_Loss_State_Prob", "4"}, {"High_Loss_State_To_Low_Loss_State_Prob", "50"}}},
        {c1, {{"Apply_Downstream", "0"}, {"Max_Rate_Bps_Upstream", "64000"}, {"Max_Rate_Bps_Downstream", "-5"}}},
        {b1, {{"Bindee", "u1"}}},
        {u3, {{"Port", "67"}}},
        {d1,
         {{"Address", "192.0.2.100"}, {"Renewal", "600"}, {"Lease", "1200"}, {"Rebind", "900"},
          {"New_Address_On_Renewal", "1"}, {"Range", "3"}, {"Netmask", "255.255.255.0"},
          {"Domain_Name", "example.test"}, {"DNS", "192.0.2.53"}}},
        {rt, {{"WAN_Interface", "ip2"}, {"NAT", "1"}}},
    };
    for (const auto& [element, pairs] : values)
        for (const auto& [name, value] : pairs) ASSERT_TRUE(element->setParameter(name, value)) << name;
    // The interface, e1, ip1 and ip2 are written to the file as carriers but are not in this list,
    // so their own values are not compared here.
    expectSameAfterReading(saved, {u1, i1, x1, t1, r1, u2, q1, m1, c1, b1, u3, d1, rt});
}

TEST(networkStackFile, aStackSavedForReassignmentLandsOnTheListedInterfaceWithAFreshAddress) {
    agentLink saved("eth0", "00:11:22:33:44:55");
    auto* eth = saved.add<ethernetElement>("ethernet", "e1", saved.phy);
    // With the physical address switched off, the element has an address of its own, which the
    // rest of the test follows.
    ASSERT_TRUE(eth->setParameter("Use_Physical_L2", "0"));
    std::string mac;
    ASSERT_TRUE(eth->getParameter("Address", mac));   // derived from eth0 and stored
    // Fifteen characters are the first five octets with their colons, 5 * 3. The last octet is
    // left open, as the element picks it.
    ASSERT_EQ(mac.compare(0, 15, "00:11:22:33:44:"), 0) << mac;
    // Set after the address was read and before the file is written: the flag makes the save leave
    // out the interface name and the address, and mac still holds the old address for the search
    // below.
    ASSERT_TRUE(saved.phy->setParameter("Reassign_On_Load", "1"));
    const std::string text = fileOf(*saved.phy);
    EXPECT_NE(text.find("Type:phy\nName=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nAddress=\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(mac), std::string::npos) << text;

    // Both the name and the address differ from the saving link, so the stack cannot find its
    // place by matching either.
    agentLink loaded("enp7s0", "00:aa:bb:cc:dd:01");
    elementItemList items;
    int32_t nextId = 0;
    std::string error;
    std::vector<std::string> refused;
    ASSERT_TRUE(readConfigurationText(&loaded.link, text, nextId, nullptr, items, false, &error, nullptr, &refused))
        << error;
    EXPECT_EQ(refused, std::vector<std::string>{}) << text;   // everything saved is taken back
    auto* copy = dynamic_cast<ethernetElement*>(loaded.link.findElement("e1"));
    ASSERT_NE(copy, nullptr);
    // Pointers are compared, so the copy must stand on the interface that already existed in this
    // link, and neither on "other" nor on a newly made one.
    EXPECT_EQ(copy->getParent(), loaded.phy);
    std::string fresh;
    ASSERT_TRUE(copy->getParameter("Address", fresh));
    EXPECT_EQ(fresh.compare(0, 15, "00:aa:bb:cc:dd:"), 0) << fresh;
    // The first five octets match the new adapter, so the last one must differ, or the element
    // would share the adapter's own address.
    EXPECT_NE(fresh, "00:aa:bb:cc:dd:01");
}

} // namespace
} // namespace vq::test
