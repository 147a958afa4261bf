// The udp, tcp and tls elements: default ports by class, the values they take and refuse, the "new"
// lines, the port clash check by interface, the rtp rule, where they may stand, the settings of
// phase 5, the tcp actions that follow the layer's live connection list, and the tls element's
// files, checks, methods and the files it ships.
#include "fakeLink.h"

#include "elements/network/impairElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/tcpElement.h"
#include "elements/network/tlsElement.h"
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

// interface -> ethernet -> ip1, ip2 made by the link's factory.
struct transportStack {
    explicit transportStack(bool osTransport = false) {
        networkElement::resetInstanceCounters();
        phy = new lowLevelIfElement(&link, "eth0");
        phy->setOsTransport(osTransport);
        link.root.addChildAndRegister(phy);
        eth = link.createElement("ethernet", "e1");
        phy->addChildAndRegister(eth);
        ip1 = link.createElement("ip", "ip1");
        eth->addChildAndRegister(ip1);
        ip2 = link.createElement("ip", "ip2");
        eth->addChildAndRegister(ip2);
        link.calls.clear();
    }
    template <class T>
    T* add(const std::string& type, const std::string& name, networkElement* below) {
        auto* e = dynamic_cast<T*>(link.createElement(type, name));
        EXPECT_NE(e, nullptr) << type;
        below->addChildAndRegister(e);
        return e;
    }
    fakeLink link;
    lowLevelIfElement* phy = nullptr;
    networkElement *eth = nullptr, *ip1 = nullptr, *ip2 = nullptr;
};

TEST(transportElements, eachClassNumbersItsDefaultPortsOnItsOwn) {
    transportStack s;
    for (const char* port : {"4000", "4001", "4002"})
        EXPECT_EQ(valueOf(*s.add<udpElement>("udp", std::string("u") + port, s.ip1), "Port"), port);
    EXPECT_EQ(valueOf(*s.add<tcpElement>("tcp", "t1", s.ip1), "Port"), "4000");
    // Cleared with the other class counters when the editor clears its canvas.
    networkElement::resetInstanceCounters();
    EXPECT_EQ(valueOf(*s.add<udpElement>("udp", "u9", s.ip2), "Port"), "4000");
}

TEST(transportElements, udpValuesAndNewLines) {
    transportStack s;
    auto* u = s.add<udpElement>("udp", "u1", s.ip1);
    struct entry {
        const char* name;
        const char* value;
        bool taken;
        const char* reads;
    };
    for (const entry& e : {entry{"Port", "5000", true, "5000"}, entry{"Port", "70000", false, "5000"},
                           entry{"Port", "-1", false, "5000"}, entry{"Port", "65535", true, "65535"},
                           entry{"Port", "5000", true, "5000"}, entry{"Dest_Port", "70000", false, "0"},
                           entry{"Dest_Port", "5060", true, "5060"}, entry{"Port_Skip", "0", false, "1"},
                           entry{"Port_Skip", "65535", false, "1"}, entry{"Port_Skip", "65534", true, "65534"},
                           entry{"Port_Skip", "2", true, "2"}, entry{"Port_Range", "0", false, "1"},
                           entry{"Port_Range", "65535", false, "1"}, entry{"Port_Range", "-1", false, "1"},
                           entry{"Port_Range", "4", true, "4"}}) {
        EXPECT_EQ(u->setParameter(e.name, e.value), e.taken) << e.name << "=" << e.value;
        EXPECT_EQ(valueOf(*u, e.name), e.reads) << e.name << "=" << e.value;
    }
    EXPECT_EQ(u->buildNewCommand(), R"(new/"u1" "ip1" udp 5000#4/2)");
    ASSERT_TRUE(u->setParameter("Port_Range", "1"));
    EXPECT_EQ(u->buildNewCommand(), R"(new/"u1" "ip1" udp 5000)");

    auto* t = s.add<tcpElement>("tcp", "t1", s.ip1);
    for (const entry& e : {entry{"Port", "8080", true, "8080"}, entry{"Port", "65536", false, "8080"},
                           entry{"Connect_Port", "70000", false, "8000"}, entry{"Connect_Port", "0", true, "0"},
                           entry{"Dest_Port", "99999", false, "0"}, entry{"Listen", "yes", true, "0"},
                           entry{"Listen", "1", true, "1"}, entry{"No_L2_Addresses", "2", true, "0"},
                           entry{"Connect_Address", "10.0.0.2", true, "10.0.0.2"}}) {
        EXPECT_EQ(t->setParameter(e.name, e.value), e.taken) << e.name << "=" << e.value;
        EXPECT_EQ(valueOf(*t, e.name), e.reads) << e.name << "=" << e.value;
    }
    ASSERT_TRUE(t->setParameter("Listen", "0"));
    EXPECT_EQ(t->buildNewCommand(), R"(new/"t1" "ip1" tcp 8080)");
}

