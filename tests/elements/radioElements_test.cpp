// The radio link elements (IEEE 802.15.4, LoRa, NB-IoT/LTE-M, 4G, BLE, IEEE 802.11) and the
// IPv6 adaptation elements above them (6LoWPAN, 6LoBTLE): defaults from the class counters,
// the "new" lines, the values they take and refuse, where they may stand, what follows the
// dongle below, the settings they push, their checks, the capture and a save and reload.
#include "fakeLink.h"

#include "elements/network/bleElement.h"
#include "elements/network/ethernetElement.h"
#include "elements/network/fourGElement.h"
#include "elements/network/ieee802154Element.h"
#include "elements/network/ieee80211Element.h"
#include "elements/network/ipElement.h"
#include "elements/network/loWPANElement.h"
#include "elements/network/loraElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/nbIoTElement.h"

#include <gtest/gtest.h>

namespace vq::test {
namespace {

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

bool offered(networkElement& e, const std::string& action) {
    return e.isActionAvailable(networkElement::queryParam{action, nullptr});
}

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

// "set name=value", "query word", "get name", "download file" in the order the link saw them.
std::vector<std::string> requestsOf(const fakeLink& link) {
    std::vector<std::string> out;
    for (const auto& c : link.calls) {
        if (c.kind == "set") out.push_back("set " + c.words[0] + "=" + c.words[1]);
        else if (c.kind == "query") out.push_back("query " + c.words[0]);
        else if (c.kind == "get") out.push_back("get " + c.words[0]);
        else if (c.kind == "download") out.push_back("download " + c.target);
    }
    return out;
}

// A link with interface elements of the given names under its root; elements come from the
// link's factory.
struct radioTree {
    explicit radioTree(std::initializer_list<const char*> interfaces = {"eth0"}) {
        networkElement::resetInstanceCounters();
        for (const char* name : interfaces) {
            auto* phy = new lowLevelIfElement(&link, name);
            link.root.addChildAndRegister(phy);
        }
    }
    networkElement* make(const std::string& type, const std::string& name, networkElement* below = nullptr) {
        networkElement* e = link.createElement(type, name);
        EXPECT_NE(e, nullptr) << type;
        if (e && below) below->addChildAndRegister(e);
        else if (e) loose.push_back(e);
        return e;
    }
    ~radioTree() {
        for (networkElement* e : loose)
            if (!e->getParent()) delete e;
    }
    std::vector<networkElement*> loose;   // made without a parent
    networkElement* itf(const std::string& name) { return link.findElement(name); }
    template <class T>
    T* as(networkElement* e) {
        return dynamic_cast<T*>(e);
    }
    fakeLink link;
};

TEST(radioElements, defaultsFollowTheCountersAndRenderTheNewLines) {
    radioTree t({"Virtual-IEEE802-15-4", "Virtual-LoRa", "eth0"});
    networkElement* w1 = t.make("802154", "w1", t.itf("eth0"));
    networkElement* w2 = t.make("802154", "w2");
    EXPECT_EQ(w1->buildNewCommand(), R"(new/"w1" "eth0" 802154 01:02:03:04:05:06 8453 35 26)");
    EXPECT_EQ(w2->buildNewCommand(), R"(new/"w2" none 802154 01:02:03:04:05:07 8454 35 26)");
    EXPECT_EQ(valueOf(*w1, "Short_Address"), "0x2105");
    EXPECT_EQ(valueOf(*w2, "Short_Address"), "0x2106");
    EXPECT_EQ(w1->getDisplayName(), "IEEE 802.15.4");

    networkElement* lora = t.make("lora", "l1", t.itf("Virtual-LoRa"));
    EXPECT_EQ(lora->buildNewCommand(), R"(new/"l1" "Virtual-LoRa" lora 10 6 12 1 4 7 1)");
    EXPECT_EQ(t.make("lora", "l2")->buildNewCommand(), R"(new/"l2" none lora 11 6 12 1 4 7 1)");
    t.link.calls.clear();
    lora->pushSettings(5, nullptr);
    EXPECT_EQ(requestsOf(t.link), (std::vector<std::string>{"set Dest_Address=0"}));
    EXPECT_FALSE(lora->setParameter("Dest_Address", "70000"));
    EXPECT_EQ(valueOf(*lora, "Dest_Address"), "0");

    networkElement* ltem = t.make("ltem", "m");
    EXPECT_EQ(ltem->getTypeKey(), "ltem");
    EXPECT_EQ(ltem->getDisplayName(), "NB-IoT");
    EXPECT_EQ(ltem->buildNewCommand(), R"(new/"m" none nbiot "0")");
    networkElement* nb = t.make("nbiot", "n", t.itf("eth0"));
    EXPECT_EQ(nb->getTypeKey(), "nbiot");
    EXPECT_EQ(nb->buildNewCommand(), R"(new/"n" "eth0" nbiot "1")");
    EXPECT_EQ(t.make("4g", "g")->buildNewCommand(), R"(new/"g" none 4g)");
    EXPECT_EQ(t.make("80211", "x", t.itf("eth0"))->buildNewCommand(), R"(new/"x" "eth0" "80211")");

    // The BLE address is generated when first asked for, also by the new line itself.
    networkElement* b1 = t.make("ble", "b1");
    networkElement* b2 = t.make("ble", "b2");
    EXPECT_EQ(b2->buildNewCommand(), R"(new/"b2" none ble 11:22:33:44:55:67)");
    EXPECT_EQ(valueOf(*b1, "BD_Address"), "11:22:33:44:55:66");

    networkElement* six = t.make("6lowpan", "s", w1);
    EXPECT_EQ(six->buildNewCommand(), R"(new/"s" "w1" "6lowpan")");
    EXPECT_EQ(t.make("6lobtle", "k", b1)->buildNewCommand(), R"(new/"k" "b1" "6lobtle")");
}

TEST(radioElements, numbersAreTakenOnlyWhenTheyFit) {
    radioTree t;
    networkElement* w = t.make("802154", "w");
    networkElement* l = t.make("lora", "l");
    networkElement* s = t.make("6lowpan", "s");
    struct valueCase {
        networkElement* e;
        const char* name;
        const char* value;
        const char* shown;   // null: refused, the old value stays
    };
    const valueCase cases[] = {
        {w, "Short_Address", "0x10", "0x10"},
        {w, "Short_Address", "16", "0x10"},
        {w, "Short_Address", "0x1A", "0x1a"},
        {w, "Short_Address", "0X1A", nullptr},   // an upper-case X is no prefix, and no decimal digit
        {w, "Short_Address", "0xffff", "0xffff"},
        {w, "Short_Address", "0x10000", nullptr},
        {w, "PAN_ID", "65536", nullptr},
        {w, "PAN_ID", "-1", nullptr},
        {w, "PAN_ID", "0x", nullptr},
        {w, "PAN_ID", "pan", nullptr},
        {w, "Logical_Channel", "15", "15"},
        {w, "Logical_Channel", "300", nullptr},
        {l, "Dest_Address", "65535", "65535"},
        {l, "Dest_Address", "70000", nullptr},
        {l, "Network_Id", "256", nullptr},
        {l, "Spreading_Factor", "7", "7"},
        {l, "Bandwidth", "9", "9"},
        {l, "Bandwidth", "10", nullptr},
        {l, "Bandwidth", "125 KHz", nullptr},
        {l, "ISM_Band", "0", "0"},
        {l, "ISM_Band", "2", nullptr},
        {l, "Coding_Rate", "", nullptr},
        {s, "Address", "1234", "1234"},
        {s, "PanId", "abcd", "abcd"},
        {s, "Address", "34", "34"},
        {s, "PanId", "0x0023", "23"},
        {s, "PanId", "ABCD", "abcd"},
        {s, "Address", "12345", nullptr},
        {s, "Address", "12g4", nullptr},
        {s, "Address", "", nullptr},
        {s, "PanId", "0x", nullptr},
    };
    for (const valueCase& c : cases) {
        const std::string before = valueOf(*c.e, c.name);
        EXPECT_EQ(c.e->setParameter(c.name, c.value), c.shown != nullptr) << c.name << "=" << c.value;
        EXPECT_EQ(valueOf(*c.e, c.name), c.shown ? c.shown : before) << c.name << "=" << c.value;
    }
    EXPECT_EQ(w->buildNewCommand(), R"(new/"w" none 802154 01:02:03:04:05:06 65535 35 15)");
    EXPECT_EQ(l->buildNewCommand(), R"(new/"l" none lora 10 6 7 1 4 9 0)");

    // BLE IETF_IoT is on for any number but 0.
    networkElement* b = t.make("ble", "b");
    for (auto [value, shown] : {std::pair{"0", "0"}, {"256", "1"}, {"257", "1"}, {"-3", "1"}}) {
        EXPECT_TRUE(b->setParameter("IETF_IoT", value)) << value;
        EXPECT_EQ(valueOf(*b, "IETF_IoT"), shown) << value;
    }
    EXPECT_FALSE(b->setParameter("IETF_IoT", "off"));
    EXPECT_EQ(valueOf(*b, "IETF_IoT"), "1");
    EXPECT_FALSE(b->setParameter("Role", "2"));
    EXPECT_TRUE(b->setParameter("Role", "1"));
    EXPECT_EQ(valueOf(*b, "Role"), "1");
}

TEST(radioElements, sixLowpanValuesArePushedInDecimalAndSurviveASaveAndReload) {
    radioTree t;
    networkElement* s = t.make("6lowpan", "s");
    struct pair {
        const char* address;
        const char* pan;
        const char* pushedAddress;
        const char* pushedPan;
    };
    for (const pair& p : {pair{"1234", "abcd", "4660", "43981"}, pair{"34", "23", "52", "35"}}) {
        ASSERT_TRUE(s->setParameter("Address", p.address));
        ASSERT_TRUE(s->setParameter("PanId", p.pan));
        t.link.calls.clear();
        s->pushSettings(5, nullptr);
        const std::vector<std::string> pushed = requestsOf(t.link);
        ASSERT_GE(pushed.size(), 2u);
        EXPECT_EQ(pushed[0], std::string("set PanId=") + p.pushedPan);
        EXPECT_EQ(pushed[1], std::string("set Address=") + p.pushedAddress);

        std::string saved;
        ASSERT_TRUE(s->saveParameters(saved));
        networkElement* again = t.make("6lowpan", "s2");
        ASSERT_TRUE(again->loadParameters(saved));
        EXPECT_EQ(valueOf(*again, "Address"), p.address) << saved;
        EXPECT_EQ(valueOf(*again, "PanId"), p.pan) << saved;
    }
}

// Every parameter of every class reads back the same after a save into a new element.
TEST(radioElements, everyClassReadsBackWhatItSaved) {
    radioTree t;
    struct classCase {
        const char* type;
        std::string parameters;
    };
    const classCase cases[] = {
        {"802154", "Address=0a:0b:0c:0d:0e:0f\nShort_Address=0x1a\nPAN_ID=0x4321\nLogical_Channel=11\n"
                   "PCAP_Filename=w.pcap\nStart_PCAP=1\nPCAP_Broadcast=0\n"},
        {"lora", "Address=300\nDest_Address=301\nNetwork_Id=18\nSpreading_Factor=9\nCoding_Rate=4\n"
                 "Programmed_Preamble=12\nBandwidth=2\nISM_Band=0\nPCAP_Filename=l.pcap\nStart_PCAP=1\n"},
        {"nbiot", "PCAP_Filename=n.pcap\nStart_PCAP=1\nPCAP_Broadcast=0\n"},
        {"ltem", "PCAP_Filename=m.pcap\n"},
        {"4g", "PCAP_Filename=g.pcap\nPCAP_Broadcast=0\n"},
        {"ble", "BD_Address=aa:bb:cc:dd:ee:ff\nDest_BD_Address=22:33:44:55:66:77\nRole=1\nIETF_IoT=0\n"
                "Connect=1\nPCAP_Filename=b.pcap\n"},
        {"6lowpan", "Address=abc\nPanId=7\n"},
        {"6lobtle", ""},
        {"80211", ""},
    };
    for (const classCase& c : cases) {
        networkElement* first = t.make(c.type, "first");
        ASSERT_TRUE(first->loadParameters(c.parameters)) << c.type;
        std::string saved;
        ASSERT_TRUE(first->saveParameters(saved));
        networkElement* second = t.make(c.type, "second");
        ASSERT_TRUE(second->loadParameters(saved)) << c.type;
        EXPECT_EQ(second->getTypeKey(), c.type);
        for (const networkElement::paramRef& p : first->getParameterList()) {
            if (p->name == "Name") continue;
            EXPECT_EQ(valueOf(*second, p->name), valueOf(*first, p->name)) << c.type << " " << p->name;
        }
        // What the file named comes back as it was written.
        for (size_t at = 0; at < c.parameters.size();) {
            const size_t end = c.parameters.find('\n', at);
            const std::string line = c.parameters.substr(at, end - at);
            EXPECT_NE(saved.find(line + "\n"), std::string::npos) << c.type << ": " << line << "\n" << saved;
            at = end + 1;
        }
    }
}

TEST(radioElements, whereEachElementMayStand) {
    radioTree t({"eth0", "RYLR896+LoRa+1", "SIM7080g+LTE-M+NB-IoT+1", "Virtual-4G", "Virtual-IEEE802-15-4",
                 "CC2531+IEEE802-15-4+1", "CC2540+BLE+1", "CC2640+BLE+1", "NRF52840+BLE+1", "Virtual-BLE",
                 "Virtual-LoRa", "Virtual-NB-IoT"});
    auto* medium = new virtualLowLevelIfElement(&t.link, "vm");
    t.link.root.addChildAndRegister(medium);
    networkElement* eth = t.make("ethernet", "e1", t.itf("eth0"));
    networkElement* shark = t.make("wireshark", "s1", t.itf("eth0"));
    networkElement* impairOn4G = new testElement(&t.link, "i4", "impair");
    t.itf("Virtual-4G")->addChildAndRegister(impairOn4G);
    networkElement* impairOnEth = new testElement(&t.link, "ie", "impair");
    t.itf("eth0")->addChildAndRegister(impairOnEth);
    networkElement* capacity = new testElement(&t.link, "c", "capacity");
    t.itf("Virtual-4G")->addChildAndRegister(capacity);
    // Interfaces that already carry something.
    t.make("lora", "busyLora", t.itf("RYLR896+LoRa+1"));
    t.make("nbiot", "busyModem", t.itf("SIM7080g+LTE-M+NB-IoT+1"));
    networkElement* loraFree = t.make("lora", "freeLora", t.itf("Virtual-LoRa"));
    networkElement* loraBusy = t.make("lora", "loraWithChild", t.itf("Virtual-LoRa"));
    t.make("6lobtle", "k0", loraBusy);
    networkElement* w = t.make("802154", "w", eth);
    networkElement* wBusy = t.make("802154", "wBusy", eth);
    t.make("6lowpan", "l0", wBusy);
    networkElement* bleVirtual = t.make("ble", "bv", eth);
    networkElement* bleBusy = t.make("ble", "bb", eth);
    t.make("6lobtle", "k1", bleBusy);
    networkElement* bleCc2540 = t.make("ble", "b40", t.itf("CC2540+BLE+1"));
    networkElement* bleCc2640 = t.make("ble", "b640", t.itf("CC2640+BLE+1"));
    networkElement* bleNoProfile = t.make("ble", "bnp", medium);
    ASSERT_TRUE(bleNoProfile->setParameter("IETF_IoT", "0"));

    struct placeCase {
        const char* type;
        networkElement* below;
        bool accepted;
    };
    const placeCase cases[] = {
        {"lora", t.itf("RYLR896+LoRa+1"), false},   // a second LoRa element on the module
        {"lora", t.itf("Virtual-LoRa"), false},
        {"lora", eth, false},
        {"nbiot", t.itf("SIM7080g+LTE-M+NB-IoT+1"), true},   // beside what stands there already
        {"ltem", t.itf("Virtual-NB-IoT"), true},
        {"nbiot", t.itf("eth0"), false},
        {"4g", t.itf("Virtual-4G"), true},
        {"4g", impairOn4G, true},
        {"4g", impairOnEth, false},
        {"4g", capacity, false},
        {"4g", t.itf("Virtual-NB-IoT"), false},
        {"802154", eth, true},
        {"802154", shark, true},
        {"802154", medium, true},
        {"802154", t.itf("CC2531+IEEE802-15-4+1"), true},
        {"802154", t.itf("Virtual-IEEE802-15-4"), true},
        {"802154", t.itf("eth0"), false},
        {"ble", eth, true},
        {"ble", medium, true},
        {"ble", t.itf("NRF52840+BLE+1"), true},
        {"ble", t.itf("Virtual-BLE"), true},
        {"ble", t.itf("CC2540+BLE+1"), false},   // a second BLE element on the dongle
        {"ble", t.itf("eth0"), false},
        {"6lowpan", w, true},
        {"6lowpan", wBusy, false},
        {"6lowpan", bleVirtual, false},
        {"6lobtle", bleVirtual, true},
        {"6lobtle", bleCc2640, true},
        {"6lobtle", bleCc2540, false},   // "IETF_IoT" reads "0" on this dongle
        {"6lobtle", bleNoProfile, false},
        {"6lobtle", bleBusy, false},
        {"6lobtle", loraFree, true},
        {"6lobtle", loraBusy, false},
        {"6lobtle", w, false},
        {"80211", t.itf("eth0"), true},
        {"80211", medium, true},
        {"80211", impairOnEth, true},
        {"80211", eth, false},
        {"80211", nullptr, false},
    };
    for (const placeCase& c : cases) {
        std::unique_ptr<networkElement> e(t.link.createElement(c.type, "candidate"));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->canAttach(c.below, false), c.accepted)
            << c.type << " on " << (c.below ? c.below->getRawName() : "nothing");
    }
}

TEST(radioElements, bleFollowsTheDongleAndTheLayersState) {
    radioTree t({"CC2540+BLE+1", "CC2640+BLE+1", "NRF52840+BLE+1", "Virtual-BLE", "eth0"});
    networkElement* on2540 = t.make("ble", "b40", t.itf("CC2540+BLE+1"));
    networkElement* on2640 = t.make("ble", "b640", t.itf("CC2640+BLE+1"));
    networkElement* onNrf = t.make("ble", "bn", t.itf("NRF52840+BLE+1"));
    networkElement* onMedium = t.make("ble", "bv", t.itf("Virtual-BLE"));
    networkElement* overEthernet = t.make("ble", "be", t.make("ethernet", "e1", t.itf("eth0")));
    for (networkElement* e : {on2540, on2640, onNrf, onMedium, overEthernet}) e->setParameter("Role", "1");

    struct dongleCase {
        networkElement* e;
        const char* profile;
        bool profileEditable;
        const char* role;
        bool roleEditable;
    };
    t.link.replies["get bn Role"] = "0";
    for (const dongleCase& c : {dongleCase{on2540, "0", false, "1", true}, dongleCase{on2640, "1", false, "0", false},
                                dongleCase{onNrf, "1", false, "0", false}, dongleCase{onMedium, "1", true, "1", true}}) {
        EXPECT_EQ(valueOf(*c.e, "IETF_IoT"), c.profile) << c.e->getRawName();
        EXPECT_EQ(enabled(*c.e, "IETF_IoT"), c.profileEditable) << c.e->getRawName();
        EXPECT_EQ(valueOf(*c.e, "Role"), c.role) << c.e->getRawName();
        EXPECT_EQ(enabled(*c.e, "Role"), c.roleEditable) << c.e->getRawName();
    }
    // On the NRF52840 the agent's role is taken; without an answer the element keeps its own.
    auto* nrf = dynamic_cast<bleElement*>(onNrf);
    EXPECT_EQ(nrf->getRole(), 0);
    t.link.replies["get bn Role"] = "1";
    EXPECT_EQ(valueOf(*onNrf, "Role"), "1");
    EXPECT_EQ(nrf->getRole(), 1);
    t.link.replies.erase("get bn Role");
    EXPECT_EQ(valueOf(*onNrf, "Role"), "1");

    // A slave: no connecting, loopback or scanning; Disconnect follows "Connected".
    ASSERT_TRUE(onMedium->setParameter("Dest_BD_Address", "22:33:44:55:66:77"));
    t.link.replies["get bv Connected"] = "1";
    EXPECT_FALSE(enabled(*onMedium, "Connect"));
    EXPECT_FALSE(enabled(*onMedium, "Dest_BD_Address"));
    for (const char* action : {"Enable_Loopback", "Disable_Loopback", "Connect", "Scan"})
        EXPECT_FALSE(offered(*onMedium, action)) << action;
    EXPECT_TRUE(offered(*onMedium, "Disconnect"));
    t.link.replies["get bv Connected"] = "0";
    EXPECT_FALSE(offered(*onMedium, "Disconnect"));

    // A master: the actions follow "Loopback", "Connected" and "Scanning".
    ASSERT_TRUE(onMedium->setParameter("Role", "0"));
    valueOf(*onMedium, "BD_Address");
    EXPECT_TRUE(enabled(*onMedium, "Connect"));
    EXPECT_TRUE(enabled(*onMedium, "Dest_BD_Address"));
    struct stateCase {
        const char* loopback;
        const char* connected;
        const char* scanning;
        std::vector<std::string> actions;
    };
    for (const stateCase& c : {stateCase{"0", "0", "0", {"Enable_Loopback", "Connect", "Scan"}},
                               stateCase{"1", "0", "1", {"Disable_Loopback", "Connect"}},
                               stateCase{"0", "1", "0", {"Enable_Loopback", "Disconnect"}}}) {
        t.link.replies["get bv Loopback"] = c.loopback;
        t.link.replies["get bv Connected"] = c.connected;
        t.link.replies["get bv Scanning"] = c.scanning;
        std::vector<std::string> actions;
        for (const char* action : {"Enable_Loopback", "Disable_Loopback", "Connect", "Disconnect", "Scan"})
            if (offered(*onMedium, action)) actions.push_back(action);
        EXPECT_EQ(actions, c.actions) << c.loopback << c.connected << c.scanning;
    }
    EXPECT_TRUE(offered(*onMedium, "reset"));

    // Over Ethernet only the common actions, without asking the agent.
    t.link.calls.clear();
    ASSERT_TRUE(overEthernet->setParameter("Role", "0"));
    for (const networkElement::actionRef& a : overEthernet->getActions())
        EXPECT_EQ(offered(*overEthernet, a->name), a->name == "Inject_Raw_Data" || a->name == "reset") << a->name;
    EXPECT_TRUE(requestsOf(t.link).empty());
}

TEST(radioElements, blePushesItsSettingsAndConnectsAtApply) {
    radioTree t({"CC2540+BLE+1", "Virtual-BLE"});
    networkElement* b = t.make("ble", "b", t.itf("Virtual-BLE"));
    ASSERT_TRUE(b->setParameter("Dest_BD_Address", "22:33:44:55:66:77"));
    ASSERT_TRUE(b->setParameter("Connect", "1"));
    ASSERT_TRUE(b->setParameter("IETF_IoT", "0"));
    t.link.calls.clear();
    b->pushSettings(5, nullptr);
    std::vector<std::string> pushed = requestsOf(t.link);
    ASSERT_GE(pushed.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(pushed.begin(), pushed.begin() + 3),
              (std::vector<std::string>{"set Dest_BD_Address=22:33:44:55:66:77", "set Role=0", "set IETF_IoT=0"}));
    // The address was never asked for: no connection yet.
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), "query Connect"), 0);
    valueOf(*b, "BD_Address");
    t.link.calls.clear();
    b->pushSettings(5, nullptr);
    pushed = requestsOf(t.link);
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), "query Connect"), 1);
    EXPECT_NE(b->findParameter("BD_Address"), nullptr);
    EXPECT_TRUE(b->runAction("Connect"));   // true whatever the agent answers

    // A dongle with an address of its own: the element stops offering and saving one.
    networkElement* fixed = t.make("ble", "f", t.itf("CC2540+BLE+1"));
    fixed->pushSettings(5, nullptr);
    EXPECT_EQ(fixed->findParameter("BD_Address"), nullptr);
    std::string saved;
    fixed->saveParameters(saved);
    EXPECT_EQ(saved.find("\nBD_Address="), std::string::npos) << saved;
}

