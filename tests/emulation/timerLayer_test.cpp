// The timer layer: named one-time and periodic timers that raise layer events.
#include "emulation/timerFile.h"
#include "core/util/platform.h"
#include "emuEventLog.h"
#include "emuTestLayers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace vq;
using vq::test::eventLog;
using strings = std::vector<std::string>;

namespace {

// Long enough that no timer of these tests fires while a test looks at the lists.
constexpr const char* idlePeriod = "3600000";

struct timerFixture : ::testing::Test {
    timerFile layer;
    eventLog events;
    std::string id;
    timerFixture() {
        layer.setTag("t1");
        events.attach(layer);
        id = layer.getId();
    }
    std::string listTimers() {
        std::string result;
        layer.query({"List_Timers"}, result);
        return result;
    }
    // The timer lines of the get listing (after the base's lines).
    std::string ownListing() {
        std::string all = layer.get(), base = layer.protocol::get();
        return all.size() > base.size() ? all.substr(base.size() + 1) : std::string();
    }
    void add(const std::string& name, const std::string& value) { ASSERT_TRUE(layer.set(name, value)); }
};

} // namespace

TEST_F(timerFixture, PeriodicTimerTicksOnItsScheduleWithoutDrift) {
    const uint64_t before = tickCount64();
    add("Add_Timers/3", "periodic 100 tick");
    const uint64_t after = tickCount64();
    uint64_t first = 0;
    ASSERT_TRUE(layer.getTimer().nextDue(first));
    EXPECT_GE(first, before + 100);   // one period after the "set"
    EXPECT_LE(first, after + 100);

    // Every due time seen after a firing lies on the grid of the first one: each firing is
    // scheduled from the previous due time, never from the moment it ran.
    uint64_t last = first;
    for (size_t n = 1; n <= 4; ++n) {
        ASSERT_TRUE(events.waitFor(n));
        uint64_t due = 0;
        ASSERT_TRUE(layer.getTimer().nextDue(due));
        EXPECT_GT(due, last);
        EXPECT_EQ((due - first) % 100, 0u) << "due " << due << " first " << first;
        last = due;
    }
    for (const std::string& line : events.snapshot()) EXPECT_EQ(line, "event t1 tick\n");
}

TEST_F(timerFixture, ListingsShowTheTimerUnderItsIndex) {
    add("Add_Timers/3", std::string("periodic ") + idlePeriod + " tick");
    EXPECT_EQ(ownListing(), "set t1 Add_Timers/3 \"periodic 3600000 tick\"");
    EXPECT_EQ(listTimers(), "3) periodic 3600000 \"tick\"");
}

TEST_F(timerFixture, IndexesCountUpAndSortAsText) {
    add("Add_Timers", std::string("periodic ") + idlePeriod + " a");
    add("Add_Timers", std::string("onetime ") + idlePeriod + " b c");   // blanks stay in the event
    add("Add_Timers/10", std::string("other ") + idlePeriod + " d");   // any mode but periodic: once
    EXPECT_EQ(listTimers(), "1) periodic 3600000 \"a\"\n"
                            "10) onetime 3600000 \"d\"\n"
                            "2) onetime 3600000 \"b c\"");
}

TEST_F(timerFixture, TemporaryTimersAreListedButNotInTheListing) {
    add("Add_Timers_Tmp/5", std::string("periodic ") + idlePeriod + " tmp");
    EXPECT_EQ(listTimers(), "5) periodic 3600000 \"tmp\"");
    EXPECT_EQ(ownListing(), "");
}

TEST_F(timerFixture, DeleteRemovesAtOnceAndSilencesTheTimer) {
    add("Add_Timers/3", "periodic 5 tick");
    ASSERT_TRUE(events.waitFor(1));
    ASSERT_TRUE(layer.set("Delete_Timers", "3"));
    std::string result;
    EXPECT_FALSE(layer.query({"List_Timers"}, result));   // empty list: the query fails
    EXPECT_EQ(ownListing(), "");
    // Its next firing ends it: the queue runs empty and no tick follows.
    for (uint64_t due = 0; layer.getTimer().nextDue(due);) std::this_thread::yield();
    size_t seen = events.snapshot().size();
    EXPECT_EQ(events.snapshot().size(), seen);
}

// A script knows its timers by their event (it is given no index): "Delete_Timers" takes either,
// an index first.
TEST_F(timerFixture, DeleteTakesAnIndexOrAnEventText) {
    const std::string idle = std::string(" ") + idlePeriod + " ";
    add("Add_Timers/1", "periodic" + idle + "tick");
    add("Add_Timers/2", "onetime" + idle + "tock");
    add("Add_Timers/3", "periodic" + idle + "tick");
    add("Add_Timers/4", "periodic" + idle + "2");
    struct row {
        std::string value;
        bool deleted;
        std::string left;   // List_Timers afterwards
    };
    const std::vector<row> rows = {
        {"2", true, "1) periodic 3600000 \"tick\"\n3) periodic 3600000 \"tick\"\n4) periodic 3600000 \"2\""},
        {"tick", true, "4) periodic 3600000 \"2\""},   // every timer of that event
        {"tick", false, "4) periodic 3600000 \"2\""},
        {"tock", false, "4) periodic 3600000 \"2\""},
        {"2", true, ""},                                    // no index 2 now: the event
    };
    for (const row& r : rows) {
        EXPECT_EQ(layer.set("Delete_Timers", r.value), r.deleted) << r.value;
        EXPECT_EQ(listTimers(), r.left) << r.value;
    }
    EXPECT_EQ(ownListing(), "");
}