// Numbers are whole numbers in the member's range, the whole text: anything else is refused
// and the previous value stays, in every class that takes numbers.
TEST(transportElements, numbersWithTextOrOutOfRangeAreRefusedEverywhere) {
    transportStack s;
    networkElement* udp = s.link.createElement("udp", "u1");
    s.ip1->addChildAndRegister(udp);
    networkElement* impair = s.link.createElement("impair", "l1");
    s.ip2->addChildAndRegister(impair);
    ASSERT_TRUE(udp->setParameter("Port", "8080"));
    ASSERT_TRUE(impair->setParameter("RX_Loss", "5"));
    ASSERT_TRUE(s.eth->setParameter("Range", "2"));
    struct refused {
        networkElement* e;
        const char* name;
        const char* value;
    };
    for (const refused& r : {refused{udp, "Port", "http"}, {udp, "Port", "8080x"}, {udp, "Port", "70000"},
                             {udp, "Dest_Port", ""}, {udp, "Port", " 80"}, {udp, "Port", "-"},
                             {udp, "Port", "99999999999999999999999"}, {impair, "RX_Loss", "abc"},
                             {impair, "RX_Loss", "1.5"}, {impair, "TX_Delay", "2147483648"},
                             {s.eth, "Range", "0x3"}, {udp, "Passthrough", "yes"}}) {
        const std::string before = valueOf(*r.e, r.name);
        EXPECT_FALSE(r.e->setParameter(r.name, r.value)) << r.name << "=" << r.value;
        EXPECT_EQ(valueOf(*r.e, r.name), before) << r.name << "=" << r.value;
    }
    EXPECT_EQ(valueOf(*udp, "Port"), "8080");
    // A script's run-time value for a number parameter is held to the same form.
    s.link.calls.clear();
    for (const char* text : {"http", "8080x", ""}) EXPECT_FALSE(udp->setRuntimeParameter("Port", text, nullptr)) << text;
    EXPECT_TRUE(s.link.calls.empty());
    EXPECT_TRUE(udp->setRuntimeParameter("Port", "9000", nullptr));
    EXPECT_EQ(s.link.calls.size(), 1u);
    EXPECT_TRUE(udp->setParameter("Port", "+65535"));
    EXPECT_EQ(valueOf(*udp, "Port"), "65535");
    EXPECT_TRUE(impair->setParameter("TX_Delay", "-20"));
    EXPECT_EQ(valueOf(*impair, "TX_Delay"), "-20");
}

