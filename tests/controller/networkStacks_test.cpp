// Configuration files of interface, Wireshark, Ethernet and ip elements read by a link and
// applied to a real agent (one of them as a project runs without a display: its ".prj" names the
// ".cfg" and the agent's address, a coordinator makes the link, restarts it, loads and applies) in a network namespace of the test's own, with the Linux kernel at
// the other end of a veth pair: the layers equal those of the matching "new" lines, pushed
// settings arrive, the kernel's pings are answered and seen live on the Wireshark FIFO, captures
// are fetched into the elements' files at stop (an older file stays when a fetch fails), Ping
// reports its round-trip time, and the DHCP actions act on a lease of dnsmasq. Needs root.
#include "controllerTestUtil.h"

#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "controller/coordinator.h"
#include "controller/vyxProject.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "elements/network/ethernetElement.h"
#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/network/wiresharkElement.h"
#include "elements/media/detectorElement.h"
#include "elements/media/generatorElement.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

namespace vq::test {
namespace {

const char* const peerEnd = "vqp";
const char* const agentEnd = "vqa";
const char* const peerAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// A link whose driver answers "Ping <address>" as the editor's ping dialog does: it sends the
// ping query to the element that asked.
class pingingClient : public recordingClient {
public:
    using recordingClient::recordingClient;
    void showCommand(const std::string& command) override {
        shown.push_back(command);
        if (pinger) pinger->query(command, false, nullptr);
    }
    networkElement* pinger = nullptr;
    std::vector<std::string> shown;
};

// Makes the links of a project run as pinging clients.
class pingingCoordinator : public coordinator {
public:
    client* createClient() override { return new pingingClient(this); }
};

// One block of a configuration file as the editor writes it.
std::string block(int id, int parentId, const std::string& type, const std::string& name,
                  const std::string& parameters) {
    return "-!-!-!-!-\n" + std::to_string(id) + ",100,100,0,255,0," + type + " layer," + type + ",80,25," +
           std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters +
           "-!-!-!-!-\n";
}

// The layers of "list prot" without what differs from one build to the next: instance numbers
// and addresses in memory. One line per layer: its type, its description and the tag below it.
std::vector<std::string> layersOf(const std::string& listing) {
    static const std::regex line(R"(^\d+ (.*) \d+\((.*)\) \d+ \(.*\)$)");
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) out.push_back(m[1].str() + " on " + m[2].str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class networkStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        const std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "network stack tests skipped: " << why;
        if (!haveTool("ethtool") || !haveTool("ping")) GTEST_SKIP() << "ethtool or ping missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(peerEnd, agentEnd, 1500)) GTEST_SKIP() << "cannot create a veth pair";
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (ns.run(std::string("ethtool -K ") + peerEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + peerAddress + "/24 dev " + peerEnd);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        entered = true;

        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        link = std::make_unique<pingingClient>();
        link->setAddress("127.0.0.1:" + std::to_string(agent->port()));
        link->launch();
        link->connect();
        ASSERT_TRUE(link->waitState(clientConnected));
        ASSERT_TRUE(link->refreshInterfaces());
        // The agent end has no address: it is listed with its own MAC address all the same.
        auto* itf = dynamic_cast<lowLevelIfElement*>(link->findElement(agentEnd));
        ASSERT_NE(itf, nullptr);
        EXPECT_EQ(itf->getMacAddress().size(), 17u);
    }
    void TearDown() override {
        link.reset();
        owner.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        if (entered) ns.leave();
        tempHome::TearDown();
    }

    // Reads the file into the link's tree, checks every element of the interface's stack as the
    // editor does before an apply, and applies it.
    void apply(const std::string& configuration) {
        const std::string path = root + "/stack.cfg";
        ASSERT_TRUE(writeFile(path, configuration));
        std::string error;
        ASSERT_TRUE(link->loadConfigurationFile(path, false, &error)) << error;
        networkElement* itf = link->findElement(agentEnd);
        ASSERT_NE(itf, nullptr);
        ASSERT_FALSE(itf->getChildren().empty());
        std::vector<networkElement*> stack{itf};
        itf->findDescendantsByType("wireshark", stack);
        itf->findDescendantsByType("ethernet", stack);
        itf->findDescendantsByType("ip", stack);
        for (networkElement* e : stack) ASSERT_TRUE(e->validate(error)) << e->getRawName() << ": " << error;
        ASSERT_TRUE(link->applyConfiguration(error)) << error;
    }
    // Runs a project of one configuration on the agent as "vqm -silent" does: the project file
    // names the configuration file and the agent's address; a coordinator makes the link of that
    // entry, which connects, restarts (refreshing the interfaces), loads the file and applies it.
    // The fixture's own link leaves first: the agent serves one controller at a time.
    pingingClient* runProject(const std::string& configuration) {
        link.reset();
        const std::string folder = root + "/project";
        std::filesystem::create_directories(folder);
        if (!writeFile(folder + "/stack.cfg", configuration)) return nullptr;
        {
            vyxProject written;
            written.newConfiguration("stack", "stack.cfg", "127.0.0.1:" + std::to_string(agent->port()), 1);
            if (!written.save(folder + "/stack.prj")) return nullptr;
        }
        vyxProject project;
        if (!project.load(folder + "/stack.prj")) return nullptr;
        while (project.addNextPendingConfiguration()) {
        }
        if (project.getConfigurations().size() != 1) return nullptr;
        const projectConfig& entry = project.getConfigurations().front();
        owner = std::make_unique<pingingCoordinator>();
        auto* made = static_cast<pingingClient*>(owner->addClient(entry.getAgentAddress(), entry.getName()));
        if (!made) return nullptr;
        made->setProjectFolder(folder);
        made->connect();
        if (!made->waitState(clientEstablished)) return nullptr;
        std::string error;
        if (!made->restart() || !made->loadConfigurationFile(folder + "/" + entry.getFile(), false, &error) ||
            !made->applyConfiguration(error)) {
            ADD_FAILURE() << "the project's configuration was not applied: " << error;
            return nullptr;
        }
        return made;
    }
    std::string ask(const std::string& line) {
        std::string reply;
        (owner ? static_cast<client*>(owner->findClient("stack")) : link.get())
            ->sendRequest(reply, line, false, nullptr, nullptr);
        return reply;
    }
    bool peerPings(int count) {
        return ns.run("ping -q -c " + std::to_string(count) + " -i 0.2 -W 2 " + stackAddress + " >/dev/null 2>&1") ==
               0;
    }
    template <class T>
    T* element(const std::string& name) {
        return dynamic_cast<T*>(link->findElement(name));
    }
    // The peer's echo requests to the stack in a capture file.
    static long echoRequests(const std::string& path) {
        auto frames = readPcapFrames(path);
        return std::count_if(frames.begin(), frames.end(), [](const frame& f) { return isIcmpEcho(f, 8); });
    }

    netnsFixture ns;
    bool entered = false;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<pingingClient> link;
    std::unique_ptr<coordinator> owner;
};

const std::string hostStack = block(0, -1, "phy", agentEnd, "Exact_Match=1\nQueue_In_Size=300\n") +
                              block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                              block(2, 1, "ip", "ip1",
                                    "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                                    "Avoid_L3_Overlapping=0\nPing_Address=192.0.2.1\n");

TEST_F(networkStacks, aProjectBuildsWhatItsNewLinesBuild) {
    pingingClient* run = runProject(hostStack);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(ask(std::string("get \"") + agentEnd + "\" \"Queue_In_Size\""), "300");
    EXPECT_EQ(ask("get \"ip1\" \"Avoid_L3_Overlapping\""), "0");
    ASSERT_TRUE(eventually([&] { return peerPings(1); })) << "the stack does not answer pings";

    // Ping from the element: the round-trip time of the stack's own echo request.
    auto* ip = dynamic_cast<ipElement*>(run->findElement("ip1"));
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->lastPingResult(), -1);
    run->pinger = ip;
    EXPECT_TRUE(ip->runAction("Ping"));
    EXPECT_EQ(run->shown, (std::vector<std::string>{"Ping 192.0.2.1"}));
    EXPECT_TRUE(eventually([&] { return ip->lastPingResult() >= 0; })) << "no pingResult";

    const std::vector<std::string> applied = layersOf(ask("list prot"));
    ASSERT_EQ(ask("remove"), "done");
    for (const std::string& line : {std::string("activate if 0 \"") + agentEnd + "\"",
                                    std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
                                    std::string("new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0")}) {
        std::string reply;
        ASSERT_TRUE(run->sendRequest(reply, line, false, nullptr, nullptr)) << line << " => " << reply;
    }
    const std::vector<std::string> typed = layersOf(ask("list prot"));
    EXPECT_EQ(applied, typed);
    for (const char* tag : {"/e1", "/ip1", "/ip1-icmp"})
        EXPECT_TRUE(std::any_of(applied.begin(), applied.end(),
                                [&](const std::string& l) { return l.find(tag) != std::string::npos; }))
            << tag;
}

// An ethernet element left at its defaults takes the adapter's own address, which the agent
// lists in upper case: the stack applied with it answers the peer's ping.
TEST_F(networkStacks, aStackDrawnWithDefaultsAnswersPings) {
    const std::string defaults = block(0, -1, "phy", agentEnd, "Exact_Match=1\n") + block(1, 0, "ethernet", "e1", "") +
                                 block(2, 1, "ip", "ip1",
                                       "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n");
    pingingClient* run = runProject(defaults);
    ASSERT_NE(run, nullptr);
    auto* itf = dynamic_cast<lowLevelIfElement*>(run->findElement(agentEnd));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(ask("get \"e1\" \"Address\""), toLowerCopy(itf->getMacAddress()));
    EXPECT_TRUE(eventually([&] { return peerPings(1); })) << "the stack does not answer pings";
}

// The block of an element as the editor writes it from the element's saved parameters.
std::string savedBlock(networkElement& e, int id, int parentId) {
    std::string parameters;
    EXPECT_TRUE(e.saveParameters(parameters));
    return "-!-!-!-!-\n" + std::to_string(id) + ",100,100,0,255,0," + e.getTypeKey() + " layer," + e.getTypeKey() +
           ",80,25," + std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + e.getTypeKey() + "\n" +
           parameters + "-!-!-!-!-\n";
}

TEST_F(networkStacks, aStackSavedForReassignmentLandsOnAListedInterfaceWithAFreshAddress) {
    const std::string path = root + "/stack.cfg";
    ASSERT_TRUE(writeFile(path, block(0, -1, "phy", agentEnd, "") +
                                    block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                                    block(2, 1, "ip", "ip1",
                                          "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n")));
    std::string error;
    ASSERT_TRUE(link->loadConfigurationFile(path, false, &error)) << error;
    networkElement* phy = link->findElement(agentEnd);
    networkElement* eth = link->findElement("e1");
    networkElement* ip = link->findElement("ip1");
    ASSERT_TRUE(phy && eth && ip);
    ASSERT_TRUE(phy->setParameter("Reassign_On_Load", "1"));
    const std::string saved = savedBlock(*phy, 0, -1) + savedBlock(*eth, 1, 0) + savedBlock(*ip, 2, 1);
    EXPECT_NE(saved.find("Type:phy\nName=\n"), std::string::npos) << saved;
    const size_t ethernetBlock = saved.find("Type:ethernet\n");
    EXPECT_LT(saved.find("\nAddress=\n", ethernetBlock), saved.find("Type:ip\n")) << saved;
    EXPECT_EQ(saved.find("02:00:00:00:00:10"), std::string::npos) << saved;
    ASSERT_TRUE(writeFile(path, saved));

    // Another link of the agent reads the file: the stack stands on an interface the agent
    // lists, under an address derived from that interface's own.
    link.reset();
    link = std::make_unique<pingingClient>();
    link->setAddress("127.0.0.1:" + std::to_string(agent->port()));
    link->launch();
    link->connect();
    ASSERT_TRUE(link->waitState(clientConnected));
    ASSERT_TRUE(link->refreshInterfaces());
    ASSERT_TRUE(link->loadConfigurationFile(path, false, &error)) << error;
    auto* loaded = element<ethernetElement>("e1");
    ASSERT_NE(loaded, nullptr);
    auto* itf = dynamic_cast<lowLevelIfElement*>(loaded->getParent());
    ASSERT_NE(itf, nullptr);
    EXPECT_TRUE(itf->getRawName() == agentEnd || itf->getRawName() == peerEnd) << itf->getRawName();
    std::string fresh;
    ASSERT_TRUE(loaded->getParameter("Address", fresh));
    ASSERT_EQ(fresh.size(), 17u) << fresh;
    // Derived from the listed address and written as the agent keys it.
    const std::string listed = toLowerCopy(itf->getMacAddress());
    EXPECT_EQ(fresh.compare(0, 15, listed, 0, 15), 0) << fresh << " from " << itf->getMacAddress();
    EXPECT_NE(fresh, listed);
    ASSERT_TRUE(link->applyConfiguration(error)) << error;
    EXPECT_EQ(ask("get \"e1\" \"Address\""), fresh);
}

TEST_F(networkStacks, theEthernetCaptureArrivesInTheElementsFileAtStop) {
    if (!haveTool("capinfos") || !haveTool("tshark")) GTEST_SKIP() << "capinfos or tshark missing";
    const std::string file = root + "/cap.pcap";
    ASSERT_NO_FATAL_FAILURE(apply(block(0, -1, "phy", agentEnd, "") +
                                  block(1, 0, "ethernet", "e1",
                                        "Address=02:00:00:00:00:10\nUse_Physical_L2=0\nPCAP_Filename=" + file +
                                            "\nStart_PCAP=1\n") +
                                  block(2, 1, "ip", "ip1",
                                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n")));
    auto* eth = element<ethernetElement>("e1");
    ASSERT_NE(eth, nullptr);
    EXPECT_TRUE(eth->isCapturing());
    ASSERT_TRUE(eventually([&] { return peerPings(1); }));
    ASSERT_TRUE(peerPings(3));
    ASSERT_TRUE(link->findElement(agentEnd)->stopTree(nullptr));
    EXPECT_FALSE(eth->isCapturing());
    EXPECT_EQ(shell("capinfos '" + file + "' >/dev/null 2>&1"), 0);
    const std::string listing =
        commandOutput("tshark -n -r '" + file + "' -Y 'icmp.type == 8' -T fields -e ip.src -e ip.dst 2>/dev/null");
    EXPECT_NE(listing.find(std::string(peerAddress) + "\t" + stackAddress), std::string::npos) << listing;
    EXPECT_GE(echoRequests(file), 4);

    // A capture whose file the agent no longer has: the fetch fails and the older file stays.
    const std::string older = readFile(file);
    ASSERT_TRUE(eth->runAction("Start_PCAP"));
    ASSERT_TRUE(peerPings(1));
    const std::string agentFile = eth->getRuntimeParameter("PCAP_TempFilename", nullptr);
    ASSERT_FALSE(agentFile.empty());
    ASSERT_EQ(::unlink(agentFile.c_str()), 0);
    eth->stop(nullptr);
    EXPECT_FALSE(eth->isCapturing());
    EXPECT_EQ(readFile(file), older);
}

TEST_F(networkStacks, theWiresharkElementServesThePipeAndFetchesItsCapture) {
    if (!haveTool("tshark")) GTEST_SKIP() << "tshark missing";
    const std::string file = root + "/live.pcap";
    ASSERT_NO_FATAL_FAILURE(apply(
        block(0, -1, "phy", agentEnd, "") +
        block(1, 0, "wireshark", "w1", "PCAP_Filename=" + file + "\nStart_PCAP=1\n") +
        block(2, 1, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
        block(3, 2, "ip", "ip1", "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n")));
    // Phase 5 opened the pipe under the name saved configurations carry.
    EXPECT_GE(link->logs.count("(initialized)"), 1) << link->logs.joined();
    auto* shark = element<wiresharkElement>("w1");
    ASSERT_NE(shark, nullptr);
    EXPECT_TRUE(shark->isCapturing());

    const std::string fifo = privateTempFolder() + "/wireshark";
    const std::string out = root + "/tshark.txt";
    child tshark("tshark -l -n -i '" + fifo + "' -T fields -e ip.src -e icmp.type >'" + out + "' 2>'" + out +
                 ".err'");
    ASSERT_TRUE(tshark.started());
    // tshark's own start (its dissectors) takes long on a busy machine: it either says it
    // captures or ends; the bound only ends a hung start.
    ASSERT_TRUE(eventually([&] { return readFile(out + ".err").find("Capturing on") != std::string::npos; },
                           180000))
        << readFile(out + ".err");
    const std::string echo = std::string(peerAddress) + "\t8";
    EXPECT_TRUE(eventually([&] {
        peerPings(1);
        return readFile(out).find(echo) != std::string::npos;
    })) << readFile(out) << readFile(out + ".err");
    tshark.stop();

    ASSERT_TRUE(link->findElement(agentEnd)->stopTree(nullptr));
    EXPECT_FALSE(shark->isCapturing());
    EXPECT_GE(echoRequests(file), 1);
}

TEST_F(networkStacks, theDhcpActionsActOnTheLease) {
    if (!haveTool("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
    const std::string log = root + "/dnsmasq.log";
    child dnsmasq(std::string("dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root --group=root "
                              "--interface=") +
                  peerEnd + " --bind-interfaces --no-ping --dhcp-range=192.0.2.50,192.0.2.60,255.255.255.0,2m "
                  "--dhcp-leasefile=" + root + "/leases --pid-file= --log-dhcp --log-facility='" + log + "'");
    ASSERT_TRUE(dnsmasq.started());
    ASSERT_TRUE(eventually([&] { return readFile(log).find("DHCP, IP range") != std::string::npos; }))
        << readFile(log);
    ASSERT_NO_FATAL_FAILURE(
        apply(block(0, -1, "phy", agentEnd, "") +
              block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
              block(2, 1, "ip", "ip1", "DHCP=1\n")));
    auto* ip = element<ipElement>("ip1");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->buildNewCommand(), "new/\"ip1\" \"e1\" ip dhcp");
    auto offered = [&](const char* action) {
        return ip->isActionAvailable(networkElement::queryParam{action, nullptr});
    };
    auto leased = [&] { return ip->getRuntimeAddress(nullptr).rfind("192.0.2.", 0) == 0; };
    ASSERT_TRUE(eventually(leased, 30000)) << ip->getRuntimeAddress(nullptr) << "\n" << readFile(log);
    EXPECT_FALSE(offered("Get_IP"));
    EXPECT_TRUE(offered("Renew_IP"));
    EXPECT_TRUE(offered("Release_IP"));

    auto logged = [&](const std::string& what) {
        const std::string text = readFile(log);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const size_t acks = logged("DHCPACK");
    EXPECT_TRUE(ip->runAction("Renew_IP"));
    EXPECT_TRUE(eventually([&] { return logged("DHCPACK") > acks; }, 15000)) << readFile(log);

    EXPECT_TRUE(ip->runAction("Release_IP"));
    EXPECT_TRUE(eventually([&] { return logged("DHCPRELEASE") >= 1; })) << readFile(log);
    EXPECT_EQ(ip->getRuntimeAddress(nullptr), "0.0.0.0");
    EXPECT_TRUE(offered("Get_IP"));
    EXPECT_FALSE(offered("Release_IP"));

    EXPECT_TRUE(ip->runAction("Get_IP"));
    EXPECT_TRUE(eventually(leased, 30000)) << readFile(log);
    dnsmasq.stop();
}

// The generator element's Play sends its sequence's tone to socat at the peer; the detector
// element's Apply_Sequences installs the sequence that DTMF 1 2 3 made by sox raises.
TEST_F(networkStacks, theGeneratorsToneReachesThePeerAndTheDetectorsSequenceIsHeard) {
    if (!haveTool("socat") || !haveTool("sox") || !haveTool("python3")) GTEST_SKIP() << "socat, sox or python3 missing";
    ASSERT_NO_FATAL_FAILURE(apply(
        block(0, -1, "phy", agentEnd, "Exact_Match=1\n") +
        block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
        block(2, 1, "ip", "ip1",
              "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\nDest_Address=192.0.2.1\n"
              "Avoid_L3_Overlapping=0\n") +
        block(3, 2, "udp", "u4", "Port=7004\nDest_Port=9004\n") +
        block(4, 3, "generator", "g1", "Playing_Sequence=single,1000,1000,0\n") +
        block(5, 2, "udp", "u5", "Port=7005\nDest_Port=9005\n") +
        block(6, 5, "detector", "d1", "DTMF_Detection_Sequence=1,2,3,open\n")));
    auto* generator = element<generatorElement>("g1");
    auto* detector = element<detectorElement>("d1");
    ASSERT_NE(generator, nullptr);
    ASSERT_NE(detector, nullptr);

    // One second of 1000 Hz, 20 ms to a datagram.
    const std::string received = root + "/tone.raw";
    child peer("timeout 30 socat -u UDP-RECV:9004,bind=192.0.2.1 OPEN:" + received + ",creat,trunc");
    ASSERT_TRUE(eventually([&] { return ns.run("ss -Hlun 'sport = :9004' | grep -q .") == 0; }));
    ASSERT_TRUE(generator->play(nullptr));
    ASSERT_TRUE(eventually([&] { return readFile(received).size() >= 8000u * 2; })) << link->logs.joined();
    const std::string pcm = readFile(received).substr(0, 16000);
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), pcm.size());
    size_t crossings = 0, loud = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        loud += samples[i] > 4000 || samples[i] < -4000;
    }
    EXPECT_GT(loud, samples.size() / 2);
    EXPECT_NEAR(crossings / 2.0, 1000.0, 20.0) << "not a second of 1000 Hz";
    EXPECT_EQ(readFile(received).size() % 320, 0u);

    ASSERT_TRUE(detector->applySequences());
    std::string digits;
    for (const auto& [low, high] : std::vector<std::pair<int, int>>{{697, 1209}, {697, 1336}, {697, 1477}}) {
        const std::string one = root + "/digit.raw";
        ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + one + " synth 0.12 sine " +
                               std::to_string(low) + " sine " + std::to_string(high) + " channels 1 pad 0 0.1")
                                  .c_str()),
                  0);
        digits += readFile(one);
    }
    ASSERT_TRUE(writeFile(root + "/dtmf.raw", std::string(1600, '\0') + digits + std::string(1600, '\0')));
    ASSERT_TRUE(writeFile(root + "/sender.py",
                          "import socket, sys, time\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('192.0.2.1', 9005))\n"
                          "d = open(sys.argv[1], 'rb').read()\n"
                          "for i in range(0, len(d), 320):\n"
                          "    s.sendto(d[i:i + 320], ('192.0.2.10', 7005))\n"
                          "    time.sleep(0.02)\n"));
    ASSERT_EQ(ns.run("python3 " + root + "/sender.py " + root + "/dtmf.raw"), 0);
    EXPECT_TRUE(eventually([&] { return link->logs.joined().find("seq open") != std::string::npos; }))
        << link->logs.joined();
}

} // namespace
} // namespace vq::test
