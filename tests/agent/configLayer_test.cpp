// The config layer that carries commands in-band, the logger bridge and the protocol catalogue.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "agent/config.h"
#include "agent/logger.h"
#include "agent/layerTypes.h"
#include "agent/protocolCatalogue.h"
#include "core/msg.h"
#include "core/protocol.h"
#include "link/linkTestUtil.h"
#include "link/lowLevelVirtualIf.h"
#include "net/engineFrames.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vq::test {
namespace {

// The bottom of a stack: keeps every packet sent down to it.
class wireLayer : public protocol {
public:
    wireLayer() : protocol("wire", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(m);
        sent.push_back(std::move(packet));
        changed.notify_all();
        return 1;
    }
    // Waits for the packets sent down so far to reach `count`, then takes them.
    std::vector<std::unique_ptr<msg>> take(size_t count) {
        std::unique_lock g(m);
        changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return sent.size() >= count; });
        return std::exchange(sent, {});
    }
    // A datagram from a peer with the text as its data.
    void receive(const std::string& text) {
        auto packet = std::make_unique<msg>();
        packet->setData(text.data(), int(text.size()));
        packet->setL3Source("10.0.0.2");
        packet->setL3Destination("10.0.0.1");
        packet->setL4Source("5060");
        packet->setL4Destination("2105");
        in(std::move(packet));
    }

private:
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::unique_ptr<msg>> sent;
};

std::string textOf(const msg& packet) {
    return std::string(reinterpret_cast<const char*>(packet.getData(-1)), size_t(packet.getLength(-1)));
}

class configLayer : public ::testing::Test {
protected:
    configLayer() {
        cfg->setServer(&agent);
        wire.addProtocol("config", cfg.get());
    }
    ~configLayer() override { wire.removeProtocol("config"); }
    // The texts of the reply packets once `count` have come; each must be addressed back.
    std::vector<std::string> replies(size_t count) {
        std::vector<std::string> texts;
        for (auto& p : wire.take(count)) {
            EXPECT_EQ(p->getL3Destination(), "10.0.0.2");
            EXPECT_EQ(p->getL3Source(), "10.0.0.1");
            EXPECT_EQ(p->getL4Destination(), "5060");
            EXPECT_EQ(p->getL4Source(), "2105");
            EXPECT_EQ(p->getProtocol(), "player");
            texts.push_back(textOf(*p));
        }
        return texts;
    }
    server agent{0, nullptr};
    wireLayer wire;
    std::unique_ptr<config> cfg = std::make_unique<config>();
};

TEST_F(configLayer, commandTextAnswersWithOnePacketPerWrittenTextAddressedBack) {
    wire.receive("get multiple_access\n");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"0\n", okLine}));
    wire.receive("get nonsense\r\n");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"bad request [get nonsense]\n", errorLine}));
}

// The layer hears whatever its medium carries: frames of other protocols and the answers of
// agents get no answer (two config layers on one medium answered each other without end); a
// command line that follows them is still taken.
TEST_F(configLayer, framesThatAreNoCommandsGetNoAnswer) {
    // A CoAP GET for "bmp280" (a line end among its bytes), an Ethernet header, and an agent's answers.
    const std::string coap("\x40\x01\x30\x39\xb6\x62\x6d\x70\x32\x38\x30\x0a", 12);
    const std::string ethernet("\x02\x00\x00\x00\x21\x10\x02\x00\x00\x00\x21\x11\x08\x00get x\n", 20);
    const std::vector<std::string> ignored = {coap,
                                              ethernet,
                                              errorLine,
                                              okLine,
                                              "-!-!-!-!-event-!-!-!-!-\n",
                                              "bad request [-!-!-!-!-error-!-!-!-!-]\n",
                                              "bad request [get x]\n",
                                              "not validated\n",
                                              "validated OK\n",
                                              "done\n",
                                              "pending 3\n",
                                              "ready 3 late\n",
                                              "0\n",
                                              "nonsense\n",
                                              "pong 1 A 0 0\n"};
    for (const std::string& frame : ignored) {
        wire.receive(frame);
        EXPECT_TRUE(wire.take(0).empty()) << frame;
    }
    EXPECT_EQ(cfg->getIgnoredFrames(), 12u);   // the last three are text, refused as no command
    wire.receive("get multiple_access\n");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"0\n", okLine}));
}