TEST(radioElements, adaptationElementsNeedIpv6AndOneSixLowpanPerEthernet) {
    radioTree t;
    networkElement* eth = t.make("ethernet", "e1", t.itf("eth0"));
    networkElement* w1 = t.make("802154", "w1", eth);
    networkElement* l1 = t.make("6lowpan", "l1", w1);
    auto* ip = static_cast<ipElement*>(t.make("ip", "ip6", l1));
    networkElement* b1 = t.make("ble", "b1", eth);
    networkElement* k1 = t.make("6lobtle", "k1", b1);
    auto* ipBle = static_cast<ipElement*>(t.make("ip", "ipk", k1));
    ip->setIpv6(true);
    std::string error;
    for (networkElement* e : {l1, k1}) {
        ipBle->setIpv6(e == l1);
        ip->setIpv6(e == k1);
        EXPECT_FALSE(e->validate(error)) << e->getRawName();
        EXPECT_EQ(error, "6LoWPAN requires IPv6 networking");
    }
    ip->setIpv6(true);
    ipBle->setIpv6(true);
    EXPECT_TRUE(l1->validate(error)) << error;
    EXPECT_TRUE(k1->validate(error)) << error;

    networkElement* w2 = t.make("802154", "w2", eth);
    t.make("6lowpan", "l2", w2);
    for (networkElement* e : {l1, k1}) {
        EXPECT_FALSE(e->validate(error)) << e->getRawName();
        EXPECT_EQ(error, "only one 6LoWPAN per ethernet interface allowed");
    }
}

