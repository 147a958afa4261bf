// The Ethernet and Wireshark elements: the MAC address that follows the interface below, the
// "new" line, the values they take, where they may stand, what the editor may change, their
// checks, the capture settings and actions, and the fetch of the capture file at stop.
#include "fakeLink.h"

#include "elements/network/ethernetElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/wiresharkElement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace vq::test {
namespace {

// Every request of the link in order: "set name=value", "query word", "get name", "download".
std::vector<std::string> requestsOf(const fakeLink& link) {
    std::vector<std::string> out;
    for (const auto& c : link.calls) {
        if (c.kind == "set") out.push_back("set " + c.words[0] + "=" + c.words[1]);
        else if (c.kind == "query") out.push_back("query " + c.words[0]);
        else if (c.kind == "get") out.push_back("get " + c.words[0]);
        else if (c.kind == "download") out.push_back("download " + c.target + " to " + c.words[0]);
    }
    return out;
}

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

bool offered(networkElement& e, const std::string& action) {
    return e.isActionAvailable(networkElement::queryParam{action, nullptr});
}

// An adapter under the link's root with one ethernet element on it.
struct adapterStack {
    explicit adapterStack(const std::string& mac = "00:11:22:33:44:55", const std::string& name = "eth0") {
        phy = new lowLevelIfElement(&link, name);
        phy->setHardwareAddress(mac);
        link.root.addChildAndRegister(phy);
        eth = add("e1");
        link.calls.clear();
    }
    ethernetElement* add(const std::string& name, networkElement* below = nullptr) {
        auto* e = static_cast<ethernetElement*>(link.createElement("ethernet", name));
        (below ? below : phy)->addChildAndRegister(e);
        return e;
    }
    std::string address(ethernetElement* e) {
        std::string value;
        EXPECT_TRUE(e->getParameter("Address", value));
        return value;
    }
    fakeLink link;
    lowLevelIfElement* phy = nullptr;
    ethernetElement* eth = nullptr;
};

TEST(ethernetElement, aWiredAdaptersAddressIsDerivedAndAWirelessOneKept) {
    adapterStack s;
    EXPECT_EQ(s.address(s.eth), "00:11:22:33:44:55");   // the adapter's own while Use_Physical_L2 is on
    std::string saved;
    ASSERT_TRUE(s.eth->setParameter("Use_Physical_L2", "0"));
    auto derived = [](int added) {
        char text[32];
        snprintf(text, sizeof text, "00:11:22:33:44:%02x", (0x55 + added) & 0xff);
        return std::string(text);
    };
    const int first = ethernetElement::nextDerivation();
    EXPECT_EQ(s.address(s.eth), derived(first));   // 00:11:22:33:44:56 in a fresh process
    EXPECT_EQ(s.address(s.eth), derived(first));   // stored: asked again it stays
    ethernetElement* second = s.add("e2");
    ASSERT_TRUE(second->setParameter("Use_Physical_L2", "0"));
    EXPECT_EQ(s.address(second), derived(first + 1));
    EXPECT_EQ(ethernetElement::nextDerivation(), first + 2);

    adapterStack wireless("00:11:22:33:44:55", "wlan0");
    wireless.phy->setWireless(true);
    ethernetElement* other = wireless.add("w2");
    for (ethernetElement* e : {wireless.eth, other}) {
        ASSERT_TRUE(e->setParameter("Use_Physical_L2", "0"));
        EXPECT_EQ(wireless.address(e), "00:11:22:33:44:55");
    }
    EXPECT_EQ(ethernetElement::nextDerivation(), first + 2);
}

TEST(ethernetElement, theAdaptersAddressIsShownButTheStoredOneSaved) {
    adapterStack s;
    std::string text;
    const int next = ethernetElement::nextDerivation();
    ASSERT_TRUE(s.eth->saveParameters(text));
    // Saving derives and stores an address of the element's own; the view still shows the
    // adapter's.
    char line[64];
    snprintf(line, sizeof line, "Address=00:11:22:33:44:%02x\n", (0x55 + next) & 0xff);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("Use_Physical_L2=1\n"), std::string::npos);
    EXPECT_EQ(s.address(s.eth), "00:11:22:33:44:55");
    EXPECT_EQ(s.eth->getStoredAddress(), std::string(line).substr(8, 17));