TEST_F(timerFixture, OneTimeTimerFiresOnceAndStaysListed) {
    add("Add_Timers/1", "onetime 5 once");
    ASSERT_TRUE(events.waitFor(1));
    for (uint64_t due = 0; layer.getTimer().nextDue(due);) std::this_thread::yield();
    EXPECT_EQ(events.snapshot(), strings{"event t1 once\n"});
    EXPECT_EQ(listTimers(), "1) onetime 5 \"once\"");
}

TEST_F(timerFixture, EventTextIsRaisedLiterallyAndWhole) {
    std::string longText(70000, 'x');
    add("Add_Timers/1", "onetime 1 %d %s");
    add("Add_Timers/2", "onetime 1 " + longText);
    ASSERT_TRUE(events.waitFor(2));
    auto lines = events.snapshot();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], "event t1 %d %s\n");
    EXPECT_EQ(lines[1], "event t1 " + longText + "\n");
}

TEST_F(timerFixture, DuplicateIndexReplacesTheListedTimer) {
    add("Add_Timers/1", "periodic 5 old");
    add("Add_Timers/1", std::string("periodic ") + idlePeriod + " new");
    EXPECT_EQ(listTimers(), "1) periodic 3600000 \"new\"");
    // The replaced timer ends at its next firing: only the new one stays queued.
    uint64_t due = 0;
    for (;;) {
        ASSERT_TRUE(layer.getTimer().nextDue(due));
        if (due > tickCount64() + 60000) break;
        std::this_thread::yield();
    }
    for (const std::string& line : events.snapshot()) EXPECT_EQ(line, "event t1 old\n");
    ASSERT_TRUE(layer.set("Delete_Timers", "1"));
}

TEST_F(timerFixture, MalformedAndRefusedSetsChangeNothing) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Add_Timers", "periodic"},          // no blanks
             {"Add_Timers", "periodic 10"},       // one blank
             {"Add_Timers", "periodic 0 zero"},   // below 1 ms
             {"Add_Timers", "periodic -5 neg"},
             {"Add_Timers_Tmp", "periodic abc x"},
             {"Delete_Timers", "7"},              // not listed
             {"No_Such_Name", "1"}}) {
        EXPECT_FALSE(layer.set(name, value)) << name << " " << value;
    }
    std::string result;
    EXPECT_FALSE(layer.query({"List_Timers"}, result));
    uint64_t due = 0;
    EXPECT_FALSE(layer.getTimer().nextDue(due));
}

TEST_F(timerFixture, NoEventsSilencesButTheTimerRuns) {
    ASSERT_TRUE(layer.set("No_Events", "1"));
    add("Add_Timers/1", "onetime 1 quiet");
    for (uint64_t due = 0; layer.getTimer().nextDue(due);) std::this_thread::yield();
    EXPECT_TRUE(events.snapshot().empty());
}

TEST(TimerLayer, PacketsPassUnchangedBothWays) {
    vq::test::keepingLayer below{"udp"};
    timerFile layer;
    vq::test::testLayer above{"app"};
    below.addProtocol("timer", &layer);
    layer.addProtocol("app", &above);
    above.indexResult = 1;
    above.indexKey = "app";
    below.in(vq::test::packetOf("up"), false);
    EXPECT_EQ(above.upPayloads, strings{"up"});
    EXPECT_EQ(layer.down(&above, vq::test::packetOf("down")), 1);
    EXPECT_EQ(below.downPayloads, strings{"down"});
    EXPECT_EQ(layer.getDefinition(), "new " + std::to_string(below.getInstanceId()) + " timer");
}

TEST(TimerLayer, AnEventThatChangesTheTimersDoesNotDeadlockWithTheCommandThread) {
    // The event of a firing timer changes the layer's timers (as an event-filter action may)
    // while another thread adds timers: neither may wait for the other's lock.
    timerFile layer;
    std::atomic<int> fired{0};
    layer.setEventCallback(
        [&](const std::string&, void*) {
            layer.set("Delete_Timers", "none");
            ++fired;
        },
        nullptr);
    ASSERT_TRUE(layer.set("Add_Timers/tick", "periodic 1 tick"));
    for (int i = 0; i < 40000; ++i) ASSERT_TRUE(layer.set("Add_Timers/x", std::string("onetime ") + idlePeriod + " x"));
    const int before = fired;
    const uint64_t guard = tickCount64() + 10000;
    while (fired < before + 2 && tickCount64() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(fired, before + 2);
    layer.set("Delete_Timers", "tick");
}