TEST(radioElements, capturesStartAfterTheLayerExistsAndAreFetchedAtStop) {
    radioTree t({"Virtual-IEEE802-15-4", "Virtual-LoRa", "Virtual-NB-IoT", "Virtual-4G", "Virtual-BLE"});
    const std::pair<const char*, const char*> classes[] = {
        {"802154", "Virtual-IEEE802-15-4"}, {"lora", "Virtual-LoRa"}, {"nbiot", "Virtual-NB-IoT"},
        {"4g", "Virtual-4G"},             {"ble", "Virtual-BLE"},
    };
    for (auto [type, medium] : classes) {
        networkElement* e = t.make(type, std::string("r") + type, t.itf(medium));
        const std::string name = e->getRawName();
        ASSERT_TRUE(e->setParameter("PCAP_Filename", "/home/u/radio.pcap"));
        ASSERT_TRUE(e->setParameter("Start_PCAP", "1"));
        t.link.replies["query " + name + " Start_PCAP"] = "started";
        t.link.calls.clear();
        std::string error;
        ASSERT_TRUE(e->makeAdditional(error, nullptr)) << type;
        EXPECT_EQ(requestsOf(t.link), (std::vector<std::string>{"set PCAP_Broadcast=1",
                                                                "set PCAP_Filename=/home/u/radio.pcap",
                                                                "query Start_PCAP"}))
            << type;

        t.link.calls.clear();
        t.link.replies["get " + name + " PCAP_TempFilename"] = "/run/vq/temp.tmp";
        EXPECT_TRUE(e->stop(nullptr));
        const std::vector<std::string> stopped = requestsOf(t.link);
        ASSERT_GE(stopped.size(), 3u) << type;
        EXPECT_EQ(std::vector<std::string>(stopped.begin(), stopped.begin() + 3),
                  (std::vector<std::string>{"get PCAP_TempFilename", "query Stop_PCAP", "download /run/vq/temp.tmp"}))
            << type;
    }

    // The 802.15.4 element offers the capture actions as the Ethernet element does.
    networkElement* w = t.link.findElement("r802154");
    ASSERT_TRUE(w->setParameter("PCAP_Filename", ""));
    EXPECT_FALSE(enabled(*w, "PCAP_Broadcast"));
    EXPECT_TRUE(enabled(*w, "PCAP_Filename"));
    EXPECT_FALSE(offered(*w, "Start_PCAP"));
    ASSERT_TRUE(w->setParameter("PCAP_Filename", "w.pcap"));
    EXPECT_TRUE(enabled(*w, "PCAP_Broadcast"));
    EXPECT_TRUE(offered(*w, "Start_PCAP"));
    EXPECT_FALSE(offered(*w, "Stop_PCAP"));
}

} // namespace
} // namespace vq::test
