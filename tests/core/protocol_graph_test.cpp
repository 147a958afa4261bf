// The layer registry, per-type counts, linking, walks over the graph and identifying texts.
#include "core/protocol.h"
#include "emulation/binder.h"
#include "testLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vq;
using vq::test::testLayer;

TEST(ProtocolRegistry, NumbersAreRegisteredAndNeverReused) {
    int next = protocol::getInstanceCounter();
    auto a = std::make_unique<testLayer>();
    auto b = std::make_unique<testLayer>();
    auto c = std::make_unique<testLayer>();
    EXPECT_EQ(a->getInstanceId(), next);
    EXPECT_EQ(b->getInstanceId(), next + 1);
    EXPECT_EQ(c->getInstanceId(), next + 2);
    EXPECT_NE(a->getInstanceId(), 0);
    EXPECT_EQ(protocol::findByTag(std::to_string(next)), a.get());
    EXPECT_EQ(protocol::findByInstance(next + 2), c.get());

    int bNumber = b->getInstanceId();
    b.reset();
    EXPECT_EQ(protocol::findByInstance(bNumber), nullptr);
    EXPECT_EQ(protocol::findByInstance(c->getInstanceId()), c.get());

    // Two layers made after the destruction share no number with each other or with c.
    auto d = std::make_unique<testLayer>();
    auto e = std::make_unique<testLayer>();
    EXPECT_NE(d->getInstanceId(), e->getInstanceId());
    EXPECT_NE(d->getInstanceId(), c->getInstanceId());
    EXPECT_NE(e->getInstanceId(), c->getInstanceId());
    EXPECT_NE(d->getInstanceId(), bNumber);
    EXPECT_EQ(protocol::findByInstance(d->getInstanceId()), d.get());
    EXPECT_EQ(protocol::findByInstance(e->getInstanceId()), e.get());
    EXPECT_EQ(protocol::getInstanceCounter(), e->getInstanceId() + 1);
}

TEST(ProtocolRegistry, TagsKeepTheFirstLayerAndSurviveAnotherLayersDestruction) {
    auto first = std::make_unique<testLayer>();
    first->setTag("regTagA");
    EXPECT_EQ(protocol::findByTag("regTagA"), first.get());

    auto second = std::make_unique<testLayer>();
    second->setTag("regTagA");
    EXPECT_EQ(second->getTag(), "regTagA");
    EXPECT_EQ(protocol::findByTag("regTagA"), first.get());
    second.reset();   // its tag entry was never its own: the first layer stays registered
    EXPECT_EQ(protocol::findByTag("regTagA"), first.get());

    first->setTag("regTagB");   // tagged again: the old entry goes with the old tag
    EXPECT_EQ(protocol::findByTag("regTagA"), nullptr);
    EXPECT_EQ(protocol::findByTag("regTagB"), first.get());
    first.reset();
    EXPECT_EQ(protocol::findByTag("regTagB"), nullptr);
}

TEST(ProtocolRegistry, GetAllOfTypeListsEveryEntry) {
    testLayer tagged("regscan");
    testLayer plain("regscan");
    tagged.setTag("regScanTag");
    auto all = protocol::getAllOfType("regscan");
    EXPECT_EQ(std::count(all.begin(), all.end(), &tagged), 2);   // number and tag
    EXPECT_EQ(std::count(all.begin(), all.end(), &plain), 1);
}

TEST(ProtocolRegistry, LiveCountsPerType) {
    EXPECT_EQ(protocol::countInstances("countedtype"), 0);
    {
        testLayer a("countedtype");
        testLayer b("countedtype");
        testLayer quiet("countedtype", true);
        EXPECT_EQ(protocol::countInstances("countedtype"), 2);
    }
    EXPECT_EQ(protocol::countInstances("countedtype"), 0);
}

TEST(ProtocolLinking, DuplicateKeysGetAsterisks) {
    testLayer udp("udp"), a, b, c;
    EXPECT_TRUE(udp.addProtocol("5060", &a));
    EXPECT_TRUE(udp.addProtocol("5060", &b));
    EXPECT_TRUE(udp.addProtocol("5060", &c));
    EXPECT_EQ(udp.findUpperByName("5060"), &a);
    EXPECT_EQ(udp.findUpperByName("5060*"), &b);
    EXPECT_EQ(udp.findUpperByName("5060**"), &c);
    for (testLayer* l : {&a, &b, &c}) EXPECT_EQ(l->getLower(), &udp);
}

