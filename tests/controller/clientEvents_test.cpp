// Events from the agent to the elements: a real timer layer built over the link raises "tick",
// which reaches the element registered under the layer's tag; queues, statistics and fatal
// errors as the element files them; unread events beyond the inbound limit.
#include "controllerTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace vq::test {
namespace {

// An element of the test suite that counts and keeps what reaches its class.
class countingElement : public networkElement {
public:
    countingElement(clientIf* link, const std::string& name) : networkElement("test", link, false) {
        setName(name);
    }
    bool onEvent(const std::string& text) override {
        if (gate) gate->wait();
        std::lock_guard g(m);
        handed.push_back(text);
        return true;
    }
    size_t count() {
        std::lock_guard g(m);
        return handed.size();
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return handed;
    }
    std::vector<std::string> queue(const std::string& id) {
        localLockGuard hold(getEventLock());
        auto found = getEventQueues().find(id);
        if (found == getEventQueues().end()) return {};
        return {found->second->texts.begin(), found->second->texts.end()};
    }
    std::shared_future<void>* gate = nullptr;

private:
    std::mutex m;
    std::vector<std::string> handed;
};

std::string eventFrame(const std::string& line) {
    return line + "\n-!-!-!-!-event-!-!-!-!-\n";
}

TEST(linkEvents, aTimerLayerOfTheAgentReachesItsElement) {
    runningAgent agent;
    recordingClient link;
    link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
    link.launch();
    link.connect();
    ASSERT_TRUE(link.waitState(clientConnected));

    countingElement timer(&link, "Tm");
    link.addElement(&timer);
    ASSERT_TRUE(link.sendCommand("new/\"Ph\" phy \"vq-none-ev\"", false, nullptr, nullptr));
    ASSERT_TRUE(link.sendCommand("new/\"Tm\" \"Ph\" \"timer\"", false, nullptr, nullptr));
    ASSERT_TRUE(timer.setParameter("Max_Event_Queue_Size", "10"));
    ASSERT_TRUE(timer.setRuntimeParameter("Add_Timers", "periodic 2 tick", nullptr));
    ASSERT_TRUE(eventually([&] { return timer.count() >= 40; }));
    EXPECT_EQ(timer.all().front(), "none/tick");
    EXPECT_EQ(timer.queue("none"), std::vector<std::string>(10, "tick"));

    // Statistics the layer reports become watcher rows and are not queued.
    ASSERT_TRUE(timer.setRuntimeParameter("Delete_Timers", "1", nullptr));
    ASSERT_TRUE(timer.setRuntimeParameter("Watch", "1", nullptr));
    ASSERT_TRUE(timer.setRuntimeParameter("Watcher", "none", nullptr));
    ASSERT_TRUE(eventually([&] {
        localLockGuard hold(timer.getEventLock());
        auto found = timer.getWatcherLists().find("none");
        return found != timer.getWatcherLists().end() && !found->second->variables.empty();
    }));
    for (const std::string& text : timer.queue("none")) EXPECT_EQ(text.find("Stats"), std::string::npos);
    for (const std::string& text : timer.all()) EXPECT_EQ(text.find("Stats"), std::string::npos);
    EXPECT_GE(link.logs.count("adding event 'tick' to 'Tm' (id:none)"), 1);

    link.shutdownAndWait();
    link.removeElement(&timer);
    agent->removeAllLayers();
}

// Without a connection: frames fed as the agent would send them.
TEST(linkEvents, unreadEventsBeyondTheLimitLoseTheOldest) {
    recordingClient link(nullptr, 3);
    link.launch();
    countingElement element(&link, "ev");
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    element.gate = &gate;
    link.addElement(&element);

    link.receiveData(eventFrame("event ev tick 1").data(), eventFrame("event ev tick 1").size());
    // (the element's inbound lock is held while it works, so only its queues are looked at)
    ASSERT_TRUE(eventually([&] { return element.queue("none").size() == 1; }));
    // The element is busy with its first event; 1100 more arrive meanwhile.
    std::string burst;
    for (int i = 2; i <= 1101; ++i) burst += eventFrame("event ev tick " + std::to_string(i));
    link.receiveData(burst.data(), burst.size());
    open.set_value();
    ASSERT_TRUE(eventually([&] { return element.count() == 1001; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto handed = element.all();
    ASSERT_EQ(handed.size(), 1001u);
    EXPECT_EQ(handed[0], "none/tick 1");
    EXPECT_EQ(handed[1], "none/tick 102");
    EXPECT_EQ(handed.back(), "none/tick 1101");
    link.shutdownAndWait();
    link.removeElement(&element);
}

// While its elements are busy the link keeps a bounded number of event lines for them: what goes
// beyond is counted, noted in its log and reported with the agent's own count of dropped events.
TEST(linkEvents, eventsTheLinkDropsItselfAreCountedAndReportedWithTheAgents) {
    struct reportingClient : recordingClient {
        using recordingClient::recordingClient;
        void onEventsDropped(uint64_t total) override { reported = total; }
        std::atomic<uint64_t> reported{0};
    };
    reportingClient link(nullptr, 3);
    link.launch();
    countingElement element(&link, "ev");
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    element.gate = &gate;
    link.addElement(&element);
    link.receiveData(eventFrame("event ev tick 0").data(), eventFrame("event ev tick 0").size());
    ASSERT_TRUE(eventually([&] { return element.queue("none").size() == 1; }));
    // The element is busy: the lines that arrive meanwhile wait for it, 300 of them beyond the
    // bound, the agent's note of 5 events it dropped last.
    constexpr size_t beyond = 300;
    std::string burst;
    for (size_t i = 1; i < client::maxUnroutedEvents + beyond; ++i) burst += eventFrame("event ev tick " + std::to_string(i));
    burst += eventFrame("event agent events_dropped 5");
    // In the pieces the connection reads.
    for (size_t at = 0; at < burst.size(); at += client::receiveChunk)
        link.receiveData(burst.data() + at, std::min(client::receiveChunk, burst.size() - at));
    open.set_value();
    ASSERT_TRUE(eventually([&] { return link.reported.load() == beyond + 5; })) << link.reported.load();
    EXPECT_EQ(link.getLinkDroppedEvents(), beyond);
    EXPECT_EQ(link.getAgentDroppedEvents(), 5u);
    EXPECT_EQ(link.logs.count("the link dropped 300 events its elements did not take in time (300 in all)"), 1)
        << link.logs.joined();
    link.shutdownAndWait();
    link.removeElement(&element);
}

TEST(linkEvents, idsTagsAliasesAndFatalErrors) {
    recordingClient link(nullptr, 3);
    link.launch();
    countingElement element(&link, "12");
    ASSERT_TRUE(element.setParameter("Alias", "twelve"));
    link.addElement(&element);
    std::atomic<int> fatal{0};
    element.setFatalHook([](const std::string&, const std::string&, const std::string& reason, void* context,
                            networkElement*) {
        if (reason == "\"Out of Resources\"") ++*static_cast<std::atomic<int>*>(context);
    },
                         &fatal);
    const std::string frames = eventFrame("event 12/3 call_established 1\nsecond line") +
                               eventFrame("event 12/ABC x") + eventFrame("event twelve y") +
                               eventFrame("event 12 Fatal_Error 12 0 \"Out of Resources\"") +
                               eventFrame("event 12 after") + eventFrame("event nobody z") +
                               eventFrame("event agent events_dropped 17") + eventFrame("event agent events_dropped 3") +
                               eventFrame("broken");
    // Split anywhere: frames are cut only once their status line is complete.
    for (size_t i = 0; i < frames.size(); i += 7) link.receiveData(frames.data() + i, std::min<size_t>(7, frames.size() - i));
    ASSERT_TRUE(eventually([&] { return element.queue("none").size() == 2; }));
    EXPECT_EQ(element.queue("3"), std::vector<std::string>{"call_established 1"});
    EXPECT_EQ(element.queue("abc"), std::vector<std::string>{"x"});
    EXPECT_EQ(element.queue("none"), (std::vector<std::string>{"y", "after"}));
    EXPECT_EQ(fatal.load(), 1);
    EXPECT_TRUE(eventually([&] { return link.logs.count("failed to add event 'z' to 'nobody'") == 1; }));
    // The agent's notes of events it dropped add up; they go to no element.
    EXPECT_TRUE(eventually([&] { return link.getAgentDroppedEvents() == 20; }));
    EXPECT_TRUE(eventually([&] { return link.logs.count("dropped 3 events that were not read in time (20 in all)") == 1; }));
    EXPECT_EQ(link.logs.count("to 'agent'"), 0);
    link.shutdownAndWait();
    link.removeElement(&element);
    link.removeAlias(&element);
}

// The replies paired with their requests, in the order they came.
struct replyRecord {
    client* link = nullptr;
    std::vector<std::pair<int32_t, std::string>> replies;
};

void recordReply(clientIf*, requestResult result, void* context) {
    auto* record = static_cast<replyRecord*>(context);
    record->replies.emplace_back(result.status, result.text);
    // The next request goes out once this one is answered, as the connection thread sends them.
    requestEntry next;
    record->link->takeNextRequest(next);
}

// The agent's bytes cut into pieces wherever they fall: inside a status line, between a body
// and its status line, a byte at a time, or megabytes in one piece. Every reply reaches its
// request and every event line its element, whole and in order.
TEST(linkFrames, framesComeOutWholeAndInOrderWhereverTheStreamIsCut) {
    const std::string ok = "-!-!-!-!-ok-!-!-!-!-\n", error = "-!-!-!-!-error-!-!-!-!-\n",
                      eventLine = "-!-!-!-!-event-!-!-!-!-\n";
    std::string stream;
    std::vector<size_t> statusLines;   // where each status line begins
    std::vector<std::pair<int32_t, std::string>> wantedReplies;
    std::vector<std::string> wantedEvents;
    auto frame = [&](const std::string& body, const std::string& status) {
        stream += body;
        statusLines.push_back(stream.size());
        stream += status;
    };
    for (int i = 0; i < 350; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 7) {
        case 0: frame("pong " + n + "\n", ok), wantedReplies.push_back({1, "pong " + n}); break;
        case 1: frame("bad " + n + "\nsecond line\n", error), wantedReplies.push_back({0, "bad " + n + "\nsecond line"}); break;
        case 2: frame("event ev tick " + n + "\n", eventLine), wantedEvents.push_back("none/tick " + n); break;
        case 3: frame("crlf " + n + "\r\n", ok), wantedReplies.push_back({1, "crlf " + n}); break;
        case 4: frame("", ok), wantedReplies.push_back({1, ""}); break;
        case 5: frame("half -!-!-!- marker " + n + "\n", ok), wantedReplies.push_back({1, "half -!-!-!- marker " + n}); break;
        default: {
            // Longer than the pieces the connection reads.
            const std::string body = std::string(30000 + size_t(i), 'x') + n;
            frame(body + "\n", ok);
            wantedReplies.push_back({1, body});
        }
        }
    }
    ASSERT_GT(stream.size(), 1500000u);

    // Where each table row cuts the stream (the ends of its pieces but the last).
    auto every = [&](size_t step) {
        std::vector<size_t> cuts;
        for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
        return cuts;
    };
    auto aroundStatusLines = [&](std::initializer_list<long> offsets) {
        std::vector<size_t> cuts;
        for (size_t line : statusLines)
            for (long d : offsets)
                if (long(line) + d > 0 && size_t(long(line) + d) < stream.size()) cuts.push_back(size_t(long(line) + d));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        return cuts;
    };
    const struct {
        const char* name;
        std::vector<size_t> cuts;
    } rows[] = {
        {"all at once", {}},
        {"a byte at a time", every(1)},
        {"seven bytes at a time", every(7)},
        {"the connection's read size", every(client::receiveChunk)},
        {"before each status line and its line end", aroundStatusLines({-2, -1, 0})},
        {"inside each status line", aroundStatusLines({1, 4, 9, 10, 12, 20})},
        {"right after each status line", aroundStatusLines({21, 24})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        recordingClient link(nullptr, 3);
        countingElement element(&link, "ev");
        link.addElement(&element);
        replyRecord record;
        record.link = &link;
        for (size_t i = 0; i < wantedReplies.size(); ++i) link.queueRequest("get \"ev\" \"x\"\n", recordReply, &record);
        requestEntry first;
        ASSERT_TRUE(link.takeNextRequest(first));
        size_t from = 0;
        for (size_t cut : row.cuts) {
            link.receiveData(stream.data() + from, cut - from);
            from = cut;
        }
        link.receiveData(stream.data() + from, stream.size() - from);
        while (link.eventPass()) {
        }
        ASSERT_EQ(record.replies.size(), wantedReplies.size());
        for (size_t i = 0; i < wantedReplies.size(); ++i) {
            EXPECT_EQ(record.replies[i].first, wantedReplies[i].first) << "reply " << i;
            EXPECT_EQ(record.replies[i].second, wantedReplies[i].second) << "reply " << i;
        }
        EXPECT_EQ(element.all(), wantedEvents);
        EXPECT_EQ(link.logs.count("without a request"), 0);
        link.removeElement(&element);
    }
}

} // namespace
} // namespace vq::test