    // An interface saved for reassignment saves an empty address and keeps the stored one.
    ASSERT_TRUE(s.phy->setParameter("Reassign_On_Load", "1"));
    text.clear();
    ASSERT_TRUE(s.eth->saveParameters(text));
    EXPECT_NE(text.find("Address=\n"), std::string::npos) << text;
    EXPECT_FALSE(s.eth->getStoredAddress().empty());
    // A fixed address binds the stack to its interface again.
    ASSERT_TRUE(s.eth->setParameter("Address", "02:00:00:00:00:10"));
    EXPECT_FALSE(s.phy->reassignsOnLoad());
}

TEST(ethernetElement, onTheLoopbackAdapterAndTheVirtualMediumAddressesAreGenerated) {
    networkElement::resetInstanceCounters();
    adapterStack s("0a:0b:0c:0d:0e:0f", "VQM");
    s.phy->setLoopbackAdapter(true);
    s.add("e2");
    ethernetElement* third = s.add("e3");
    ASSERT_EQ(third->getInstanceIndex(), 2);
    EXPECT_EQ(s.address(third), "01:02:03:04:05:08");
    std::string flag;
    third->getParameter("Use_Physical_L2", flag);
    EXPECT_EQ(flag, "0");
    EXPECT_FALSE(enabled(*third, "Use_Physical_L2"));

    // Initialisation takes the first address no other element of the tree stores.
    networkElement::resetInstanceCounters();
    s.add("x0");
    s.add("x1");
    ethernetElement* again = s.add("x2");
    ASSERT_EQ(again->getInstanceIndex(), 2);
    ASSERT_TRUE(again->initialize());
    EXPECT_EQ(again->getStoredAddress(), "01:02:03:04:05:09");

    fakeLink link;
    auto* medium = new lowLevelIfElement(&link, "Virtual-Ethernet");
    medium->setHardwareAddress("Virtual-Ethernet");
    link.root.addChildAndRegister(medium);
    networkElement::resetInstanceCounters();
    auto* onMedium = static_cast<ethernetElement*>(link.createElement("ethernet", "v0"));
    medium->addChildAndRegister(onMedium);
    std::string value;
    ASSERT_TRUE(onMedium->getParameter("Address", value));
    EXPECT_EQ(value, "01:02:03:04:05:06");
    auto* tap = static_cast<wiresharkElement*>(link.createElement("wireshark", "w0"));
    medium->addChildAndRegister(tap);
    auto* behindTap = static_cast<ethernetElement*>(link.createElement("ethernet", "v2"));
    tap->addChildAndRegister(behindTap);
    ASSERT_TRUE(behindTap->getParameter("Address", value));
    EXPECT_EQ(value, "01:02:03:04:05:07");   // index 1, not the medium's name

    // With no interface element below there is no address to give.
    auto* virtualItf = new virtualLowLevelIfElement(&link, "vm");
    link.root.addChildAndRegister(virtualItf);
    auto* unbound = static_cast<ethernetElement*>(link.createElement("ethernet", "v1"));
    virtualItf->addChildAndRegister(unbound);
    EXPECT_FALSE(unbound->getParameter("Address", value));
}

TEST(ethernetElement, theNewLineCarriesTheAddressAndItsRange) {
    adapterStack s;
    ASSERT_TRUE(s.eth->setParameter("Use_Physical_L2", "0"));
    ASSERT_TRUE(s.eth->setParameter("Address", "01:02:03:04:05:06"));
    EXPECT_EQ(s.eth->buildNewCommand(), R"(new/"e1" "eth0" ethernet 01:02:03:04:05:06)");
    ASSERT_TRUE(s.eth->setParameter("Range", "4"));
    EXPECT_EQ(s.eth->buildNewCommand(), R"(new/"e1" "eth0" ethernet 01:02:03:04:05:06#4)");
    ASSERT_TRUE(s.eth->setParameter("Range", "1"));

    for (auto [value, taken] : {std::pair{"0", false}, {"65535", false}, {"-1", false}, {"65534", true}}) {
        EXPECT_EQ(s.eth->setParameter("Range", value), taken) << value;
        std::string range;
        s.eth->getParameter("Range", range);
        EXPECT_EQ(range, taken ? value : "1") << value;
    }
}

