// The older framework's message queue: order, retries, waiting inserts, the end message and the
// wait table.
#include "framework/Queue.h"
#include "frameworkTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <regex>
#include <map>
#include <thread>

using namespace vq;
using framework_test::collecting;
using framework_test::settableClock;
using framework_test::waitUntil;
using namespace std::chrono;

namespace {

// Records what reaches Process and in which pass; refuses each id in `refuse` as often as it
// says there (set before the queue runs).
class recordingQueue : public collecting<Queue> {
public:
    explicit recordingQueue(int level = 2) : collecting<Queue>("q", nullptr, level) {}
    ~recordingQueue() override { StopTimer(); }

    struct seen {
        int id;
        uintptr_t payload;
        int pass;
    };
    std::map<int, int> refuse;
    std::atomic<int> passes{0};

    void OnTimer() override
    {
        ++passes;
        Queue::OnTimer();
    }
    bool Process(int id, uintptr_t payload) override
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({id, payload, passes.load()});
        auto it = refuse.find(id);
        if (it == refuse.end() || it->second == 0)
            return true;
        --it->second;
        return false;
    }
    std::vector<seen> processed()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    int waitTableSize()
    {
        LockHold hold(waitTableLock);
        return waitTable ? waitTable->GetCount() : 0;
    }

private:
    std::mutex lock;
    std::vector<seen> calls;
};

// The data id a line of the form "... [DataId: %X]" names, -1 when none.
long dataIdOf(const std::string& line)
{
    const size_t at = line.find("[DataId: ");
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 9, nullptr, 16);
}

} // namespace

TEST(Queue, logsToStandardOutputWithTheLocalDateAndTime)
{
    Queue q("q", nullptr, 2);
    EXPECT_EQ(q.GetLogFile(), stdout);
    EXPECT_EQ(q.GetTimerRate(), 20u);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(q.Activate());
    q.Deactivate();
    const std::string out = testing::internal::GetCapturedStdout();

    std::smatch m;
    const std::regex activated(R"((\d\d-\d\d-\d{4}) (\d\d):(\d\d):(\d\d)\.\d{3}:q Queue activated\n)");
    ASSERT_TRUE(std::regex_search(out, m, activated)) << out;
    FILE* date = popen("date '+%m-%d-%Y %H %M %S'", "r");
    ASSERT_NE(date, nullptr);
    char day[16] = {};
    int h = 0, min = 0, sec = 0;
    ASSERT_EQ(std::fscanf(date, "%15s %d %d %d", day, &h, &min, &sec), 4);
    pclose(date);
    EXPECT_EQ(m[1].str(), day);
    const int logged = std::stoi(m[2]) * 3600 + std::stoi(m[3]) * 60 + std::stoi(m[4]);
    const int now = h * 3600 + min * 60 + sec;
    EXPECT_LE((now - logged + 86400) % 86400, 2) << out;
    EXPECT_NE(out.find(":q Queue deactivated\n"), std::string::npos);
    EXPECT_NE(out.find(":q Inserting msg '65535' [DataId: "), std::string::npos);
}

TEST(Queue, messagesArriveInOrderInOnePassAndRefusedOnesComeBack)
{
    recordingQueue q;
    q.refuse = {{2, 1}};
    q.Insert(1, 0x10, false);
    q.Insert(2, 0x20, false);
    q.Insert(3, 0x30, false);
    ASSERT_TRUE(q.Activate());
    ASSERT_TRUE(waitUntil([&] { return q.count("Done '2'") == 2; }));
    const auto calls = q.processed();
    EXPECT_EQ(calls[0].id, 1);
    EXPECT_EQ(calls[1].id, 2);
    EXPECT_EQ(calls[2].id, 3);
    EXPECT_EQ(calls[0].pass, calls[2].pass);
    EXPECT_EQ(calls[1].payload, 0x20u);
    EXPECT_EQ(calls[3].id, 2);   // tried again in a later pass, with its payload
    EXPECT_GT(calls[3].pass, calls[1].pass);
    EXPECT_EQ(calls[3].payload, 0x20u);
    q.Deactivate();

    // The retried message keeps its data id.
    long inserted = -1, notDone = -1, retried = -1;
    for (const std::string& l : q.lines()) {
        if (l.find("Inserting msg '2'") != std::string::npos)
            inserted = dataIdOf(l);
        if (l.find("Not Done '2'") != std::string::npos && notDone < 0)
            notDone = dataIdOf(l);
        if (l.find("Done '2'") != std::string::npos && l.find("Not Done") == std::string::npos)
            retried = dataIdOf(l);
    }
    EXPECT_NE(inserted, -1);
    EXPECT_EQ(notDone, inserted);
    EXPECT_EQ(retried, inserted);
}

TEST(Queue, aWaitingInsertReturnsOnceItsMessageIsDone)
{
    recordingQueue q;
    ASSERT_TRUE(q.Activate());
    const auto start = steady_clock::now();
    EXPECT_TRUE(q.Insert(42, 0, true));
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 2000);
    EXPECT_EQ(q.count("Found '"), 1);
    EXPECT_EQ(q.count("' for '42'"), 1);
    EXPECT_EQ(q.processed().size(), 1u);
    EXPECT_EQ(q.waitTableSize(), 1);
    q.Deactivate();
}

