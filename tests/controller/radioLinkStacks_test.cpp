// Configurations of radio link elements read by a link and applied to a real agent: 802.15.4
// with 6LoWPAN and IPv6, and BLE with 6LoBTLE, carried over Ethernet on a veth pair whose other
// end lies in a network namespace of the test's own; and 4G and LoRa stacks on the agent's
// virtual media (and an NB-IoT one), where the ip element's Ping crosses the 4G medium. The layers equal those of
// the matching "new" lines, pushed settings arrive, frames sent from the namespace reach the
// radio layers, and the captures started at apply arrive in the elements' files at stop with
// the link types of their radios. The veth cases need root.
#include "controllerTestUtil.h"

#include "agent/tempHome.h"
#include "core/util/textConversion.h"
#include "elements/network/bleElement.h"
#include "elements/network/ieee802154Element.h"
#include "elements/network/ipElement.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace vq::test {
namespace {

const char* const peerEnd = "vqp";
const char* const agentEnd = "vqa";

// A link whose driver answers "Ping <address>" as the editor's ping dialog does.
class pingingClient : public recordingClient {
public:
    using recordingClient::recordingClient;
    void showCommand(const std::string& command) override {
        if (pinger) pinger->query(command, false, nullptr);
    }
    networkElement* pinger = nullptr;
};

// One block of a configuration file as the editor writes it.
std::string block(int id, int parentId, const std::string& type, const std::string& name,
                  const std::string& parameters) {
    return "-!-!-!-!-\n" + std::to_string(id) + ",100,100,0,255,0," + type + " layer," + type + ",80,25," +
           std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters +
           "-!-!-!-!-\n";
}

// The layers of "list prot" without instance numbers and addresses in memory: one line per
// layer with its type, its description and the tag below it, sorted. Several layers of one
// type on one medium are marked "*" for the later ones: the mark is dropped, as the apply makes
// siblings in an order of its own.
std::vector<std::string> layersOf(const std::string& listing) {
    static const std::regex line(R"(^\d+ (.*) \d+\((.*)\) \d+ \(.*\)$)");
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        std::string layer = m[1].str() + " on " + m[2].str();
        layer.erase(std::remove(layer.begin(), layer.end(), '*'), layer.end());
        out.push_back(layer);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The link type of a classic capture file (its header's last field); -1 when it is none.
long linkTypeOf(const std::string& path) {
    const std::string bytes = readFile(path);
    if (bytes.size() < 24) return -1;
    return long(uint8_t(bytes[20])) | long(uint8_t(bytes[21])) << 8 | long(uint8_t(bytes[22])) << 16 |
           long(uint8_t(bytes[23])) << 24;
}

class radioLinkStacks : public tempHome {
protected:
    void TearDown() override {
        link.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        if (entered) ns.leave();
        tempHome::TearDown();
    }
    void connect(bool virtualMedia) {
        agent = std::make_unique<runningAgent>([&](server& s) { s.setEnumerationFlag(virtualMedia); });
        ASSERT_EQ(agent->state, 1);
        link = std::make_unique<pingingClient>();
        link->setVirtualHardware(virtualMedia);
        link->setAddress("127.0.0.1:" + std::to_string(agent->port()));
        link->launch();
        link->connect();
        ASSERT_TRUE(link->waitState(clientConnected));
        ASSERT_TRUE(link->refreshInterfaces());
    }
    // Reads the file into the link's tree, checks every element as the editor does before an
    // apply, and applies it.
    void apply(const std::string& configuration) {
        const std::string path = root + "/stack.cfg";
        ASSERT_TRUE(writeFile(path, configuration));
        std::string error;
        ASSERT_TRUE(link->loadConfigurationFile(path, false, &error)) << error;
        localLockGuard hold(link->getElementLock());
        for (auto& [name, e] : link->getElementMap())
            ASSERT_TRUE(e->validate(error)) << name << ": " << error;
        ASSERT_TRUE(link->applyConfiguration(error)) << error;
    }
    std::string ask(const std::string& line) {
        std::string reply;
        link->sendRequest(reply, line, false, nullptr, nullptr);
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }
    // After an apply: the layers it built equal those that the typed lines build.
    void expectSameLayersAs(const std::vector<std::string>& lines) {
        const std::vector<std::string> applied = layersOf(ask("list prot"));
        ASSERT_EQ(ask("remove"), "done");
        for (const std::string& line : lines) {
            std::string reply;
            ASSERT_TRUE(link->sendRequest(reply, line, false, nullptr, nullptr)) << line << " => " << reply;
        }
        // An address the layers take for themselves (an IPv6 link-local one) appears a moment
        // after "new" has answered.
        std::vector<std::string> typed;
        eventually([&] { return (typed = layersOf(ask("list prot"))) == applied; });
        EXPECT_EQ(applied, typed);
        EXPECT_FALSE(applied.empty());
    }
    template <class T>
    T* element(const std::string& name) {
        return dynamic_cast<T*>(link->findElement(name));
    }
    long upstream(const std::string& name) {
        return toInt(link->findElement(name)->getStatistic("Upstream_Packet_Count", nullptr).c_str());
    }

    netnsFixture ns;
    bool entered = false;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<pingingClient> link;
};

// Broadcast frames behind the EtherType from the peer's end of the veth pair.
bool sendBroadcast(uint16_t etherType, const std::vector<uint8_t>& payload) {
    int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex(peerEnd));
    to.sll_halen = 6;
    std::vector<uint8_t> frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00, 0x77,
                                  uint8_t(etherType >> 8), uint8_t(etherType)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    while (frame.size() < 60) frame.push_back(0);
    const bool sent = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      ssize_t(frame.size());
    ::close(fd);
    return sent;
}

TEST_F(radioLinkStacks, sixLowpanAndSixLobtleOverEthernet) {
    const std::string why = ns.create();
    if (!why.empty()) GTEST_SKIP() << "veth tests skipped: " << why;
    ns.run("ip link set lo up");
    if (!ns.addVethPair(peerEnd, agentEnd, 1500)) GTEST_SKIP() << "cannot create a veth pair";
    if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
    entered = true;
    ASSERT_NO_FATAL_FAILURE(connect(false));
    networkElement::resetInstanceCounters();
    const std::string wpanFile = root + "/wpan.pcap", bleFile = root + "/ble.pcap";
    ASSERT_NO_FATAL_FAILURE(apply(
        block(0, -1, "phy", agentEnd, "Exact_Match=1\n") +
        block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
        block(2, 1, "802154", "w1",
              "Address=01:02:03:04:05:06\nShort_Address=0x2105\nPAN_ID=0x23\nLogical_Channel=26\n"
              "PCAP_Filename=" + wpanFile + "\nStart_PCAP=1\n") +
        block(3, 2, "6lowpan", "l1", "Address=2105\nPanId=0023\n") +
        block(4, 3, "ip", "ip6", "DHCP=0\nIPv6=1\nLink-Local=1\n") +
        block(5, 1, "ble", "b1",
              "BD_Address=11:22:33:44:55:66\nDest_BD_Address=22:33:44:55:66:77\nPCAP_Filename=" + bleFile +
                  "\nStart_PCAP=1\n") +
        block(6, 5, "6lobtle", "k1", "")));

    EXPECT_EQ(ask("get \"l1\" \"Address\""), "8453");
    EXPECT_EQ(ask("get \"l1\" \"PanId\""), "35");
    EXPECT_EQ(ask("get \"b1\" \"Dest_BD_Address\""), "22:33:44:55:66:77");
    auto* w1 = element<ieee802154Element>("w1");
    auto* b1 = element<bleElement>("b1");
    ASSERT_TRUE(w1 && b1);
    EXPECT_TRUE(w1->isCapturing());
    EXPECT_TRUE(b1->isCapturing());

    // An 802.15.4 broadcast data frame (PAN 0x0023, to 0xFFFF from 0x0001) and a BLE frame.
    const long wpanBefore = upstream("w1"), bleBefore = upstream("b1");
    const std::vector<uint8_t> wpan = {0x41, 0x88, 0x01, 0x23, 0x00, 0xff, 0xff, 0x01, 0x00, 0x3f, 0x00, 0x00};
    const std::vector<uint8_t> bleFrame = {0xd6, 0xbe, 0x89, 0x8e, 0x02, 0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_TRUE(eventually([&] {
        sendBroadcast(0x809A, wpan);
        return upstream("w1") > wpanBefore;
    })) << "no 802.15.4 frame arrived";
    EXPECT_TRUE(eventually([&] {
        sendBroadcast(0x8890, bleFrame);
        return upstream("b1") > bleBefore;
    })) << "no BLE frame arrived";

    ASSERT_TRUE(link->findElement(agentEnd)->stopTree(nullptr));
    EXPECT_FALSE(w1->isCapturing());
    EXPECT_FALSE(b1->isCapturing());
    EXPECT_EQ(linkTypeOf(wpanFile), 195);
    EXPECT_EQ(linkTypeOf(bleFile), 251);
    if (haveTool("tshark")) {
        for (const std::string& file : {wpanFile, bleFile})
            EXPECT_EQ(shell("tshark -r '" + file + "' >/dev/null 2>&1"), 0) << file;
    }

    ASSERT_NO_FATAL_FAILURE(expectSameLayersAs({
        std::string("activate if 0 \"") + agentEnd + "\"",
        std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
        "new/\"w1\" \"e1\" 802154 01:02:03:04:05:06 8453 35 26",
        "new/\"l1\" \"w1\" \"6lowpan\"",
        "new/\"ip6\" \"l1\" ipv6 Link-Local",
        "new/\"b1\" \"e1\" ble 11:22:33:44:55:66",
        "new/\"k1\" \"b1\" \"6lobtle\"",
    }));
}

TEST_F(radioLinkStacks, fourGAndLoraStacksOnTheVirtualMedia) {
    ASSERT_NO_FATAL_FAILURE(connect(true));
    ASSERT_NE(link->findElement("Virtual-4G"), nullptr) << "the virtual media are not listed";
    ASSERT_NE(link->findElement("Virtual-LoRa"), nullptr);
    const std::string cellFile = root + "/cell.pcap", loraFile = root + "/lora.pcap", nbFile = root + "/nb.pcap";
    auto host = [](int id, int parent, const std::string& name, int node) {
        return block(id, parent, "ip", name,
                     "DHCP=0\nAddress=10.62.0." + std::to_string(node) +
                         "\nMask=255.255.255.0\nDefault_Gateway=10.62.0.254\nPing_Address=10.62.0." +
                         std::to_string(3 - node) + "\n");
    };
    ASSERT_NO_FATAL_FAILURE(apply(
        block(0, -1, "phy", "Virtual-4G", "") +
        block(1, 0, "4g", "g1", "PCAP_Filename=" + cellFile + "\nStart_PCAP=1\n") + host(2, 1, "h1", 1) +
        block(3, 0, "4g", "g2", "") + host(4, 3, "h2", 2) + block(5, -1, "phy", "Virtual-LoRa", "") +
        block(6, 5, "lora", "l1", "Address=10\nDest_Address=11\nPCAP_Filename=" + loraFile + "\nStart_PCAP=1\n") +
        block(7, 5, "lora", "l2", "Address=11\nDest_Address=10\n") + block(8, -1, "phy", "Virtual-NB-IoT", "") +
        block(9, 8, "nbiot", "n1", "PCAP_Filename=" + nbFile + "\nStart_PCAP=1\n")));
    EXPECT_EQ(ask("get \"l1\" \"Dest_Address\""), "11");
    EXPECT_EQ(ask("get \"l2\" \"Dest_Address\""), "10");

    auto* h1 = element<ipElement>("h1");
    ASSERT_NE(h1, nullptr);
    link->pinger = h1;
    EXPECT_TRUE(h1->runAction("Ping"));
    EXPECT_TRUE(eventually([&] { return h1->lastPingResult() >= 0; })) << "no pingResult";
    EXPECT_EQ(ask("query \"l1\" \"Send,68656c6c6f\""), "ok");
    EXPECT_TRUE(eventually([&] { return upstream("l2") > 0; })) << "the LoRa frame did not arrive";

    for (const char* medium : {"Virtual-4G", "Virtual-LoRa", "Virtual-NB-IoT"})
        ASSERT_TRUE(link->findElement(medium)->stopTree(nullptr));
    EXPECT_EQ(linkTypeOf(cellFile), 147);
    EXPECT_EQ(linkTypeOf(nbFile), 147);
    EXPECT_EQ(linkTypeOf(loraFile), 270);
    if (haveTool("tshark")) {
        for (const std::string& file : {cellFile, loraFile, nbFile})
            EXPECT_EQ(shell("tshark -r '" + file + "' >/dev/null 2>&1"), 0) << file;
    }

    ASSERT_NO_FATAL_FAILURE(expectSameLayersAs({
        "activate if 0 \"Virtual-4G\"",
        "new/\"g1\" \"Virtual-4G\" 4g",
        "new/\"h1\" \"g1\" ip 10.62.0.1 10.62.0.254 255.255.255.0",
        "new/\"g2\" \"Virtual-4G\" 4g",
        "new/\"h2\" \"g2\" ip 10.62.0.2 10.62.0.254 255.255.255.0",
        "activate if 0 \"Virtual-LoRa\"",
        "new/\"l1\" \"Virtual-LoRa\" lora 10 6 12 1 4 7 1",
        "new/\"l2\" \"Virtual-LoRa\" lora 11 6 12 1 4 7 1",
        "activate if 0 \"Virtual-NB-IoT\"",
        "new/\"n1\" \"Virtual-NB-IoT\" nbiot \"1\"",
    }));
}

} // namespace
} // namespace vq::test