// What the layer logs of frames that are no commands is bounded, however many arrive.
TEST(configLayerAlone, framesThatAreNoCommandsAreLoggedOnceInAWhile) {
    server agent(0, nullptr);
    wireLayer wire;
    config cfg;
    cfg.setServer(&agent);
    struct sink : sessionSink {
        std::mutex m;
        std::string lines;
        bool writeStr(const std::string& text) override {
            std::lock_guard g(m);
            lines += text;
            return true;
        }
    } log;
    cfg.setLogLevel(9);
    cfg.setSessionSink(&log, false);
    wire.addProtocol("config", &cfg);
    const std::string frame("\x40\x01\x30\x39\x0a\x00", 6);
    for (int i = 0; i < 1000; ++i) wire.receive(frame);
    EXPECT_EQ(cfg.getIgnoredFrames(), 1000u);
    EXPECT_TRUE(wire.take(0).empty());
    cfg.setSessionSink(nullptr, false);
    size_t lines = 0;
    for (size_t at = log.lines.find('\n'); at != std::string::npos; at = log.lines.find('\n', at + 1)) ++lines;
    EXPECT_LE(lines, 2u) << log.lines;
    wire.removeProtocol("config");
}

TEST_F(configLayer, onePacketRunsOneLineAndPartLinesWaitForTheirEnd) {
    wire.receive("set multiple_access 1\nget multiple_access\n");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"ok\n", okLine}));
    EXPECT_EQ(wire.take(0).size(), 0u);
    // The line left over from the first packet runs with the next one; a part line waits.
    wire.receive("get mul");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"1\n", okLine}));
    wire.receive("tiple_access\n");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"1\n", okLine}));
    wire.receive("\n");
    EXPECT_EQ(wire.take(0).size(), 0u);
}

// With access credentials set, the peers of a config layer show them first like any other.
TEST(configLayerAlone, withCredentialsInBandCommandsWaitForValidation) {
    server agent(0, nullptr);
    agent.setAccessUser("user");
    agent.setAccessPassword("word");
    wireLayer wire;
    config cfg;
    cfg.setServer(&agent);
    wire.addProtocol("config", &cfg);
    auto texts = [&](size_t count) {
        std::vector<std::string> out;
        for (auto& p : wire.take(count)) out.push_back(textOf(*p));
        return out;
    };
    wire.receive("set multiple_access 1\n");
    EXPECT_EQ(texts(2), (std::vector<std::string>{"not validated\n", errorLine}));
    EXPECT_FALSE(agent.getMultipleAccess());
    // Blocks are no way around it either.
    wire.receive("block:0000023set multiple_access 1\n\n");
    EXPECT_EQ(texts(2), (std::vector<std::string>{"not validated\n", errorLine}));
    EXPECT_FALSE(agent.getMultipleAccess());
    wire.receive("validate user word\n");
    EXPECT_EQ(texts(2), (std::vector<std::string>{"validated OK\n", okLine}));
    wire.receive("set multiple_access 1\n");
    EXPECT_EQ(texts(2), (std::vector<std::string>{"ok\n", okLine}));
    EXPECT_TRUE(agent.getMultipleAccess());
    wire.removeProtocol("config");
}

// Blocks inside blocks are lines, never blocks: one answer for the outer one.
TEST_F(configLayer, nestedBlockHeadersInAPacketAreNoBlocks) {
    std::string text = "get multiple_access";
    for (int i = 0; i < 2000; ++i) {
        char header[16];
        snprintf(header, sizeof header, "block:%07d", int(text.size()));
        text = header + text + "\n";
    }
    wire.receive(text);
    EXPECT_EQ(replies(1), (std::vector<std::string>{okLine}));
    wire.receive("get multiple_access\n");
    EXPECT_EQ(replies(2), (std::vector<std::string>{"0\n", okLine}));
}