// Addresses are read to their bytes and kept, shown and sent in one form, whatever case they
// came in; a text that is no MAC address is refused and the address stays.
TEST(ethernetElement, addressesAreKeptInOneFormAndOtherTextsRefused) {
    adapterStack s("02:00:00:00:00:AB");
    EXPECT_EQ(s.address(s.eth), "02:00:00:00:00:ab");   // the adapter's own, as the agent keys it
    EXPECT_EQ(s.eth->buildNewCommand(), R"(new/"e1" "eth0" ethernet 02:00:00:00:00:ab)");
    ASSERT_TRUE(s.eth->setParameter("Use_Physical_L2", "0"));
    EXPECT_EQ(s.address(s.eth).substr(0, 15), "02:00:00:00:00:");
    const std::string derived = s.address(s.eth);
    EXPECT_EQ(std::count_if(derived.begin(), derived.end(), [](char c) { return c >= 'A' && c <= 'F'; }), 0)
        << derived;
    for (const char* upper : {"02:00:00:00:00:AA", "02:00:00:00:00:aA"}) {
        ASSERT_TRUE(s.eth->setParameter("Address", upper)) << upper;
        EXPECT_EQ(s.address(s.eth), "02:00:00:00:00:aa") << upper;
    }
    EXPECT_EQ(s.eth->buildNewCommand(), R"(new/"e1" "eth0" ethernet 02:00:00:00:00:aa)");
    for (const char* refused : {"01 \"x\" 02", "02:00:00:00:00", "02:00:00:00:00:0g", "02:00:00:00:00:aa:01",
                                "2:0:0:0:0:1", "02:00:00:00:00:aa "}) {
        EXPECT_FALSE(s.eth->setParameter("Address", refused)) << refused;
        EXPECT_EQ(s.address(s.eth), "02:00:00:00:00:aa") << refused;
    }
    // Two elements with one address in two cases are one address.
    ethernetElement* other = s.add("e2");
    ASSERT_TRUE(other->setParameter("Use_Physical_L2", "0"));
    ASSERT_TRUE(other->setParameter("Address", "02:00:00:00:00:AA"));
    std::string error;
    EXPECT_FALSE(other->validate(error));
}

