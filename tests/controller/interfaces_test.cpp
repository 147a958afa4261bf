// The interface elements that the link builds from its agent's interface list: the parsing and
// skip rules of the list, a real agent's list in a network namespace of the test's own, and the
// restart that rebuilds them.
#include "controllerTestUtil.h"

#include "elements/network/ipElement.h"
#include "elements/network/lowLevelIfElement.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include "core/util/textConversion.h"

namespace vq::test {
namespace {

std::vector<std::string> childNames(client& link) {
    std::vector<std::string> names;
    for (networkElement* e : link.getRootElement()->getChildren()) names.push_back(e->getRawName());
    return names;
}

TEST(interfaceList, linesAndSkipRules) {
    struct row {
        const char* line;
        bool parsed;
        bool listed;
    };
    const row table[] = {
        {"0 eth0 [phy/eth0 (10.0.0.1/AA:BB:CC:DD:EE:01/0)]", true, true},
        {"1 lo [phy/lo (127.0.0.1/00:11:22:33:44:55/0)]", true, false},
        {"2 any [phy/any (/00:11:22:33:44:55/0)]", true, false},
        {"3 eth0.100 [phy/eth0.100 (10.1.0.1/00:11:22:33:44:56/0)]", true, false},
        {"4 eth1 [phy/eth1 (10.0.0.2/00:00:00:00:00:00/0)]", true, false},
        {"5 eth2 [phy/eth2 (0.0.0.0/00:11:22:33:44:57/0)]", true, false},
        {"6 eth3 [phy/eth3 (/00:11:22:33:44:58/1)]", true, true},
        {"7 eth4 [phy (1/2/3)]", false, false},
        {"garbage", false, false},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.line);
        interfaceRecord record;
        EXPECT_EQ(parseInterfaceLine(r.line, record), r.parsed);
        if (r.parsed) {
            EXPECT_EQ(isListedInterface(record, true), r.listed);
        }
    }
    interfaceRecord unaddressed;
    ASSERT_TRUE(parseInterfaceLine("5 eth2 [phy/eth2 (0.0.0.0/00:11:22:33:44:57/0)]", unaddressed));
    EXPECT_TRUE(isListedInterface(unaddressed, false));
}

// The refresh from a fake agent's list: flags and fields of the elements it makes.
TEST(interfaceList, refreshBuildsTheRootsChildren) {
    fakeAgent agent(answerScript(R"(    "list if 0") ok $'0 eth0 [phy/eth0 (10.0.0.1/AA:BB:CC:DD:EE:01/0)]\n1 lo [phy/lo (127.0.0.1/AA:BB:CC:DD:EE:02/0)]\n2 Virtual_If_10_9_9_9 [phy/Virtual_If_10_9_9_9 (10.9.9.9/AA:BB:CC:DD:EE:03/0)]\n3 vqlb [phy/vqlb (192.168.21.5/AA:BB:CC:DD:EE:04/0)]\n4 vqtwo [phy/vqtwo (192.168.21.5,10.0.0.9/AA:BB:CC:DD:EE:05/1)]\n5 vqoff [phy/vqoff (0.0.0.0/AA:BB:CC:DD:EE:06/0)]' ;;
)"));
    recordingClient link;
    link.setAddress(agent.address());
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    ASSERT_TRUE(link.refreshInterfaces());
    EXPECT_EQ(childNames(link), (std::vector<std::string>{"eth0", "Virtual_If_10_9_9_9", "vqlb", "vqtwo"}));
    auto at = [&](size_t i) { return static_cast<lowLevelIfElement*>(link.getRootElement()->getChildren()[i]); };
    EXPECT_FALSE(at(0)->isOsTransport());
    EXPECT_TRUE(at(1)->isOsTransport());
    EXPECT_TRUE(at(2)->isLoopbackAdapter());
    EXPECT_FALSE(at(3)->isLoopbackAdapter());
    EXPECT_TRUE(at(3)->wirelessFlag());
    EXPECT_EQ(at(3)->getAddressList(), (std::vector<std::string>{"192.168.21.5", "10.0.0.9"}));
    EXPECT_EQ(at(3)->getAddressText(), "192.168.21.5,10.0.0.9");
    EXPECT_EQ(at(0)->getMacAddress(), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(link.findElement("vqlb"), at(2));

    // A second refresh replaces the elements; the old ones leave the tree.
    networkElement* old = at(0);
    ASSERT_TRUE(link.refreshInterfaces());
    EXPECT_EQ(childNames(link).size(), 4u);
    EXPECT_NE(at(0), old);
    EXPECT_EQ(old->getParent(), nullptr);
    EXPECT_EQ(link.findElement("eth0"), at(0));
}

// A configuration read onto the loopback adapter takes that network's addresses at once, as the
// editor's initialisation after loading gives them: the ip element leaves DHCP for its static
// address, the Ethernet element takes a generated MAC address.
TEST(interfaceList, aStackReadOntoTheLoopbackAdapterTakesItsNetworksAddresses) {
    fakeAgent agent(answerScript(R"(    "list if 0") ok $'0 vqlb [phy/vqlb (192.168.21.5/AA:BB:CC:DD:EE:04/0)]' ;;
    get*) printf -- '-!-!-!-!-error-!-!-!-!-\n' ;;
)"));
    recordingClient link;
    link.setAddress(agent.address());
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));
    ASSERT_TRUE(link.refreshInterfaces());
    networkElement::resetInstanceCounters();
    tempDir dir;
    writeFile(dir / "lb.cfg", "-!-!-!-!-\n0,1,1,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\n"
                              "Name=vqlb\n-!-!-!-!-\n"
                              "-!-!-!-!-\n1,1,1,0,0,0,ethernet layer,ethernet,80,25,0,1,0\nGroup_Name:STACK\n"
                              "Type:ethernet\nName=e1\n-!-!-!-!-\n"
                              "-!-!-!-!-\n2,1,1,0,0,0,ip layer,ip,80,25,1,0,0\nGroup_Name:STACK\nType:ip\n"
                              "Name=ip1\n-!-!-!-!-\n");
    std::string error;
    ASSERT_TRUE(link.loadConfigurationFile(dir / "lb.cfg", false, &error)) << error;
    auto* ip = dynamic_cast<ipElement*>(link.findElement("ip1"));
    networkElement* eth = link.findElement("e1");
    ASSERT_TRUE(ip && eth);
    EXPECT_FALSE(ip->isDhcp());
    EXPECT_EQ(ip->getAddress(), "192.168.21.10");
    EXPECT_EQ(eth->buildNewCommand(), R"(new/"e1" "vqlb" ethernet 01:02:03:04:05:06)");
}

// The real agent's list in a namespace with two veth pairs: one end with the loopback adapter's
// address, ends without any address (listed with their own hardware address) and one end whose
// name holds a dot (skipped).
TEST(interfaceList, aRealAgentsListInANamespace) {
    netnsFixture ns;
    const std::string why = ns.create();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(ns.run("ip link set lo up"), 0);
    ASSERT_TRUE(ns.addVethPair("vqd0", "vqd1", 1500));
    ASSERT_TRUE(ns.addVethPair("vq.d2", "vqd3", 1500));
    ASSERT_EQ(ns.run("ip addr add 192.168.21.5/24 dev vqd0"), 0);
    auto macOf = [&](const std::string& device) {
        const std::string path = "/tmp/" + ns.name + "-" + device + ".mac";
        ns.run("cat /sys/class/net/" + device + "/address > " + path);
        std::string mac = readFile(path);
        std::remove(path.c_str());
        while (!mac.empty() && mac.back() == '\n') mac.pop_back();
        return toUpperCopy(mac);
    };
    ASSERT_TRUE(ns.enter());
    {
        runningAgent agent;
        ASSERT_EQ(agent.state, 1);
        recordingClient link;
        link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
        ASSERT_TRUE(link.refreshInterfaces());
        auto names = childNames(link);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"vqd0", "vqd1", "vqd3"}));
        auto* d0 = static_cast<lowLevelIfElement*>(link.findElement("vqd0"));
        auto* d1 = static_cast<lowLevelIfElement*>(link.findElement("vqd1"));
        ASSERT_TRUE(d0 && d1);
        EXPECT_TRUE(d0->isLoopbackAdapter());
        EXPECT_EQ(d0->getMacAddress(), macOf("vqd0"));
        EXPECT_EQ(d1->getMacAddress(), macOf("vqd1"));
        EXPECT_EQ(d1->getAddressText(), "");

        // A restart removes the agent's layers, refreshes and rebuilds the choices.
        ASSERT_TRUE(link.restart());
        auto* fresh = static_cast<lowLevelIfElement*>(link.findElement("vqd0"));
        ASSERT_TRUE(fresh);
        EXPECT_NE(fresh, d0);
        auto mirror = fresh->findParameter("Mirror");
        ASSERT_TRUE(mirror);
        auto choices = mirror->choices;
        std::sort(choices.begin(), choices.end());
        EXPECT_EQ(choices, (std::vector<std::string>{"None", "vqd1", "vqd3"}));

        // Making it binds the agent's interface of that name.
        std::string error;
        EXPECT_TRUE(fresh->make(error, false, nullptr));
        EXPECT_TRUE(fresh->isMade());
        EXPECT_FALSE(fresh->getRuntimeParameterList().empty());
        link.shutdownAndWait();
        agent->removeAllLayers();
    }
    ns.leave();
}