TEST_F(configLayer, inBandSessionsAreRefusedTheCommandsThatReachTheMachine) {
    const std::vector<std::string> refused = {"execute \"ls\"", "kill_session", "dl", "dl \"f\"",
                                              "xfer a 1 2 0", "remove"};
    for (const std::string& line : refused) {
        wire.receive(line + "\n");
        std::string command = line.substr(0, line.find(' '));
        EXPECT_EQ(replies(2), (std::vector<std::string>{command + " is not allowed in-band\n", errorLine}))
            << line;
    }
}

TEST_F(configLayer, aPendingQueryAnswersLaterThroughTheSameLayer) {
    class slowAnswer : public protocol {
    public:
        slowAnswer() : protocol("slowAnswer", true) {}
        bool query(const std::vector<std::string>&, std::string& result) override {
            result = "late";
            return true;
        }
    } layer;
    layer.setTag("sa");
    wire.receive("querynb sa\n");
    std::vector<std::string> got = replies(4);
    // The "ready" answer may come before or after the framing line of "pending".
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "pending 0\n");
    EXPECT_TRUE((got[1] == okLine && got[2] == "ready 0 late\n") ||
                (got[1] == "ready 0 late\n" && got[2] == okLine));
    EXPECT_EQ(got[3], okLine);
    EXPECT_TRUE(eventually([&] { return agent.runningPendingQueries() == 0; }));
}

TEST_F(configLayer, packetsFromAboveAreTaggedPlayerAndTheDefinitionNamesTheLowerLayer) {
    wire.setTag("udp1");
    EXPECT_EQ(cfg->getDefinition(), "new \"udp1\" config");
    cfg->setTag("c1");
    EXPECT_EQ(cfg->getDefinition(), "new/c1 \"udp1\" config");
    auto packet = std::make_unique<msg>();
    packet->setData("x", 1);
    cfg->down(nullptr, std::move(packet));
    auto sent = wire.take(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getProtocol(), "player");
}

// On the virtual Ethernet medium, which hands a frame to every layer on it but its sender, the
// config layer answers a frame that is no command once: its own answers never come back to it as
// commands (they did, and each answer was answered again, flooding the medium).
TEST(configLayerAlone, onAVirtualMediumItsAnswersDoNotComeBackToIt) {
    server agent(0, nullptr);
    lowLevelEthernetIf medium;
    medium.init();
    config cfg;
    cfg.setServer(&agent);
    recordLayer station;
    medium.addProtocol("config", &cfg);
    medium.addProtocol("station", &station);
    auto frame = std::make_unique<msg>();
    const std::string text = "get not_a_setting\n";
    frame->setData(text.data(), int(text.size()));
    frame->setOrigin(&station);
    medium.down(&station, std::move(frame));
    ASSERT_TRUE(station.waitCount(2));
    EXPECT_TRUE(eventually([&] { return medium.queuedFrames() == 0; }));
    // A third frame would be an answer to an answer.
    EXPECT_FALSE(station.waitCount(3, 1000));
    const auto kept = station.kept();
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(std::string(kept[0].begin(), kept[0].end()), "bad request [get not_a_setting]\n");
    EXPECT_EQ(std::string(kept[1].begin(), kept[1].end()), errorLine);
    medium.shutdown();
    medium.detachAll();
}

// Two config layers on one medium hear each other's answers and answer neither, with or
// without access credentials ("not validated" went to any line); both answer the station.
TEST(configLayerAlone, twoConfigLayersOnOneMediumDoNotAnswerEachOther) {
    for (bool credentials : {false, true}) {
        SCOPED_TRACE(credentials ? "with credentials" : "without credentials");
        server agent(0, nullptr);
        if (credentials) {
            agent.setAccessUser("user");
            agent.setAccessPassword("word");
        }
        lowLevelEthernetIf medium;
        medium.init();
        config first, second;
        first.setServer(&agent);
        second.setServer(&agent);
        recordLayer station;
        medium.addProtocol("config", &first);
        medium.addProtocol("config2", &second);
        medium.addProtocol("station", &station);
        auto frame = std::make_unique<msg>();
        const std::string text = "get multiple_access\n";
        frame->setData(text.data(), int(text.size()));
        frame->setOrigin(&station);
        medium.down(&station, std::move(frame));
        ASSERT_TRUE(station.waitCount(4));
        EXPECT_TRUE(eventually([&] { return medium.queuedFrames() == 0; }));
        // A fifth frame would be an answer to an answer.
        EXPECT_FALSE(station.waitCount(5, 1000));
        const std::string answer = credentials ? "not validated\n" : "0\n";
        const std::string last = credentials ? errorLine : okLine;
        std::multiset<std::string> got;
        for (const auto& k : station.kept()) got.insert(std::string(k.begin(), k.end()));
        EXPECT_EQ(got, (std::multiset<std::string>{answer, answer, last, last}));
        EXPECT_GE(first.getIgnoredFrames() + second.getIgnoredFrames(), 2u);
        medium.shutdown();
        medium.detachAll();
    }
}