// A port out of 0 to 65535 is refused with its reason by the element's one check: as a run-time
// value (the editor's dialog and scripts, never sent to the agent) and as a value of the
// configuration file (reported with the reason); ports inside the range pass everywhere.
TEST(transportElements, portsOutOfRangeAreRefusedWithTheirReasonAtRunTimeAndWhenRead) {
    transportStack s;
    auto* u = s.add<udpElement>("udp", "u1", s.ip1);
    auto* t = s.add<tcpElement>("tcp", "t1", s.ip1);
    struct row {
        networkElement* e;
        const char* name;
        const char* value;
        bool taken;
    };
    const row rows[] = {
        {u, "Dest_Port", "70000", false}, {u, "Dest_Port", "-1", false},    {u, "Dest_Port", "99999", false},
        {u, "Dest_Port", "65536", false}, {u, "Port", "70000", false},      {u, "Dest_Port", "65535", true},
        {u, "Dest_Port", "0", true},      {t, "Dest_Port", "99999", false}, {t, "Connect_Port", "-1", false},
        {t, "Port", "70000", false},      {t, "Dest_Port", "80", true},     {t, "Connect_Port", "65535", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        const std::string reason =
            r.taken ? std::string() : "\"" + std::string(r.value) + "\" is not a whole number from 0 to 65535";
        EXPECT_EQ(r.e->valueRefusal(r.name, r.value), reason);
        s.link.calls.clear();
        EXPECT_EQ(r.e->setRuntimeParameter(r.name, r.value, nullptr), r.taken);
        using c = fakeLink::call;
        const std::vector<c> sent = r.taken ? std::vector<c>{{"set", r.e->getRawName(), {r.name, r.value}}} : std::vector<c>{};
        EXPECT_EQ(s.link.calls, sent);
        std::vector<std::string> refused;
        EXPECT_EQ(r.e->loadParameters(std::string(r.name) + "=" + r.value + "\n", &refused), r.taken);
        const std::vector<std::string> reported =
            r.taken ? std::vector<std::string>{}
                    : std::vector<std::string>{r.e->getRawName() + ": " + r.name + "=" + r.value + " refused (" + reason + ")"};
        EXPECT_EQ(refused, reported);
    }
    EXPECT_EQ(valueOf(*u, "Dest_Port"), "0");
    EXPECT_EQ(valueOf(*t, "Connect_Port"), "65535");
}

TEST(transportElements, portsClashWithinTheirInterface) {
    struct row {
        const char* type;
        bool osTransport;
        bool sameIp;
        const char* otherPort;
        const char* error;   // "" when valid
    };
    for (const row& r : {row{"udp", false, true, "5006", "udp port 5006 is already assigned to interface 'b'"},
                         row{"udp", false, true, "5007", ""}, row{"udp", false, false, "5006", ""},
                         row{"udp", true, false, "5006", "udp port 5006 is already assigned to interface 'b'"},
                         row{"tcp", false, true, "5000", "tcp port 5000 is already assigned to interface 'b'"},
                         row{"tcp", false, true, "5001", ""}, row{"tcp", false, false, "5000", ""},
                         row{"tcp", true, false, "5000", "tcp port 5000 is already assigned to interface 'b'"}}) {
        transportStack s(r.osTransport);
        networkElement* a = s.link.createElement(r.type, "a");
        s.ip1->addChildAndRegister(a);
        ASSERT_TRUE(a->setParameter("Port", "5000"));
        if (std::string(r.type) == "udp") {
            ASSERT_TRUE(a->setParameter("Port_Range", "4"));
            ASSERT_TRUE(a->setParameter("Port_Skip", "2"));
        }
        networkElement* b = s.link.createElement(r.type, "b");
        (r.sameIp ? s.ip1 : s.ip2)->addChildAndRegister(b);
        ASSERT_TRUE(b->setParameter("Port", r.otherPort));
        std::string error;
        const std::string label = std::string(r.type) + " " + r.otherPort + (r.sameIp ? " same ip" : " other ip") +
                                  (r.osTransport ? " os" : "");
        EXPECT_EQ(a->validate(error), *r.error == 0) << label;
        EXPECT_EQ(error, r.error) << label;
    }
}

TEST(transportElements, theClashCheckComparesPortsAsSixteenBitValues) {
    transportStack s;
    auto* a = s.add<udpElement>("udp", "a", s.ip1);
    auto* b = s.add<udpElement>("udp", "b", s.ip1);
    // a: 65534, 65535, 0 (the third port wraps); b: 0.
    ASSERT_TRUE(a->setParameter("Port", "65534"));
    ASSERT_TRUE(a->setParameter("Port_Range", "3"));
    ASSERT_TRUE(b->setParameter("Port", "0"));
    std::string error;
    EXPECT_FALSE(a->validate(error));
    EXPECT_EQ(error, "udp port 0 is already assigned to interface 'b'");
    // Two full ranges with every second port each never meet.
    ASSERT_TRUE(a->setParameter("Port", "0"));
    ASSERT_TRUE(b->setParameter("Port", "1"));
    for (auto* e : {a, b}) {
        ASSERT_TRUE(e->setParameter("Port_Range", "32768"));
        ASSERT_TRUE(e->setParameter("Port_Skip", "2"));
    }
    error.clear();
    EXPECT_TRUE(a->validate(error)) << error;
    // An interface without an ip element has nothing to clash with.
    auto* loose = new udpElement(&s.link, "loose", 5000);
    s.eth->addChildAndRegister(loose);
    EXPECT_TRUE(loose->validate(error));
}

TEST(transportElements, anRtpElementOnUdpSwitchesOffEventsAndTakesEverySecondPort) {
    transportStack s;
    auto* u = s.add<udpElement>("udp", "u1", s.ip1);
    ASSERT_TRUE(u->setParameter("No_Events", "0"));
    u->addChildAndRegister(new testElement(&s.link, "sip1", "sip"));
    EXPECT_EQ(valueOf(*u, "No_Events"), "0");
    ASSERT_TRUE(u->setParameter("Port_Range", "4"));
    EXPECT_EQ(u->getPortSkip(), 1);
    auto* rtp = new testElement(&s.link, "rtp1", "rtp");
    u->getChildren().front()->addChildAndRegister(rtp);   // anywhere above the udp element
    EXPECT_EQ(valueOf(*u, "No_Events"), "0");              // not its own child
    ASSERT_TRUE(u->setPortRange(8));
    EXPECT_EQ(u->getPortSkip(), 2);
    auto* u2 = s.add<udpElement>("udp", "u2", s.ip1);
    u2->addChildAndRegister(new testElement(&s.link, "rtp2", "rtp"));
    EXPECT_EQ(valueOf(*u2, "No_Events"), "1");
    EXPECT_FALSE(u2->setPortRange(0));
    EXPECT_FALSE(u2->setPortRange(65535));
    EXPECT_EQ(u2->getPortRange(), 1);
}

TEST(transportElements, whereTheyMayStand) {
    transportStack s;
    auto* impair = s.add<impairElement>("impair", "i1", s.ip1);
    for (const char* type : {"udp", "tcp"}) {
        networkElement* e = s.link.createElement(type, std::string(type) + "x");
        EXPECT_TRUE(e->canAttach(s.ip1, true)) << type;
        EXPECT_TRUE(e->canAttach(impair, true)) << type;
        EXPECT_FALSE(e->canAttach(s.eth, false)) << type;
        EXPECT_FALSE(e->canAttach(nullptr, false)) << type;
        delete e;
    }
}

TEST(transportElements, overTheSystemsSocketsOnlyNameAndPortsMayBeEdited) {
    transportStack s(true);
    auto* u = s.add<udpElement>("udp", "u1", s.ip1);
    auto* t = s.add<tcpElement>("tcp", "t1", s.ip1);
    EXPECT_TRUE(enabled(*u, "Dest_Port"));
    EXPECT_FALSE(enabled(*u, "Port_Range"));
    EXPECT_FALSE(enabled(*t, "Dest_Port"));
    EXPECT_TRUE(enabled(*t, "Port"));
    EXPECT_FALSE(u->isEmulated());
    s.phy->setOsTransport(false);
    EXPECT_TRUE(enabled(*u, "Port_Range"));
    EXPECT_TRUE(enabled(*t, "Listen"));
    EXPECT_TRUE(u->isEmulated());
}

TEST(transportElements, phaseFiveSettings) {
    transportStack s;
    auto* u = s.add<udpElement>("udp", "u1", s.ip1);
    auto* t = s.add<tcpElement>("tcp", "t1", s.ip1);
    ASSERT_TRUE(u->setParameter("Dest_Port", "5000"));
    ASSERT_TRUE(t->setParameter("Dest_Port", "80"));
    s.link.calls.clear();
    u->pushSettings(5, nullptr);
    t->pushSettings(5, nullptr);
    using c = fakeLink::call;
    EXPECT_EQ(s.link.calls, (std::vector<c>{{"set", "u1", {"Dest_Port", "5000"}},
                                            {"set", "t1", {"No_L2_Addresses", "1"}},
                                            {"query", "t1", {"Listen"}},
                                            {"set", "t1", {"Dest_Port", "80"}}}));
    s.link.calls.clear();
    for (int phase : {1, 2, 3, 4, 6, 7, 8, 9}) t->pushSettings(phase, nullptr);
    EXPECT_TRUE(s.link.calls.empty());
    ASSERT_TRUE(t->setParameter("Listen", "0"));
    t->pushSettings(5, nullptr);
    EXPECT_EQ(s.link.calls.size(), 2u);
    s.link.calls.clear();
    t->applyState(nullptr);
    EXPECT_EQ(s.link.calls, (std::vector<c>{{"query", "t1", {"reset"}}}));
}

std::vector<std::string> actionNames(networkElement& e) {
    std::vector<std::string> names;
    for (const auto& a : e.getActions()) names.push_back(a->name);
    return names;
}

TEST(transportElements, tcpActionsFollowTheConnectionList) {
    transportStack s;
    auto* t = s.add<tcpElement>("tcp", "t1", s.ip1);
    s.link.replies["stats t1/none Connections"] = "2";
    s.link.replies["stats t1/none Connection_List"] = "192.0.2.10/8080-192.0.2.1/4711,192.0.2.10/8080-10.0.0.2:8000";
    s.link.replies["stats t1/none State"] = "0";
    t->refreshActions();
    const std::string first = "Disconnect [192.0.2.10/8080-192.0.2.1/4711]";
    EXPECT_EQ(actionNames(*t), (std::vector<std::string>{"Set_Event_Filter", "Inject_Raw_Data", "reset",
                                                          "Disconnect_All", "Connect", "Listen", first,
                                                          "Disconnect [192.0.2.10/8080-10.0.0.2:8000]"}));
    auto offered = [&](const std::string& name) {
        for (const auto& a : t->getActions())
            if (a->name == name) return t->isActionAvailable(*a);
        ADD_FAILURE() << "no action " << name;
        return false;
    };
    EXPECT_TRUE(offered("Disconnect_All"));
    EXPECT_TRUE(offered("Listen"));
    EXPECT_TRUE(offered(first));
    // No address to connect to; then one that is connected already; then another.
    EXPECT_FALSE(offered("Connect"));
    ASSERT_TRUE(t->setParameter("Connect_Address", "10.0.0.2"));
    EXPECT_FALSE(offered("Connect"));
    ASSERT_TRUE(t->setParameter("Connect_Port", "8001"));
    EXPECT_TRUE(offered("Connect"));
    EXPECT_TRUE(offered("Connect [10.0.0.2:8001]"));   // renamed for the menu

    s.link.calls.clear();
    s.link.replies["query t1 Disconnect 192.0.2.10/8080-192.0.2.1/4711"] = "disconnecting";
    EXPECT_TRUE(t->runAction(first));
    EXPECT_EQ(s.link.calls.back(), (fakeLink::call{"query", "t1", {"Disconnect", "192.0.2.10/8080-192.0.2.1/4711"}}));
    s.link.replies["query t1 Connect 10.0.0.2 8001"] = "connecting to 10.0.0.2:8001";
    EXPECT_TRUE(t->runAction("Connect [10.0.0.2:8001]"));

    // A connection of its own is up: neither Listen nor Connect.
    s.link.replies["stats t1/none State"] = "4";
    EXPECT_FALSE(offered("Listen"));
    EXPECT_FALSE(offered("Connect [10.0.0.2:8001]"));

    // No connections: no Disconnect_All, no entries.
    s.link.replies["stats t1/none Connections"] = "0";
    t->refreshActions();
    EXPECT_EQ(actionNames(*t).size(), 6u);
    EXPECT_FALSE(offered("Disconnect_All"));
}

TEST(transportElements, aPickedEntryWithoutBracketsSendsNothing) {
    transportStack s;
    auto* t = s.add<tcpElement>("tcp", "t1", s.ip1);
    s.link.calls.clear();
    for (const char* text : {"Disconnect", "Disconnect [no end", ""}) {
        t->setRunningAction(text);
        EXPECT_FALSE(t->disconnectSelected(nullptr)) << text;
    }
    EXPECT_TRUE(s.link.calls.empty());
    // The entry travels as one word of its own, whatever it holds; an empty reply fails.
    t->setRunningAction("Disconnect [a\" \"b]");
    EXPECT_FALSE(t->disconnectSelected(nullptr));
    EXPECT_EQ(s.link.calls.back(), (fakeLink::call{"query", "t1", {"Disconnect", "a\" \"b"}}));
}

} // namespace
} // namespace vq::test