TEST(ProtocolLinking, FirstLowerNamesAndConfiguresSecondOnlyLinks) {
    testLayer first("ip"), second("ip"), upper("udp");
    first.setLogLevel(7);
    second.setLogLevel(3);
    ASSERT_TRUE(first.addProtocol("udp/5060", &upper));
    EXPECT_EQ(upper.getName(), "udp/5060");
    EXPECT_EQ(upper.getLower(), &first);
    EXPECT_EQ(upper.getLogLevel(), 7);
    EXPECT_EQ(upper.getLogFile(), first.getLogFile());

    ASSERT_TRUE(second.addProtocol("other", &upper));
    EXPECT_EQ(upper.getName(), "udp/5060");
    EXPECT_EQ(upper.getLower(), &first);
    EXPECT_EQ(upper.getSecondLower(), &second);
    EXPECT_EQ(upper.getLogLevel(), 7);
}

TEST(ProtocolLinking, RemoveUnlinksOnlyAPresentKey) {
    testLayer lower, upper;
    lower.addProtocol("k", &upper);
    EXPECT_FALSE(lower.removeProtocol("absent"));
    EXPECT_EQ(upper.getLower(), &lower);
    EXPECT_TRUE(lower.removeProtocol("k"));
    EXPECT_EQ(upper.getLower(), nullptr);
    EXPECT_EQ(lower.findUpperByName("k"), nullptr);
    EXPECT_FALSE(lower.removeProtocol("k"));
    EXPECT_FALSE(lower.addProtocol("null", nullptr));
}

// phy -> eth -> {ip -> {udp(udp/5060), udp(udp/53)}, arp}
struct stackFixture : ::testing::Test {
    testLayer phy{"phy"}, eth{"ethernet"}, ip{"ip"}, udpA{"udp"}, udpB{"udp"}, arp{"arp"};
    void SetUp() override {
        phy.addProtocol("eth0", &eth);
        eth.addProtocol("10.0.0.1", &ip);
        eth.addProtocol("arp", &arp);
        ip.addProtocol("udp/5060", &udpA);
        ip.addProtocol("udp/53", &udpB);
        udpB.setTag("stackDns");
        phy.headerSize = 0;
        eth.headerSize = 14;
        ip.headerSize = 20;
        udpA.headerSize = 8;
    }
};

TEST_F(stackFixture, WalksUpAndDown) {
    EXPECT_EQ(phy.findUpperByName("udp/5060"), &udpA);
    EXPECT_EQ(phy.findUpperByName("nothing"), nullptr);
    EXPECT_EQ(phy.findUpperByTag("stackDns"), &udpB);
    EXPECT_EQ(udpA.findLower("ethernet"), &eth);
    EXPECT_EQ(udpA.findLower("udp"), &udpA);   // the layer itself counts
    EXPECT_EQ(udpA.findLower("tcp"), nullptr);
    EXPECT_EQ(udpA.findLowerByName("10.0.0.1"), &ip);
    EXPECT_EQ(udpA.getBottom(), &phy);
    EXPECT_EQ(phy.getBottom(), &phy);
    EXPECT_EQ(udpA.totalHeaderSize(), 42);

    std::vector<protocol*> udps;
    phy.collectUpper("udp", udps, true);
    ASSERT_EQ(udps.size(), 2u);
    EXPECT_EQ(udps[0], &udpA);   // byte-wise key order: "udp/5060" < "udp/53"
    EXPECT_EQ(udps[1], &udpB);

    std::vector<protocol*> lowers;
    udpA.collectLower("ethernet", lowers);
    ASSERT_EQ(lowers.size(), 1u);
    EXPECT_EQ(lowers[0], &eth);
}