// Commands that reach a config layer on its interface's thread use the layers while the
// controller removes them: the removal waits for a command that runs, and no command runs
// while the layers go.
TEST(configLayerAlone, inBandCommandsWhileTheControllerRemovesTheLayers) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("new/vq_cap phy vq-cap-none\n"));
    ASSERT_NE(c.readUntil("-!-!-!-!-\n").find(okLine), std::string::npos);
    auto* phy = dynamic_cast<lowLevelIf*>(protocol::findByTag("vq_cap"));
    ASSERT_NE(phy, nullptr);
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(c.send("new/cfg vq_cap config\nnew/tm vq_cap timer\n"));
        std::string made = c.readUntil("-!-!-!-!-\n");
        made += c.readUntil("-!-!-!-!-\n");
        ASSERT_EQ(made.find(errorLine), std::string::npos) << made;
        std::atomic<bool> stop{false};
        std::atomic<int> delivered{0};
        std::thread capture([&] {
            const std::vector<std::string> lines = {"set tm \"Debug_Log_Level\" 0\n", "get tm\n", "get cfg tag\n",
                                                    "get tm stats\n"};
            for (size_t i = 0; !stop; ++i) {
                auto frame = std::make_unique<msg>();
                const std::string& text = lines[i % lines.size()];
                frame->setData(text.data(), int(text.size()));
                phy->in(std::move(frame));
                ++delivered;
            }
        });
        // The commands run: the timer's log goes quiet.
        EXPECT_TRUE(eventually([&] {
            protocol* timer = protocol::findByTag("tm");
            return timer && timer->getLogLevel() == 0;
        })) << "round " << round;
        ASSERT_TRUE(c.send("remove\n"));
        EXPECT_EQ(c.readUntil("-!-!-!-!-\n"), "done\n" + okLine) << "round " << round;
        stop = true;
        capture.join();
        EXPECT_EQ(protocol::findByTag("cfg"), nullptr);
    }
}

