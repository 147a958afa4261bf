// What an element does with the events handed to it: queues per id, statistics as watcher rows,
// fatal errors as one hook call, rows for the Events view, and the saved dynamic configuration.
#include "fakeLink.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vq::test {
namespace {

std::vector<std::string> queued(networkElement& e, const std::string& id) {
    localLockGuard hold(e.getEventLock());
    auto found = e.getEventQueues().find(id);
    if (found == e.getEventQueues().end()) return {};
    return {found->second->texts.begin(), found->second->texts.end()};
}

TEST(elementEvents, eventsAreFiledUnderTheirLowerCasedId) {
    fakeLink link;
    testElement e(&link, "e");
    EXPECT_TRUE(e.event("5/call_established 1"));
    EXPECT_TRUE(e.event("ABC/tick"));
    EXPECT_TRUE(e.event("no id here"));
    EXPECT_TRUE(e.event("none/a/b"));
    EXPECT_EQ(queued(e, "5"), (std::vector<std::string>{"call_established 1"}));
    EXPECT_EQ(queued(e, "abc"), (std::vector<std::string>{"tick"}));
    EXPECT_EQ(queued(e, "none"), (std::vector<std::string>{"no id here", "a/b"}));
    // The class sees the whole handed-over text.
    EXPECT_EQ(e.handed, (std::vector<std::string>{"5/call_established 1", "ABC/tick", "no id here", "none/a/b"}));

    // Ids are compared as given: the capital form names no queue.
    e.emptyQueue("ABC");
    EXPECT_EQ(queued(e, "abc").size(), 1u);
    e.emptyQueue("abc");
    EXPECT_TRUE(queued(e, "abc").empty());
}

TEST(elementEvents, aFullQueueLosesItsOldestText) {
    fakeLink link;
    testElement e(&link, "e");
    ASSERT_TRUE(e.setParameter("Max_Event_Queue_Size", "10"));
    for (int i = 1; i <= 25; ++i) e.event("none/tick " + std::to_string(i));
    auto texts = queued(e, "none");
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts.front(), "tick 16");
    EXPECT_EQ(texts.back(), "tick 25");
    // Each text let go unread is counted.
    EXPECT_EQ(e.getDroppedEventCount(), 15u);

    // The inbound queue of the link keeps at most 1000 unread lines.
    for (int i = 1; i <= 1001; ++i) e.addInboundEvent("none/x " + std::to_string(i));
    EXPECT_EQ(e.getInboundQueue().size(), 1000u);
    EXPECT_EQ(e.getInboundQueue().front(), "none/x 2");
}

struct hookRecord {
    std::vector<std::string> fatal, watch, events;
};

void recordView(watcherElement* w, eventElement* ev, eventElement* cmd, const std::string& id, void* context,
                networkElement*) {
    auto* r = static_cast<hookRecord*>(context);
    if (w) r->watch.push_back(id + ":" + w->variable + "=" + w->value + "#" + std::to_string(w->count));
    if (ev) r->events.push_back(id + ":" + ev->text);
    EXPECT_EQ(cmd, nullptr);
}

TEST(elementEvents, statisticsBecomeWatcherRowsAndAreNotQueued) {
    fakeLink link;
    testElement e(&link, "e");
    hookRecord r;
    e.setViewHook(recordView, &r);
    EXPECT_TRUE(e.event("Stats 3 Messages 12"));
    EXPECT_TRUE(e.event("Stats 3 Messages 14"));
    // With Show_Events off ordinary events give no rows; statistics still do.
    EXPECT_TRUE(e.event("7/plain event"));
    EXPECT_EQ(r.watch, (std::vector<std::string>{"3:Messages=12#1", "3:Messages=14#2"}));
    EXPECT_TRUE(r.events.empty());
    auto& list = e.getWatcherLists()["3"];
    ASSERT_TRUE(list);
    EXPECT_DOUBLE_EQ(list->variables.at("Messages").mean, 13.0);
    EXPECT_TRUE(queued(e, "none").empty());
    EXPECT_EQ(e.handed, (std::vector<std::string>{"7/plain event"}));

    e.setParameter("Show_Events", "1");
    e.event("7/second");
    EXPECT_EQ(r.events, (std::vector<std::string>{"7:second"}));
    EXPECT_EQ(e.getEventRows()["7"]->rows.size(), 1u);
}

TEST(elementEvents, aFatalErrorCallsTheHookOnceAndReleasesTheLock) {
    fakeLink link;
    testElement e(&link, "e");
    hookRecord r;
    e.setFatalHook(
        [](const std::string& tag, const std::string& access, const std::string& reason, void* context,
           networkElement*) { static_cast<hookRecord*>(context)->fatal.push_back(tag + "|" + access + "|" + reason); },
        &r);
    EXPECT_TRUE(e.event("Fatal_Error 4 7 \"Out of Resources\""));
    EXPECT_EQ(r.fatal, (std::vector<std::string>{"4|7|\"Out of Resources\""}));
    EXPECT_TRUE(e.handed.empty());
    EXPECT_TRUE(queued(e, "none").empty());

    // Another thread can take the event lock: it was released.
    auto other = std::async(std::launch::async, [&] {
        localLockGuard hold(e.getEventLock());
        return hold.ok();
    });
    EXPECT_TRUE(other.get());
    e.event("next");
    EXPECT_EQ(queued(e, "none"), (std::vector<std::string>{"next"}));

    // A lone word is an ordinary event.
    e.event("Fatal_Error");
    EXPECT_EQ(queued(e, "none").back(), "Fatal_Error");
    EXPECT_EQ(r.fatal.size(), 1u);
}

TEST(elementEvents, resetAllEmptiesTheQueuesOnlyWhenTheAgentConfirms) {
    fakeLink link;
    testElement e(&link, "e 1");
    e.event("a/x");
    EXPECT_FALSE(e.resetAll());
    EXPECT_EQ(queued(e, "a").size(), 1u);
    link.replies["reset \"e 1\""] = "ok";
    EXPECT_TRUE(e.resetAll());
    EXPECT_TRUE(e.getEventQueues().empty());
}

TEST(elementEvents, savedConfigurationKeepsOnlyRuntimeOnlyLines) {
    fakeLink link;
    testElement e(&link, "e");
    const std::string listing = "set 3 Debug_Log_Level 7\nset 3 Queue_In_Size 300\n"
                                "set 3 codec pcmu Packet_Duration 20\nread 3 Max_Instances 1";
    EXPECT_TRUE(e.applyRuntimeParameters(listing));
    EXPECT_EQ(e.getRuntimeDump(),
              "read 3 Max_Instances 1\nset 3 codec pcmu Packet_Duration 20\nset 3 Queue_In_Size 300\n");

    link.replies["get \"e\""] = "set 3 Blocked 1";
    EXPECT_FALSE(e.loadRuntimeParameters(nullptr));   // not made
    e.setMade(true);
    EXPECT_TRUE(e.loadRuntimeParameters(nullptr));
    EXPECT_EQ(e.getRuntimeDump(), "set 3 Blocked 1\n");
}

} // namespace
} // namespace vq::test
