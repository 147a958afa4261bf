// Event lines, event filters running agent commands, waiting events and notifications.
#include "core/protocol.h"
#include "testLayer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace vq;
using vq::test::testLayer;

using strings = std::vector<std::string>;

namespace {

// Collects the lines a layer hands to its event callback.
struct lineSink {
    strings lines;
    void attach(protocol& layer) {
        layer.setEventCallback(
            [](const std::string& line, void* self) { static_cast<lineSink*>(self)->lines.push_back(line); },
            this);
    }
};

// Stands in for the agent: records the commands that event filters run.
struct agentFixture : ::testing::Test {
    int token = 0;
    server* agent = reinterpret_cast<server*>(&token);
    std::mutex lock;
    strings commands;
    void SetUp() override {
        protocol::agentHooks hooks;
        hooks.runCommand = [this](server* a, const std::string& command) {
            EXPECT_EQ(a, agent);
            std::lock_guard g(lock);
            commands.push_back(command);
        };
        protocol::setAgentHooks(hooks);
    }
    void TearDown() override { protocol::setAgentHooks({}); }
};

} // namespace

TEST(ProtocolEvents, LinesCarryIdAndPeer) {
    testLayer tagged, plain;
    tagged.setTag("evPh1");
    tagged.setPeerId("1001");
    lineSink sink;
    sink.attach(tagged);
    sink.attach(plain);

    EXPECT_FALSE(tagged.event("%s %d\n", "sent", 12));   // no wait: false
    plain.event("%s %d\n", "sent", 12);
    plain.peerEvent("none", "%s\n", "a");
    plain.peerEvent("", "%s\n", "b");
    plain.peerEvent("Bob", "%s\n", "c");
    std::string n = std::to_string(plain.getInstanceId());
    EXPECT_EQ(sink.lines, (strings{"event evPh1/1001 sent 12\n", "event " + n + " sent 12\n",
                                   "event " + n + " a\n", "event " + n + " b\n",
                                   "event " + n + "/Bob c\n"}));
}

TEST(ProtocolEvents, NoEventsSilencesOnlyThePlainEmitters) {
    testLayer layer, upper;
    layer.addProtocol("u", &upper);
    lineSink sink, upperSink;
    sink.attach(layer);
    upperSink.attach(upper);
    layer.setNoEvents(true);
    EXPECT_FALSE(layer.event("quiet\n"));
    EXPECT_FALSE(layer.peerEvent("p", "quiet\n"));
    EXPECT_TRUE(sink.lines.empty());

    layer.eventWait(false, "w\n");
    layer.peerEventWait("p", false, "pw\n");
    EXPECT_TRUE(layer.eventAll("all\n"));
    EXPECT_TRUE(layer.peerEventAll("p", "pall\n"));
    std::string n = std::to_string(layer.getInstanceId());
    EXPECT_EQ(sink.lines, (strings{"event " + n + " w\n", "event " + n + "/p pw\n",
                                   "event " + n + " all\n", "event " + n + "/p pall\n"}));
    std::string u = std::to_string(upper.getInstanceId());
    EXPECT_EQ(upperSink.lines, (strings{"event " + u + " all\n", "event " + u + "/p pall\n"}));
}