// The same above udp and ip: the commands arrive as datagrams and run on lwIP's thread while
// the controller removes the layers (udp, ip and ethernet with them).
TEST(configLayerAlone, inBandCommandsOverUdpWhileTheControllerRemovesTheLayers) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("new/vq_cap phy vq-cap-none\n"));
    ASSERT_NE(c.readUntil("-!-!-!-!-\n").find(okLine), std::string::npos);
    auto* phy = dynamic_cast<lowLevelIf*>(protocol::findByTag("vq_cap"));
    ASSERT_NE(phy, nullptr);
    // The next reply; the events of the layers (ip announces its address) are passed over.
    auto reply = [&] {
        for (;;) {
            std::string block = c.readUntil("-!-!-!-!-\n");
            if (!block.ends_with(eventLine)) return block;
        }
    };
    const uint8_t peer[4] = {10, 0, 0, 2}, own[4] = {10, 0, 0, 1};
    const uint8_t ownMac[6] = {0x02, 0, 0, 0, 0x04, 0x01};
    // An Ethernet frame to the stack's address and MAC, a UDP datagram to the config layer's port.
    auto datagram = [&](const std::string& text) {
        test::bytes upper = {0x9c, 0x40, 0x1b, 0x58, 0, uint8_t(8 + text.size()), 0, 0};
        upper.insert(upper.end(), text.begin(), text.end());
        test::bytes frame = test::frameOf(false, peer, own, 17, upper);
        std::copy(ownMac, ownMac + 6, frame.begin());
        frame[6] = 0x02;
        frame[11] = 0x02;
        return frame;
    };
    const std::vector<test::bytes> frames = {datagram("set tm \"Debug_Log_Level\" 1\n"), datagram("get tm\n"),
                                             datagram("get cfg tag\n"), datagram("get tm stats\n")};
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(c.send("new/e1 vq_cap ethernet 02:00:00:00:04:01\nnew/h1 e1 ip 10.0.0.1 10.0.0.2 255.255.255.0\n"
                           "new/u1 h1 udp 7000\nnew/cfg u1 config\nnew/tm vq_cap timer\n"));
        std::string made;
        for (int i = 0; i < 5; ++i) made += reply();
        ASSERT_EQ(made.find(errorLine), std::string::npos) << made;
        ASSERT_NE(protocol::findByTag("tm"), nullptr);
        ASSERT_NE(protocol::findByTag("tm")->getLogLevel(), 1);
        std::atomic<bool> stop{false};
        std::thread capture([&] {
            for (size_t i = 0; !stop; ++i) {
                const test::bytes& f = frames[i % frames.size()];
                auto frame = std::make_unique<msg>();
                frame->setData(f.data(), int(f.size()));
                phy->in(std::move(frame));
            }
        });
        // The commands run: the timer's log level changes.
        EXPECT_TRUE(eventually([&] {
            protocol* timer = protocol::findByTag("tm");
            return timer && timer->getLogLevel() == 1;
        })) << "round " << round;
        ASSERT_TRUE(c.send("remove\n"));
        EXPECT_EQ(reply(), "done\n" + okLine) << "round " << round;
        stop = true;
        capture.join();
        EXPECT_EQ(protocol::findByTag("cfg"), nullptr);
        EXPECT_EQ(protocol::findByTag("u1"), nullptr);
    }
}

TEST(configLayerAlone, newBuildsAConfigLayerThatAnswersThePacketsOfItsStack) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    wireLayer wire;
    wire.setTag("w");
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("new/cf w config\n"));
    std::string reply = c.readUntil("-!-!-!-!-\n");
    auto* cfg = dynamic_cast<config*>(protocol::findByTag("cf"));
    ASSERT_NE(cfg, nullptr) << reply;
    EXPECT_EQ(wire.findUpperByName("config"), cfg);
    EXPECT_EQ(cfg->getServer(), &*agent);
    wire.receive("get cf tag\n");
    auto sent = wire.take(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(textOf(*sent[0]), "cf\n");
    EXPECT_EQ(sent[0]->getL3Destination(), "10.0.0.2");
    EXPECT_EQ(textOf(*sent[1]), okLine);
    wire.removeProtocol("config");
    delete cfg;
}

TEST(configLayerAlone, withoutAgentOrPacketNothingIsSent) {
    wireLayer wire;
    config cfg;
    wire.addProtocol("config", &cfg);
    wire.receive("get multiple_access\n");   // no agent: consumed, not run
    EXPECT_TRUE(wire.take(0).empty());
    server agent(0, nullptr);
    cfg.setServer(&agent);
    EXPECT_FALSE(cfg.getSession()->writeStr("early\n"));   // no packet to answer yet
    EXPECT_TRUE(wire.take(0).empty());
    wire.removeProtocol("config");
}

TEST(configLayerAlone, writesAfterTheLayerIsGoneFail) {
    server agent(0, nullptr);
    wireLayer wire;
    std::shared_ptr<newSession> s;
    {
        config cfg;
        cfg.setServer(&agent);
        wire.addProtocol("config", &cfg);
        wire.receive("get multiple_access\n");
        EXPECT_EQ(wire.take(2).size(), 2u);
        s = cfg.getSession();
        wire.removeProtocol("config");
    }
    EXPECT_FALSE(s->writeStr("late\n"));
    EXPECT_TRUE(wire.take(0).empty());
}

// ---- logger -------------------------------------------------------------------------------

class capturingLog : public loggingIf {
public:
    capturingLog() { setLogLevel(7); }
    std::string lines;
    struct sink : sessionSink {
        std::string* into;
        bool writeStr(const std::string& text) override {
            *into += text;
            return true;
        }
    } mirror;
    void start() {
        mirror.into = &lines;
        setSessionSink(&mirror, false);
    }
};