// The phy box bound to another interface: the ethernet element above takes that interface's
// address, its own or one derived from it, never the previous adapter's.
TEST(ethernetElement, theAddressFollowsTheInterfaceTheBoxIsBoundTo) {
    adapterStack s("00:11:22:33:44:55");
    auto* second = new lowLevelIfElement(&s.link, "eth1");
    second->setHardwareAddress("AA:BB:CC:DD:EE:01");
    s.link.root.addChildAndRegister(second);
    ethernetElement* derivedOne = s.add("e2");
    ASSERT_TRUE(derivedOne->setParameter("Use_Physical_L2", "0"));
    const std::string before = s.address(derivedOne);
    ASSERT_EQ(before.substr(0, 15), "00:11:22:33:44:");
    ethernetElement* fixed = s.add("e3");
    ASSERT_TRUE(fixed->setParameter("Use_Physical_L2", "0"));
    ASSERT_TRUE(fixed->setParameter("Address", "02:00:00:00:00:03"));

    s.phy->reassign();
    ASSERT_TRUE(s.phy->setParameter("Name", "1"));
    EXPECT_EQ(s.phy->getRawName(), "eth1");
    EXPECT_EQ(s.address(s.eth), "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(s.eth->buildNewCommand(), R"(new/"e1" "eth1" ethernet aa:bb:cc:dd:ee:01)");
    const std::string after = s.address(derivedOne);
    EXPECT_EQ(after.substr(0, 15), "aa:bb:cc:dd:ee:") << after;
    EXPECT_NE(after, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(s.address(derivedOne), after);   // made once for the new interface, then kept
    EXPECT_EQ(s.address(fixed), "02:00:00:00:00:03");   // a fixed address is the user's
}

TEST(ethernetElement, whereTheElementsMayStand) {
    fakeLink link;
    lowLevelIfElement phy(&link, "eth0");
    virtualLowLevelIfElement medium(&link, "vm");
    testElement tap(&link, "w", "wireshark");
    auto* impair = new testElement(&link, "i", "impair");
    auto* capacity = new testElement(&link, "c", "capacity");
    phy.addChild(impair, true);
    phy.addChild(capacity, true);
    ethernetElement eth(&link, "e");
    wiresharkElement shark(&link, "s");
    struct place {
        networkElement* below;
        bool ethernet, wireshark;
    };
    for (const place& p : {place{&phy, true, true}, place{&medium, true, false}, place{&tap, true, false},
                           place{impair, true, true}, place{capacity, false, false}, place{nullptr, false, false}}) {
        const std::string where = p.below ? p.below->getTypeKey() : "none";
        EXPECT_EQ(eth.canAttach(p.below, false), p.ethernet) << where;
        EXPECT_EQ(shark.canAttach(p.below, false), p.wireshark) << where;
    }
}

TEST(ethernetElement, overTheSystemsSocketsOnlyTheCaptureFileMayChange) {
    adapterStack s;
    s.phy->setOsTransport(true);
    EXPECT_FALSE(s.eth->isEmulated());
    for (const char* name : {"Name", "PCAP_Filename"}) EXPECT_TRUE(enabled(*s.eth, name)) << name;
    for (const char* name : {"Address", "Range", "Start_PCAP", "Stop_PCAP", "Use_Physical_L2", "PCAP_Broadcast"})
        EXPECT_FALSE(enabled(*s.eth, name)) << name;
    ASSERT_TRUE(s.eth->setParameter("PCAP_Filename", "cap.pcap"));
    EXPECT_TRUE(enabled(*s.eth, "Start_PCAP"));
    EXPECT_TRUE(enabled(*s.eth, "Stop_PCAP"));
    std::string error;
    EXPECT_TRUE(s.eth->validate(error));

    s.phy->setOsTransport(false);
    EXPECT_TRUE(s.eth->isEmulated());
    EXPECT_TRUE(enabled(*s.eth, "PCAP_Broadcast"));
    ASSERT_TRUE(s.eth->setParameter("PCAP_Filename", ""));
    EXPECT_FALSE(enabled(*s.eth, "PCAP_Broadcast"));
}

TEST(ethernetElement, oneDhcpClientPerLayerAndNoSharedGeneratedAddress) {
    adapterStack s;
    s.eth->addChildAndRegister(new ipElement(&s.link, "ip1", true));
    auto* ip2 = new ipElement(&s.link, "ip2", true);
    s.eth->addChildAndRegister(ip2);
    std::string error;
    EXPECT_FALSE(s.eth->validate(error));
    EXPECT_EQ(error, "only one IP interface with DHCP enabled is allowed per ethernet interface. Interfaces "
                     "['ip1'/'ip2'] have DHCP enabled");
    ASSERT_TRUE(ip2->setParameter("DHCP", "0"));
    EXPECT_TRUE(s.eth->validate(error)) << error;

    ethernetElement* e2 = s.add("e2");
    for (ethernetElement* e : {s.eth, e2}) {
        ASSERT_TRUE(e->setParameter("Address", "02:00:00:00:00:10"));
        ASSERT_TRUE(e->setParameter("Use_Physical_L2", "0"));
    }
    EXPECT_FALSE(e2->validate(error));
    EXPECT_EQ(error, "Interface 'e1' has the same address as interface 'e2'");
    // The adapter's own address may be shared.
    ASSERT_TRUE(s.eth->setParameter("Use_Physical_L2", "1"));
    EXPECT_TRUE(e2->validate(error));
}

TEST(ethernetElement, captureSettingsAndActions) {
    adapterStack s;
    ASSERT_TRUE(s.eth->setParameter("Start_PCAP", "1"));
    std::string error;
    s.link.replies["query e1 Start_PCAP"] = "started";
    ASSERT_TRUE(s.eth->makeAdditional(error, nullptr));
    // Also without a file name the settings go out and the start is asked for.
    EXPECT_EQ(requestsOf(s.link),
              (std::vector<std::string>{"set PCAP_Broadcast=1", "set PCAP_Filename=", "query Start_PCAP"}));
    EXPECT_TRUE(s.eth->isCapturing());
    EXPECT_TRUE(offered(*s.eth, "Stop_PCAP"));
    EXPECT_FALSE(offered(*s.eth, "Start_PCAP"));
    // A stop without an answer keeps the capture counted as running.
    EXPECT_FALSE(s.eth->runAction("Stop_PCAP"));
    EXPECT_TRUE(offered(*s.eth, "Stop_PCAP"));
    s.link.replies["query e1 Stop_PCAP"] = "stopped";
    EXPECT_TRUE(s.eth->runAction("Stop_PCAP"));
    EXPECT_FALSE(offered(*s.eth, "Stop_PCAP"));
    EXPECT_FALSE(offered(*s.eth, "Start_PCAP"));   // no file named
    ASSERT_TRUE(s.eth->setParameter("PCAP_Filename", "cap.pcap"));
    EXPECT_TRUE(offered(*s.eth, "Start_PCAP"));
    s.link.replies.erase("query e1 Start_PCAP");
    EXPECT_FALSE(s.eth->runAction("Start_PCAP"));
    EXPECT_FALSE(s.eth->isCapturing());
    EXPECT_TRUE(offered(*s.eth, "reset"));
}

TEST(ethernetElement, stoppingFetchesTheAgentsCaptureIntoTheElementsFile) {
    adapterStack s;
    // Without a capture file on the agent nothing is stopped or fetched.
    EXPECT_TRUE(s.eth->stop(nullptr));
    EXPECT_EQ(requestsOf(s.link), (std::vector<std::string>{"get PCAP_TempFilename", "get Trace_TempFilename"}));

    s.link.calls.clear();
    s.link.replies["get e1 PCAP_TempFilename"] = "/run/velotra-quillmar/temp1.tmp";
    s.link.replies["query e1 Start_PCAP"] = "started";
    ASSERT_TRUE(s.eth->startPcap(nullptr));
    ASSERT_TRUE(s.eth->setParameter("PCAP_Filename", "/home/u/cap.pcap"));
    EXPECT_TRUE(s.eth->stop(nullptr));
    EXPECT_EQ(requestsOf(s.link),
              (std::vector<std::string>{"query Start_PCAP", "get PCAP_TempFilename", "query Stop_PCAP",
                                        "download /run/velotra-quillmar/temp1.tmp to /home/u/cap.pcap",
                                        "get Trace_TempFilename"}));
    EXPECT_FALSE(s.eth->isCapturing());

    // Without a local file name the agent's file is not fetched anywhere.
    s.link.calls.clear();
    ASSERT_TRUE(s.eth->setParameter("PCAP_Filename", ""));
    s.eth->stop(nullptr);
    for (const std::string& r : requestsOf(s.link)) EXPECT_EQ(r.find("download"), std::string::npos) << r;
}

TEST(wiresharkElement, phaseFiveOpensThePipeAndStopFetchesTheCapture) {
    fakeLink link;
    auto* phy = new lowLevelIfElement(&link, "eth0");
    link.root.addChildAndRegister(phy);
    auto* shark = static_cast<wiresharkElement*>(link.createElement("wireshark", "w1"));
    ASSERT_NE(shark, nullptr);
    phy->addChildAndRegister(shark);
    EXPECT_EQ(shark->getDisplayName(), "Wireshark");
    EXPECT_EQ(shark->buildNewCommand(), R"(new/"w1" "eth0" "wireshark")");
    shark->pushSettings(5, nullptr);
    EXPECT_EQ(requestsOf(link), (std::vector<std::string>{"set Pipe=\\\\.\\pipe\\wireshark", "query Init_Pipe",
                                                          "set PCAP_Filename="}));
    std::string value;
    ASSERT_TRUE(shark->getParameter("Pipe", value));
    EXPECT_EQ(value, "\\\\.\\pipe\\wireshark");
    EXPECT_FALSE(shark->getParameter("PCAP_Broadcast", value));
    EXPECT_FALSE(enabled(*shark, "Start_PCAP"));
    ASSERT_TRUE(shark->setParameter("PCAP_Filename", "live.pcap"));
    ASSERT_TRUE(shark->setParameter("Start_PCAP", "1"));
    EXPECT_TRUE(enabled(*shark, "Start_PCAP"));

    link.calls.clear();
    link.replies["query w1 Start_PCAP"] = "started";
    shark->pushSettings(5, nullptr);
    EXPECT_EQ(requestsOf(link).back(), "query Start_PCAP");
    EXPECT_TRUE(offered(*shark, "Stop_PCAP"));

    link.calls.clear();
    link.replies["get w1 PCAP_TempFilename"] = "/t/temp2.tmp";
    link.downloadOk = false;   // a failed fetch is not retried; the local file stays as it was
    EXPECT_FALSE(shark->stopPcap(nullptr));
    EXPECT_EQ(requestsOf(link), (std::vector<std::string>{"get PCAP_TempFilename", "query Stop_PCAP",
                                                          "download /t/temp2.tmp to live.pcap"}));
    EXPECT_FALSE(shark->isCapturing());
}

TEST(ethernetElement, macTextHelpers) {
    EXPECT_EQ(ethernetElement::stripMacSeparators("00:11-22:33"), "00112233");
    EXPECT_EQ(ethernetElement::insertMacColons("0011223344"), "00:11:22:33:44");
    EXPECT_EQ(ethernetElement::insertMacColons("00112"), "00:11:2");
    EXPECT_EQ(ethernetElement::insertMacColons(""), "");
}

} // namespace
} // namespace vq::test