// Words, numbers and percent signs as printf writes them, and every other conversion as well.
TEST(ProtocolEvents, TextsAreWrittenAsPrintfWritesThem) {
    testLayer layer;
    lineSink sink;
    sink.attach(layer);
    layer.event("%s %d\n", "sent", 12);
    layer.event("%d|%d|%d%%%s", -2147483647 - 1, 0, 2147483647, "x");
    layer.event("plain ()\n");
    layer.event("%s%s%s", "", "a b", "");
    layer.event("%02x-%s %5.1f", 10, "w", 2.25);
    layer.event("%s %u %ld", "n", 4000000000u, -5L);
    const std::string prefix = "event " + std::to_string(layer.getInstanceId()) + " ";
    const strings texts = {"sent 12\n", "-2147483648|0|2147483647%x", "plain ()\n", "a b", "0a-w   2.2",
                           "n 4000000000 -5"};
    ASSERT_EQ(sink.lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(sink.lines[i], prefix + texts[i]);
}

TEST(ProtocolEvents, LongTextsAreCut) {
    testLayer layer;
    lineSink sink;
    sink.attach(layer);
    std::string big(70000, 'x');
    layer.event("%s", big.c_str());
    ASSERT_EQ(sink.lines.size(), 1u);
    std::string prefix = "event " + std::to_string(layer.getInstanceId()) + " ";
    EXPECT_EQ(sink.lines[0].size(), prefix.size() + protocol::maxEventText);
}

// A cut text that ended with a line end keeps it, whichever way the text was formatted.
TEST(ProtocolEvents, CutTextsKeepTheirLineEnd) {
    testLayer layer;
    lineSink sink;
    sink.attach(layer);
    const std::string big(70000, 'x');
    layer.event("%s %s\n", "data", big.c_str());
    layer.event("%s %02x\n", big.c_str(), 10);
    layer.event("%s", (big + "\n").c_str());
    const std::string prefix = "event " + std::to_string(layer.getInstanceId()) + " ";
    const std::vector<std::string> heads = {"data x", "xx", "xx"};
    ASSERT_EQ(sink.lines.size(), heads.size());
    for (size_t i = 0; i < heads.size(); ++i) {
        const std::string& line = sink.lines[i];
        EXPECT_EQ(line.size(), prefix.size() + protocol::maxEventText) << i;
        EXPECT_EQ(line.compare(prefix.size(), heads[i].size(), heads[i]), 0) << i;
        EXPECT_EQ(line.back(), '\n') << i;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << i;
    }
}

TEST_F(agentFixture, FilterWithAPrefixRunsItsActionWithQuotes) {
    testLayer layer;
    layer.setAgentServer(agent);
    layer.addFilter("registered", "set 'ph1' Blocked 1");
    layer.event("registered 200\n");
    layer.event("unregistered\n");
    EXPECT_EQ(commands, strings{"set \"ph1\" Blocked 1\n"});
}

TEST_F(agentFixture, FilterCapturesAValueAsOneQuotedWord) {
    struct caseRow {
        std::string pattern, action, text;
        strings expected;
    };
    const std::vector<caseRow> rows = {
        {"dtmf %s", "query ph1 play %s", "dtmf 5\n", {"query ph1 play \"5\"\n"}},
        // already between quotes in the action: the value goes in without new quotes
        {"dtmf %s", "query ph1 play '%s'", "dtmf 5\n", {"query ph1 play \"5\"\n"}},
        // the action is split first; a value cannot add a command or leave its word
        {"dtmf %s", "query ph1 play %s", "dtmf x&execute\n", {"query ph1 play \"x&execute\"\n"}},
        {"dtmf %s", "query ph1 play %s", "dtmf a\"b\n", {"query ph1 play \"a\\\"b\"\n"}},
        {"dtmf %s", "a %s&&b %s", "dtmf 7\n", {"a \"7\"\n", "b \"7\"\n"}},
        {"dtmf %s", "pct 100%% %s", "dtmf 1\n", {"pct 100% \"1\"\n"}},
        // no value captured, other conversions, or a second %s: nothing runs
        {"dtmf %s", "play %s", "dtmf \n", {}},
        {"tone %s", "play %s", "dtmf 5\n", {}},
        {"dtmf %d", "play %s", "dtmf 5\n", {}},
        {"dtmf %s", "play %d", "dtmf 5\n", {}},
        {"dtmf %s", "play %s %s", "dtmf 5\n", {}},
        {"dtmf %s", "play %s", "dtmf " + std::string(protocol::maxFilterValue + 1, 'v') + "\n", {}},
    };
    for (const auto& row : rows) {
        testLayer layer;
        layer.setAgentServer(agent);
        layer.addFilter(row.pattern, row.action);
        commands.clear();
        layer.event("%s", row.text.c_str());
        EXPECT_EQ(commands, row.expected) << row.pattern << " | " << row.action << " | " << row.text;
    }
}

TEST_F(agentFixture, FiltersRunInOrderAndNeedAnAgent) {
    testLayer layer;
    layer.addFilter("go", "first&&second");
    layer.addFilter("go", "third");
    layer.event("go\n");
    EXPECT_TRUE(commands.empty());   // no agent: nothing runs
    layer.setAgentServer(agent);
    layer.event("go\n");
    EXPECT_EQ(commands, (strings{"first\n", "second\n", "third\n"}));
}

TEST(ProtocolEvents, UnblockReleasesAWaitingEvent) {
    testLayer layer;
    std::thread acknowledger;
    layer.setEventCallback(
        [&](const std::string&, void*) {
            EXPECT_EQ(layer.eventHandshake(), 1);
            acknowledger = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                layer.unblockEvent();
            });
        },
        nullptr);
    EXPECT_TRUE(layer.eventWait(true, "%s\n", "request"));
    acknowledger.join();
    EXPECT_EQ(layer.eventHandshake(), 0);
}