TEST_F(stackFixture, CollectLowerFollowsABindLayerBoundToTheLayer) {
    // A second branch on the same interface, topped by a bind layer bound to app.
    testLayer ip2{"ip"}, udp2{"udp"}, app{"sip"};
    binder bind;
    eth.addProtocol("10.0.0.2", &ip2);
    ip2.addProtocol("udp/5070", &udp2);
    udp2.addProtocol("bind", &bind);
    udpA.addProtocol("sip", &app);
    bind.setPartner(&app);
    EXPECT_EQ(bind.getBindee(), &app);

    std::vector<protocol*> found;
    app.collectLower("udp", found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], &udpA);
    EXPECT_EQ(found[1], &udp2);

    binder unbound;
    EXPECT_EQ(unbound.getBindee(), nullptr);
    EXPECT_EQ(unbound.name, "bind");
}

TEST_F(stackFixture, CollectingUpwardsWhileLayersAreAddedHigherUpIsSafe) {
    // A capture thread walks the graph from the interface while commands add and remove layers
    // on a layer above it.
    std::vector<std::unique_ptr<testLayer>> extra;
    for (int i = 0; i < 16; ++i) extra.push_back(std::make_unique<testLayer>("udp"));
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::thread walker([&] {
        while (!done.load()) {
            std::vector<protocol*> found;
            phy.collectUpper("udp", found, true);
            EXPECT_GE(found.size(), 2u);
            ++walks;
        }
    });
    for (int round = 0; round < 3000; ++round) {
        for (int i = 0; i < 16; ++i) ip.addProtocol("udp/" + std::to_string(6000 + i), extra[size_t(i)].get());
        for (int i = 0; i < 16; ++i) ip.removeProtocol("udp/" + std::to_string(6000 + i));
    }
    while (walks.load() == 0) std::this_thread::yield();
    done = true;
    walker.join();
    std::vector<protocol*> found;
    phy.collectUpper("udp", found, true);
    EXPECT_EQ(found.size(), 2u);
}

TEST(ProtocolTexts, IdsNamesAndDefinitions) {
    testLayer eth("ethernet"), udp("udp"), tagged("sip"), quoted("rtp");
    eth.setTag("eth0");
    eth.addProtocol("udp/5060", &udp);
    udp.addProtocol("sip", &tagged);
    tagged.setTag("ph1");
    tagged.setPeerId("1001");

    EXPECT_EQ(udp.getLogName(), "udp");
    EXPECT_EQ(tagged.getLogName(), "ph1/1001");
    EXPECT_EQ(tagged.describe(), "sip/ph1");
    EXPECT_EQ(udp.describe(), "udp/5060");
    EXPECT_EQ(udp.getId(), std::to_string(udp.getInstanceId()));
    EXPECT_EQ(tagged.getId(), "ph1");

    EXPECT_EQ(udp.idOf(), "\"eth0\"");
    EXPECT_EQ(tagged.idOf(), std::to_string(udp.getInstanceId()));
    EXPECT_EQ(eth.idOf(), "0");   // no lower layer
    testLayer odd("x");
    odd.setTag("a\"b");
    EXPECT_EQ(tagged.idOf(&odd), "\"a\\\"b\"");
    // Quotes and backslashes are escaped, so the input framing reads the tag back as it is.
    odd.setTag("\"q\"");
    EXPECT_EQ(tagged.idOf(&odd), "\"\\\"q\\\"\"");
    odd.setTag("C:\\x");
    EXPECT_EQ(tagged.idOf(&odd), "\"C:\\\\x\"");

    EXPECT_EQ(udp.getDefinition(), "new \"eth0\" udp 5060");
    EXPECT_EQ(tagged.getDefinition(), "new/ph1 " + std::to_string(udp.getInstanceId()) + " sip sip");
    EXPECT_EQ(udp.getNameTail(), "5060");
    EXPECT_EQ(tagged.getNameTail(), "");
    EXPECT_EQ(udp.newCommandPrefix(), "new");
    EXPECT_EQ(tagged.newCommandPrefix(), "new/ph1");

    std::string line = udp.debugLine();
    std::string head = std::to_string(udp.getInstanceId()) + " udp udp/5060 " +
                       std::to_string(eth.getInstanceId()) + "(eth0) 0 (";
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.back(), '\n');
}

