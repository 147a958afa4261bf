// The command-file loader against a real agent in a network namespace of the test's own: the
// elements it makes, the lines it forwards (each once), the definitions it keeps and the
// command file the link saves afterwards; and what it does without an agent.
#include "controllerTestUtil.h"

#include "core/util/textConversion.h"
#include "elements/elementActions.h"
#include "elements/elementFactory.h"
#include "elements/groupElement.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <new>

namespace vq::test {
namespace {

// A link that records the command lines it sends.
class loadingClient : public recordingClient {
public:
    bool sendCommand(const std::string& command, bool abortable, replyCallback callback, void* context) override {
        {
            std::lock_guard g(m);
            sent.push_back(command);
        }
        return client::sendCommand(command, abortable, callback, context);
    }
    int sentCount(const std::string& line) {
        std::lock_guard g(m);
        return int(std::count(sent.begin(), sent.end(), line));
    }
    std::vector<std::string> allSent() {
        std::lock_guard g(m);
        return sent;
    }

private:
    std::mutex m;
    std::vector<std::string> sent;
};

TEST(commandFile, aDefinedTypeBuildsAGroupOnTheAgentAndIsSavedBack) {
    netnsFixture ns;
    const std::string why = ns.create();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(ns.run("ip link set lo up"), 0);
    ASSERT_TRUE(ns.addVethPair("vqf0", "vqf1", 1500));
    ASSERT_EQ(ns.run("ip addr add 10.77.0.1/24 dev vqf0"), 0);
    tempDir dir;
    ASSERT_TRUE(ns.enter());
    {
        runningAgent agent;
        ASSERT_EQ(agent.state, 1);
        loadingClient link;
        link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));

        const std::vector<std::string> forwarded = {
            R"(activate if 0 "vqf0")",
            "define st ethernet ip",
            R"(new/"s1" "vqf0" st *02:00:00:00:00:09 *link-local)",
            R"(set "vqf0" "Queue_In_Size" 300)",
        };
        writeFile(dir / "c.txt", "; a stack of a defined type\n" + forwarded[0] + "\r\n" + forwarded[1] + "\n" +
                                     forwarded[2] + "\n" + forwarded[3] + "\n"
                                     "set \"nosuch\" \"Debug_Log_Level\" 3\n"
                                     "new udp vqf0 5060\n"
                                     "define st udp\n"
                                     "remove\n");
        ASSERT_TRUE(link.loadCommandFile(dir / "c.txt"));

        // The group stands on the interface element with one member per type key of the
        // definition; the members are neither children nor registered.
        networkElement* itf = link.findElement("vqf0");
        auto* group = dynamic_cast<groupElement*>(link.findElement("s1"));
        ASSERT_TRUE(itf && group);
        EXPECT_EQ(group->getTypeKey(), "st");
        EXPECT_EQ(group->getParent(), itf);
        ASSERT_EQ(group->getMembers().size(), 2u);
        EXPECT_EQ(group->getMembers()[0]->getRawName(), "def:st:s1:ethernet");
        EXPECT_EQ(group->getMembers()[0]->getTypeKey(), "ethernet");
        EXPECT_EQ(group->getMembers()[1]->getRawName(), "def:st:s1:ip");
        EXPECT_EQ(group->getMembers()[1]->getTypeKey(), "ip");
        EXPECT_TRUE(group->getChildren().empty());
        EXPECT_EQ(link.findElement("def:st:s1:ip"), nullptr);

        // Each accepted line went out once, as it stood; the others not at all. A second
        // definition of the name is forwarded, the first one stays.
        for (const std::string& line : forwarded) EXPECT_EQ(link.sentCount(line), 1) << line;
        EXPECT_EQ(link.sentCount("define st udp"), 1);
        for (const std::string& line : link.allSent()) {
            EXPECT_EQ(line.find("nosuch"), std::string::npos) << line;
            EXPECT_EQ(line.find("5060"), std::string::npos) << line;
        }
        EXPECT_EQ(link.sentCount("remove"), 1);   // the restart's, not the file's
        ASSERT_NE(link.findDefinition("st"), nullptr);
        EXPECT_EQ(link.findDefinition("st")->typeKeys, (std::vector<std::string>{"ethernet", "ip"}));