// A veth pair made after the refresh: asking again adds its ends to the root and to every
// interface's choices, while the interface already made (and the element standing for it) stays.
TEST(interfaceList, interfacesMadeLaterAreAddedBesideTheOnesInUse) {
    netnsFixture ns;
    const std::string why = ns.create();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(ns.run("ip link set lo up"), 0);
    ASSERT_TRUE(ns.addVethPair("vqd0", "vqd1", 1500));
    ASSERT_TRUE(ns.enter());
    {
        runningAgent agent;
        ASSERT_EQ(agent.state, 1);
        recordingClient link;
        link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
        ASSERT_TRUE(link.refreshInterfaces());
        auto* used = static_cast<lowLevelIfElement*>(link.findElement("vqd0"));
        ASSERT_TRUE(used);
        used->reassign();
        std::string error;
        ASSERT_TRUE(used->make(error, false, nullptr)) << error;
        EXPECT_FALSE(link.addNewInterfaces());

        ASSERT_TRUE(ns.addVethPair("vqe0", "vqe1", 1500));
        EXPECT_TRUE(link.addNewInterfaces());
        auto names = childNames(link);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"vqd0", "vqd1", "vqe0", "vqe1"}));
        EXPECT_EQ(link.findElement("vqd0"), used);
        EXPECT_EQ(used->getParent(), link.getRootElement());
        EXPECT_TRUE(used->isMade());
        auto choices = used->findParameter("Mirror")->choices;
        EXPECT_NE(std::find(choices.begin(), choices.end(), "vqe0"), choices.end());
        EXPECT_FALSE(link.addNewInterfaces());
        link.shutdownAndWait();
        agent->removeAllLayers();
    }
    ns.leave();
}

} // namespace
} // namespace vq::test