// lwIP's thread renames an ip layer when a lease or a link-local address arrives while a
// packet thread reads the name: every read gives one of the names whole.
TEST(ProtocolTexts, TheNameReadWhileAnotherThreadRenamesTheLayerIsAlwaysWhole) {
    testLayer layer("ip");
    const std::vector<std::string> names = {"0.0.0.0", "2001:db8:1234:5678:9abc:def0:1:2",
                                            "fe80::aaaa:bbbb:cccc:dddd:eeee", "192.168.100.200"};
    layer.setName(names[0]);
    std::atomic<bool> done{false};
    std::thread renamer([&] {
        for (int i = 1; i <= 200000; ++i) layer.setName(names[size_t(i) % names.size()]);
        done = true;
    });
    int torn = 0;
    std::string tornName;
    while (!done) {
        std::string seen = layer.getName();
        if (std::find(names.begin(), names.end(), seen) != names.end()) continue;
        ++torn;
        tornName = seen;
    }
    renamer.join();
    EXPECT_EQ(torn, 0) << "a torn read: " << tornName;
    EXPECT_EQ(layer.getName(), names[0]);
}

// The packet paths read the name without a copy: the text they hold stays whole and unchanged
// while the layer is renamed under them, and the layer shows each new name at once.
TEST(ProtocolTexts, ANameHeldWithoutACopyStaysAsItWasWhileTheLayerIsRenamed) {
    testLayer layer("ip");
    const std::vector<std::string> names = {"0.0.0.0", "2001:db8:1234:5678:9abc:def0:1:2",
                                            "fe80::aaaa:bbbb:cccc:dddd:eeee", "192.168.100.200"};
    layer.setName(names[0]);
    const std::string& first = layer.nameNow();
    std::atomic<bool> done{false};
    std::thread renamer([&] {
        // Old names and ever new ones: a name published before must outlive both.
        for (int i = 1; i <= 20000; ++i)
            layer.setName(i % 100 == 0 ? "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)
                                      : names[size_t(i) % names.size()]);
        done = true;
    });
    std::vector<std::pair<const std::string*, std::string>> held;
    int wrong = 0;
    while (!done) {
        const std::string& now = layer.nameNow();
        const bool known = std::find(names.begin(), names.end(), now) != names.end() || now.rfind("10.0.", 0) == 0;
        if (!known) ++wrong;
        if (held.size() < 1000) held.emplace_back(&now, now);
    }
    renamer.join();
    EXPECT_EQ(wrong, 0);
    // Every text read during the renames still reads as it did.
    for (const auto& [text, seen] : held) EXPECT_EQ(*text, seen);
    EXPECT_EQ(first, names[0]);
    layer.setName("192.168.1.1");
    EXPECT_EQ(layer.nameNow(), "192.168.1.1");
    EXPECT_EQ(layer.getName(), "192.168.1.1");
    EXPECT_EQ(first, names[0]);
}

TEST(ProtocolTexts, ServerNameComesFromTheAgent) {
    testLayer layer;
    EXPECT_EQ(layer.getServerName(true), "");
    protocol::agentHooks hooks;
    hooks.productName = [](server*) { return std::string("Velotra Quillmar"); };
    hooks.productVersion = [](server*) { return std::string("1.2"); };
    protocol::setAgentHooks(hooks);
    int token = 0;
    layer.setAgentServer(reinterpret_cast<server*>(&token));
    EXPECT_EQ(layer.getServerName(false), "Velotra Quillmar");
    EXPECT_EQ(layer.getServerName(true), "Velotra_Quillmar");
    EXPECT_EQ(layer.getServerVersion(), "1.2");
    protocol::setAgentHooks({});
}

TEST(ProtocolTexts, SessionsAreKeptOnceAndClearedUpwards) {
    testLayer lower, upper;
    lower.addProtocol("u", &upper);
    lower.addSession("a");
    lower.addSession("a");
    upper.addSession("b");
    EXPECT_TRUE(lower.hasSession("a"));
    lower.clearSessions();
    EXPECT_FALSE(lower.hasSession("a"));
    EXPECT_FALSE(upper.hasSession("b"));
}