TEST(ProtocolEvents, UnacknowledgedWaitGivesUp) {
    testLayer layer;
    lineSink sink;
    sink.attach(layer);
    EXPECT_FALSE(layer.eventWait(true, "%s\n", "request"));
    EXPECT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(layer.eventHandshake(), 1);   // stays until the next Unblock
    // Without a callback there is nothing to wait for.
    testLayer bare;
    EXPECT_FALSE(bare.eventWait(true, "x\n"));
}

TEST(ProtocolNotifications, SubscribersHearEachNotifyOnce) {
    struct listener : testLayer {
        strings heard;
        void onNotification(const std::string& name, protocol* source, void* data) override {
            heard.push_back(name + ":" + std::to_string(source->getInstanceId()) + ":" +
                            *static_cast<std::string*>(data));
        }
    };
    testLayer tcp;
    listener mqtt;
    std::string data = "d";
    EXPECT_FALSE(tcp.notify("Connected", &data));
    EXPECT_TRUE(mqtt.subscribe("Connected", &tcp));
    EXPECT_TRUE(mqtt.subscribe("Connected", &tcp));
    EXPECT_TRUE(tcp.notify("Connected", &data));
    EXPECT_FALSE(tcp.notify("Disconnected", &data));
    EXPECT_EQ(mqtt.heard, strings{"Connected:" + std::to_string(tcp.getInstanceId()) + ":d"});
    EXPECT_EQ(tcp.getSubscribers().at("Connected").size(), 1u);
}

namespace {
// The agent's callback as the hooks name it, with whether any session would take a line now.
strings agentLines;
bool agentHeard = false;
void agentCallback(const std::string& line, void*) { agentLines.push_back(line); }
bool agentHearing(void*) { return agentHeard; }
} // namespace

// The agent's callback gets an event only while a session would take it, and a filter set on the
// layer runs its action either way; another callback gets every event.
TEST_F(agentFixture, TheAgentsCallbackGetsEventsWhileHeardAndFiltersRunRegardless) {
    protocol::agentHooks hooks;
    hooks.runCommand = [this](server*, const std::string& command) {
        std::lock_guard g(lock);
        commands.push_back(command);
    };
    hooks.eventCallback = &agentCallback;
    hooks.eventsHeard = &agentHearing;
    protocol::setAgentHooks(hooks);
    agentLines.clear();
    agentHeard = false;

    testLayer layer, other;
    layer.setAgentServer(agent);
    layer.setEventCallback(&agentCallback, agent);
    lineSink sink;
    sink.attach(other);
    const std::string n = std::to_string(layer.getInstanceId());

    layer.event("unheard\n");
    other.event("seen\n");
    EXPECT_TRUE(agentLines.empty());
    EXPECT_EQ(sink.lines.size(), 1u);

    ASSERT_TRUE(layer.set("Set_Event_Filter", "go+first"));
    layer.event("go\n");
    EXPECT_EQ(commands, strings{"first\n"});
    EXPECT_EQ(agentLines, strings{"event " + n + " go\n"});   // written for the filter, handed on as ever

    ASSERT_TRUE(layer.set("Unset_Event_Filter", "go"));
    agentLines.clear();
    layer.event("go\n");
    EXPECT_EQ(commands, strings{"first\n"});
    EXPECT_TRUE(agentLines.empty());

    agentHeard = true;
    layer.event("heard %d\n", 1);
    EXPECT_EQ(agentLines, strings{"event " + n + " heard 1\n"});
}