namespace vq::test {
namespace {

TEST(transportElements, tlsChecksItsFilesShipsThemAndRendersItsMethod) {
    transportStack s;
    auto* tcp = s.add<tcpElement>("tcp", "t1", s.ip1);
    auto* t = dynamic_cast<tlsElement*>(s.link.createElement("tls", "s1"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getTypeKey(), "tls");
    EXPECT_EQ(t->getDisplayName(), "TLS");
    EXPECT_TRUE(t->canAttach(tcp, true));
    EXPECT_FALSE(t->canAttach(s.ip1, false));
    tcp->addChildAndRegister(t);
    EXPECT_EQ(valueOf(*t, "Method"), "4");   // TLSv1.2
    EXPECT_FALSE(t->setParameter("Method", "6"));
    EXPECT_FALSE(t->setParameter("Method", "x"));

    // The files one by one, in the order the messages name them.
    std::string error;
    const std::pair<const char*, const char*> steps[] = {
        {"Filename_Key", "private key not set!"},
        {"Filename_RootCA", "ca certificate not set!"},
        {"Filename_Certificate", "user certificate not set!"},
    };
    const std::map<std::string, std::string> files = {
        {"Filename_Key", "server.key"}, {"Filename_RootCA", "CA.pem"}, {"Filename_Certificate", "my server.pem"}};
    for (const auto& [name, message] : steps) {
        EXPECT_FALSE(t->validate(error));
        EXPECT_EQ(error, message);
        ASSERT_TRUE(t->setParameter(name, files.at(name)));
    }
    EXPECT_TRUE(t->validate(error));
    EXPECT_EQ(t->buildNewCommand(), R"(new/"s1" "t1" tls "CA.pem" "server.key" "my server.pem")");

    // Each file goes to the agent before the layer is made, unless Dependencies ships it.
    s.link.calls.clear();
    EXPECT_TRUE(t->preMake(nullptr));
    std::vector<std::string> shipped;
    for (const auto& c : s.link.calls)
        if (c.kind == "xfer") shipped.push_back(c.target);
    EXPECT_EQ(shipped, (std::vector<std::string>{"CA.pem", "server.key", "my server.pem"}));
    ASSERT_TRUE(t->setParameter("Dependencies", "CA.pem server.key"));
    s.link.calls.clear();
    EXPECT_TRUE(t->preMake(nullptr));
    shipped.clear();
    for (const auto& c : s.link.calls)
        if (c.kind == "xfer") shipped.push_back(c.target);
    EXPECT_EQ(shipped, (std::vector<std::string>{"my server.pem", "CA.pem", "server.key"}));
    s.link.xferOk = false;
    EXPECT_FALSE(t->preMake(nullptr));
    s.link.xferOk = true;

    ASSERT_TRUE(t->setParameter("Method", "5"));
    ASSERT_TRUE(t->setParameter("Validate_Certificate", "1"));
    s.link.calls.clear();
    t->pushSettings(5, nullptr);
    std::vector<std::string> sets;
    for (const auto& c : s.link.calls)
        if (c.kind == "set") sets.push_back(c.words[0] + "=" + c.words[1]);
    EXPECT_EQ(sets, (std::vector<std::string>{"Method=5", "Mutual_Authentication=0", "Validate_Certificate=1"}));

    // "dtls": its own two methods, which the layer numbers after the six of TLS; it stands on udp.
    auto* udp = s.add<udpElement>("udp", "u1", s.ip2);
    std::unique_ptr<tlsElement> d(dynamic_cast<tlsElement*>(s.link.createElement("dtls", "d1")));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getTypeKey(), "dtls");
    EXPECT_TRUE(d->isDatagram());
    EXPECT_TRUE(d->canAttach(udp, true));
    EXPECT_EQ(valueOf(*d, "Method"), "0");
    EXPECT_FALSE(d->setParameter("Method", "2"));
    ASSERT_TRUE(d->setParameter("Method", "1"));
    s.link.calls.clear();
    d->pushSettings(5, nullptr);
    ASSERT_FALSE(s.link.calls.empty());
    EXPECT_EQ(s.link.calls[0].words, (std::vector<std::string>{"Method", "7"}));
}

} // namespace
} // namespace vq::test