TEST(loggerBridge, linesReachTheOwnersLogAsTextAtLevelSeven) {
    capturingLog owner;
    owner.start();
    logger bridge(&owner);
    EXPECT_EQ(bridge.GetDebugLevel(), 2);
    bridge.WriteLogLine("codec frame %d of %s");
    EXPECT_NE(owner.lines.find("codec frame %d of %s"), std::string::npos) << owner.lines;
    owner.lines.clear();
    owner.setLogLevel(6);
    bridge.WriteLogLine("filtered");
    EXPECT_EQ(owner.lines, "");
    logger orphan(nullptr);
    orphan.WriteLogLine("nowhere");   // swallowed
}

TEST(loggerBridge, carriesTheTextsOfAStackIntoTheOwnersLog) {
    capturingLog owner;
    owner.start();
    logger bridge(&owner);
    BasicObject stack(nullptr, 0, nullptr, 0, "g711");
    stack.SetLogTarget(&bridge);
    stack.WriteLog("jitter %d ms");
    ASSERT_NE(owner.lines.find("[g711] jitter %d ms"), std::string::npos) << owner.lines;
    // One line: the bridge's own line end is not doubled.
    EXPECT_EQ(owner.lines.back(), '\n');
    EXPECT_EQ(owner.lines.find('\n'), owner.lines.size() - 1) << owner.lines;
    owner.lines.clear();
    stack.SetDebugLevel(2);
    stack.SetLogFile(nullptr);
    Log(&stack, "frame %d", 12);
    EXPECT_NE(owner.lines.find("[g711] frame 12"), std::string::npos) << owner.lines;
}

// ---- protocol catalogue ------------------------------------------------------------------

class alphaLayer : public protocol {
public:
    alphaLayer() : protocol("alpha") {}
};

TEST(protocolCatalogue, listsOneNewLayerOfEveryRegisteredTypeAfterTheInterface) {
    EXPECT_EQ(typeWordsWithoutPrototype(), std::vector<std::string>{});
    std::vector<std::shared_ptr<protocol>> list;
    ASSERT_TRUE(buildProtocolCatalogue(list, true));
    std::vector<std::string> keys;
    for (const auto& layer : list) keys.push_back(layer->baseObject::getName());
    std::vector<std::string> expected{"phy"};
    for (const std::string& word : registeredTypeWords())
        // "ipv6" builds an ip layer, "codec" no layer
        if (word != "ipv6" && word != "codec") expected.push_back(word);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(catalogueTypeWords(), expected);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "config"), keys.end());
    for (const auto& layer : list) {
        EXPECT_EQ(layer->getLower(), nullptr);
        EXPECT_EQ(layer->getAgentServer(), nullptr);
    }
}

TEST(protocolCatalogue, aNewTypeJoinsWithItsPrototypeAndIsReportedWithoutOne) {
    layerTypeSnapshot keep;
    registerLayerType({"alpha", {3}, false, [](layerBuild&) { return buildResult::bad(); }});
    EXPECT_EQ(typeWordsWithoutPrototype(), std::vector<std::string>{"alpha"});
    registerCataloguePrototype("alpha", [] { return std::make_shared<alphaLayer>(); });
    EXPECT_EQ(typeWordsWithoutPrototype(), std::vector<std::string>{});

    alphaLayer live;
    std::vector<std::shared_ptr<protocol>> list;
    ASSERT_TRUE(buildProtocolCatalogue(list, true));
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const auto& l) { return l->baseObject::getName() == "alpha"; }),
              1);
    // With release the catalogue leaves the counts alone, also when its entries go away.
    EXPECT_EQ(protocol::countInstances("alpha"), 1);
    list.clear();
    EXPECT_EQ(protocol::countInstances("alpha"), 1);

    ASSERT_TRUE(buildProtocolCatalogue(list, false));
    EXPECT_EQ(protocol::countInstances("alpha"), 2);
    list.clear();
    EXPECT_EQ(protocol::countInstances("alpha"), 1);
    unregisterCataloguePrototype("alpha");
}

} // namespace
} // namespace vq::test