        // The agent built the layers and took the setting.
        std::string reply;
        ASSERT_TRUE(link.sendRequest(reply, "get def:st:s1:ip cfg", false, nullptr, nullptr));
        EXPECT_EQ(reply, R"(new/def:st:s1:ip "def:st:s1:ethernet" ip "Link-Local")");
        EXPECT_EQ(link.get("vqf0", "Queue_In_Size", nullptr, nullptr), "300");

        // Saved: the definition as the agent has it, then the group line with each member's
        // argument.
        ASSERT_TRUE(link.saveConfiguration(dir / "saved.txt"));
        const std::string saved = readFile(dir / "saved.txt");
        EXPECT_EQ(saved.rfind("define st ethernet ip\n", 0), 0u) << saved;
        EXPECT_NE(saved.find("\nnew/\"s1\" \"vqf0\" st *02:00:00:00:00:09 *\"Link-Local\"\n"), std::string::npos)
            << saved;

        link.shutdownAndWait();
        agent->removeAllLayers();
    }
    ns.leave();
}

// A layer whose name holds blanks and quotes, with values holding quotes, blanks and
// backslashes: the command file the link saves reads back through the loader into the same
// element and the same layer, value for value.
TEST(commandFile, aSavedCommandFileReadsBackNamesAndValuesWithQuotesAndBlanks) {
    tempDir dir;
    const std::string name = "tm \"q\" x";
    const std::string quoted = quoteCommandWord(name);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Add_Timers/1", "periodic 600000 q\"uote\" x"},
        {"Add_Timers/2", "periodic 600000 a\\b end\\"},
        {"Add_Timers/3", "periodic 600000 "},
        {"DNS_Instance", "two  words"},
        {"Blocked", "1"},
    };
    auto build = [&](loadingClient& link) {
        // The interface the layer stands on, in the tree and on the agent.
        auto* itf = new networkElement("x", &link, false);
        itf->setName("Up Link");
        link.getRootElement()->addChildAndRegister(itf);
        std::string reply;
        ASSERT_TRUE(link.sendRequest(reply, "new/\"Up Link\" phy vq-none", false, nullptr, nullptr));
    };
    auto connect = [](runningAgent& agent, loadingClient& link) {
        ASSERT_EQ(agent.state, 1);
        link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        link.launch();
        link.connect();
        ASSERT_TRUE(link.waitState(clientConnected));
    };
    std::string listing;
    {
        runningAgent agent;
        loadingClient link;
        ASSERT_NO_FATAL_FAILURE(connect(agent, link));
        ASSERT_NO_FATAL_FAILURE(build(link));
        std::string file = "new/" + quoted + " \"Up Link\" timer\n";
        for (const auto& [key, value] : values)
            file += "set " + quoted + " " + quoteCommandWord(key) + " " + quoteCommandWord(value) + "\n";
        writeFile(dir / "c.txt", file);
        ASSERT_TRUE(link.readCommandFile(dir / "c.txt"));
        ASSERT_NE(link.findElement(name), nullptr);
        for (const auto& [key, value] : values) EXPECT_EQ(link.get(name, key, nullptr, nullptr), value) << key;
        ASSERT_TRUE(link.sendRequest(listing, "get " + quoted, false, nullptr, nullptr));

        ASSERT_TRUE(link.saveConfiguration(dir / "saved.txt"));
        link.shutdownAndWait();
        agent->removeAllLayers();
    }
    const std::string saved = readFile(dir / "saved.txt");
    EXPECT_NE(saved.find("\nset " + quoted + " \"Blocked\" 1\n"), std::string::npos) << saved;

    runningAgent agent;
    loadingClient link;
    ASSERT_NO_FATAL_FAILURE(connect(agent, link));
    ASSERT_NO_FATAL_FAILURE(build(link));
    ASSERT_TRUE(link.readCommandFile(dir / "saved.txt"));
    networkElement* made = link.findElement(name);
    ASSERT_NE(made, nullptr) << saved;
    EXPECT_EQ(made->getParent(), link.findElement("Up Link"));
    for (const auto& [key, value] : values) EXPECT_EQ(link.get(name, key, nullptr, nullptr), value) << key;
    std::string again;
    ASSERT_TRUE(link.sendRequest(again, "get " + quoted, false, nullptr, nullptr));
    EXPECT_EQ(again, listing);
    link.shutdownAndWait();
    agent->removeAllLayers();
}