TEST(Queue, aWaitingInsertGivesUpAfterTenSeconds)
{
    recordingQueue q;
    q.refuse = {{5, 1000000}};
    ASSERT_TRUE(q.Activate());
    const auto start = steady_clock::now();
    EXPECT_TRUE(q.Insert(5, 0, true));
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_GE(waited, 9500);
    EXPECT_LT(waited, 13000);
    EXPECT_EQ(q.count("Timeout: Looking for '"), 1);
    EXPECT_EQ(q.count("' for '5', failed"), 1);
    EXPECT_EQ(q.count("Found '"), 0);
    q.Deactivate();
}

// A wake runs a pass between two ticks: on a queue that ticks once a second, five messages,
// each woken and done before the next is inserted, take far less than the four seconds their
// ticks alone would (one pass each, none of them a tick).
TEST(Queue, aWokenMessageIsDoneBeforeTheNextTick)
{
    recordingQueue q;
    q.SetTimerRate(1);
    ASSERT_TRUE(q.Activate());
    const auto start = steady_clock::now();
    for (size_t i = 1; i <= 5; ++i) {
        q.Insert(int(i), 0, false);
        q.Wake();
        ASSERT_TRUE(waitUntil([&] { return q.processed().size() == i; }));
    }
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 3500);
    q.Deactivate();
}

TEST(Queue, theEndMessageStopsTheThreadOnlyWhenRefused)
{
    recordingQueue keeps;
    ASSERT_TRUE(keeps.Activate());
    keeps.Insert(QUEUE_MSG_END, 0, true);
    keeps.Insert(7, 0, true);
    EXPECT_EQ(keeps.processed().size(), 2u);
    EXPECT_EQ(keeps.count("QUEUE_MSG_END"), 0);
    keeps.Deactivate();

    recordingQueue ends;
    ends.refuse = {{QUEUE_MSG_END, 1000000}};
    ASSERT_TRUE(ends.Activate());
    ends.Insert(QUEUE_MSG_END, 0, false);
    ASSERT_TRUE(waitUntil([&] { return ends.count("BasicObject timer thread terminated") == 1; }));
    EXPECT_EQ(ends.count("QUEUE_MSG_END: Terminating thread"), 1);
    ends.Insert(8, 0, false);
    std::this_thread::sleep_for(milliseconds(120));
    EXPECT_EQ(ends.processed().size(), 1u);   // nobody takes the 8 any more
    ends.Deactivate();
}

TEST(Queue, theWaitTableKeepsNothingThirtySecondsOld)
{
    settableClock clock(1000000);
    recordingQueue q;
    ASSERT_TRUE(q.Activate());
    q.Insert(1, 0, true);
    clock.advance(20);
    q.Insert(2, 0, true);
    EXPECT_EQ(q.waitTableSize(), 2);
    clock.advance(10);   // the first entry is 30 s old now, the second 10 s
    q.Insert(3, 0, false);
    EXPECT_EQ(q.waitTableSize(), 1);
    EXPECT_EQ(q.count("WaitTable WOLQremoved"), 0);
    clock.advance(30);
    q.Insert(4, 0, false);
    EXPECT_EQ(q.waitTableSize(), 0);
    EXPECT_EQ(q.count("WaitTable WOLQremoved"), 1);
    q.Deactivate();
}

// Only a waiting Insert reads the wait table: a busy queue whose messages nobody waits for
// keeps no entries (memory would grow with the message rate), and a waiter among them still
// finds its message done.
TEST(Queue, theWaitTableKeepsOnlyMessagesSomeoneWaitsFor)
{
    recordingQueue q(0);
    ASSERT_TRUE(q.Activate());
    constexpr size_t count = 2000;
    for (size_t i = 0; i < count; ++i)
        q.Insert(int(i % 1000), i, false);
    q.Wake();
    ASSERT_TRUE(waitUntil([&] { return q.processed().size() == count; }));
    EXPECT_EQ(q.waitTableSize(), 0);

    std::thread other([&] {
        for (size_t i = 0; i < count; ++i)
            q.Insert(1, i, false);
    });
    EXPECT_TRUE(q.Insert(5000, 0, true));
    other.join();
    ASSERT_TRUE(waitUntil([&] { return q.processed().size() == 2 * count + 1; }));
    const auto calls = q.processed();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.id == 5000; }), 1);
    EXPECT_EQ(q.waitTableSize(), 1);
    q.Deactivate();
}

// A waiter that gave up reads the table no more: its message, done later, leaves no entry.
TEST(Queue, aMessageDoneAfterItsWaiterGaveUpLeavesNoEntry)
{
    class holdingQueue : public collecting<Queue> {
    public:
        holdingQueue() : collecting<Queue>("q", nullptr, 2) {}
        ~holdingQueue() override { StopTimer(); }
        bool Process(int, uintptr_t) override
        {
            ++calls;
            return !holding;
        }
        std::atomic<bool> holding{true};
        std::atomic<int> calls{0};
        int waitTableSize()
        {
            LockHold hold(waitTableLock);
            return waitTable ? waitTable->GetCount() : 0;
        }
    } q;
    ASSERT_TRUE(q.Activate());
    EXPECT_TRUE(q.Insert(5, 0, true));
    EXPECT_EQ(q.count("Timeout: Looking for '"), 1);
    q.holding = false;
    ASSERT_TRUE(waitUntil([&] { return q.count("Done '5'") - q.count("Not Done '5'") == 1; }));
    EXPECT_EQ(q.waitTableSize(), 0);
    q.Deactivate();
}