// An element as far as the loader sees an rtp element: a codec list.
struct rtpStandIn : networkElement, codecListOwner {
    rtpStandIn(clientIf* link, const std::string& name) : networkElement("rtp", link, false) { setName(name); }
    std::vector<std::string>& getCodecList() override { return codecs; }
    std::vector<std::string> codecs;
};

// Without an agent every forwarded line fails at once, and the loader reads on: the lines that
// concern the link's own tree take effect.
TEST(commandFile, withoutAnAgentTheTreeIsStillBuiltAndLongLinesStayWhole) {
    registerElementClass("rtp", [](clientIf* c, const std::string& name, const std::string&) -> networkElement* {
        return new (std::nothrow) rtpStandIn(c, name);
    });
    tempDir dir;
    loadingClient link;
    EXPECT_FALSE(link.loadCommandFile(dir / "c.txt"));   // no agent: the restart fails
    networkElement* root = link.getRootElement();
    auto* eth = new networkElement("x", &link, false);
    eth->setName("eth0");
    root->addChildAndRegister(eth);

    // A line of 3000 characters whose tail looks like a command: it is one line, not two.
    std::string longLine = "set \"eth0\" \"Note\" " + std::string(1005, 'a') + "new/u9 eth0 udp 1" + std::string(1980, 'b');
    writeFile(dir / "c.txt", "new/r1 eth0 rtp\n"
                             "new/c1 r1 codec pcmu 8000\n"
                             "new/c2 eth0 codec pcma\n"
                             "new/c3 r1 codec\n"
                             "new/u1 missing udp 5060\n"
                             "new/\"q1\" \"eth0\" \"udp\"\n"
                             + longLine + "\n"
                             "new/u2 eth0 udp\r\n");
    EXPECT_FALSE(link.readCommandFile(dir / "none.txt"));
    ASSERT_TRUE(link.readCommandFile(dir / "c.txt"));

    auto* rtp = dynamic_cast<rtpStandIn*>(link.findElement("r1"));
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(rtp->codecs, (std::vector<std::string>{"pcmu 8000"}));
    // A codec line naming no rtp element, or without a codec, is a plain "new" of an unknown type.
    EXPECT_EQ(link.findElement("c1"), nullptr);
    EXPECT_EQ(link.findElement("c2"), nullptr);
    EXPECT_EQ(link.findElement("c3"), nullptr);
    // Without its parent the element is made, forwarded and kept outside the tree.
    EXPECT_EQ(link.findElement("u1"), nullptr);
    EXPECT_EQ(link.sentCount("new/u1 missing udp 5060"), 1);
    // Quotes leave the names; the line goes out with them.
    ASSERT_NE(link.findElement("q1"), nullptr);
    EXPECT_EQ(link.findElement("q1")->getParent(), eth);
    EXPECT_EQ(link.sentCount("new/\"q1\" \"eth0\" \"udp\""), 1);
    EXPECT_EQ(link.sentCount(longLine), 1);
    EXPECT_EQ(link.findElement("u9"), nullptr);
    EXPECT_NE(link.findElement("u2"), nullptr);
    EXPECT_EQ(link.sentCount("new/u2 eth0 udp"), 1);
}

} // namespace
} // namespace vq::test
