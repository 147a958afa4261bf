#include "core/eventTimer.h"
#include "core/loggingIf.h"
#include "core/util/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vq;
using namespace std::chrono_literals;

namespace {

// Waits (generously) for a condition that the event thread makes true; guards against hangs,
// asserts nothing about speed.
template <class Pred>
bool eventually(Pred pred)
{
    for (int i = 0; i < 20000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Records every firing: the due time the event carried and the clock when it ran.
struct firingLog {
    std::mutex m;
    std::vector<uint64_t> due;
    std::vector<uint64_t> firedAt;

    event::callbackFn recorder()
    {
        return [this](event& e) {
            std::lock_guard<std::mutex> g(m);
            due.push_back(e.dueTime);
            firedAt.push_back(tickCount64());
            return true;
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return due.size();
    }
};

double threadCpuMs(pthread_t thread)
{
    clockid_t cid;
    if (pthread_getcpuclockid(thread, &cid) != 0) return -1;
    timespec ts{};
    clock_gettime(cid, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

TEST(eventTimer, OneShotFiresOnceAtItsDueTime)
{
    eventTimer timer;
    firingLog once, later;
    uint64_t before = tickCount64();
    timer.addEvent(0, 20, once.recorder());
    uint64_t after = tickCount64();
    timer.addEvent(0, 60, later.recorder());

    ASSERT_TRUE(eventually([&] { return later.count() == 1; }));
    ASSERT_EQ(once.count(), 1u);
    EXPECT_GE(once.due[0], before + 20);
    EXPECT_LE(once.due[0], after + 20);
    EXPECT_GE(once.firedAt[0], once.due[0]);  // never early
    EXPECT_GE(later.firedAt[0], later.due[0]);
}

TEST(eventTimer, PeriodicKeepsItsCadenceOverAHundredPeriodsDespiteAStall)
{
    eventTimer timer;
    firingLog log;
    auto record = log.recorder();
    int firings = 0;
    uint64_t before = tickCount64();
    int32_t id = timer.addEvent(1, 5, [&](event& e) {
        record(e);
        if (++firings == 10) std::this_thread::sleep_for(40ms);  // one late firing
        return true;
    });
    ASSERT_TRUE(eventually([&] { return log.count() >= 101; }));
    timer.removeEvent(id);

    std::lock_guard<std::mutex> g(log.m);
    EXPECT_GE(log.due[0], before + 5);
    for (size_t k = 0; k <= 100; ++k) {
        EXPECT_EQ(log.due[k], log.due[0] + 5 * k) << "firing " << k;
        EXPECT_GE(log.firedAt[k], log.due[k]) << "firing " << k;
    }
}

TEST(eventTimer, IdsAreNumberedPerTimerUnlessGiven)
{
    eventTimer timer;
    struct {
        int32_t given;
        int32_t expected;
    } cases[] = {{0, 1}, {0, 2}, {42, 42}, {0, 3}, {-5, -5}, {0, 4}};
    for (const auto& c : cases) EXPECT_EQ(timer.addEvent(0, 100000, nullptr, nullptr, c.given), c.expected);

    eventTimer other;
    EXPECT_EQ(other.addEvent(0, 100000, nullptr), 1);
}

TEST(eventTimer, RemoveEventStopsEveryEventSharingTheId)
{
    eventTimer timer;
    std::atomic<int> a{0}, b{0}, c{0};
    timer.addEvent(1, 2, [&](event&) { return ++a, true; }, nullptr, 7);
    timer.addEvent(1, 3, [&](event&) { return ++b, true; }, nullptr, 7);
    timer.addEvent(1, 2, [&](event&) { return ++c, true; }, nullptr, 8);
    ASSERT_TRUE(eventually([&] { return a > 0 && b > 0 && c > 0; }));

    timer.removeEvent(7);
    timer.removeEvent(12345);  // not queued: nothing happens
    int aSeen = a, bSeen = b, cSeen = c;
    ASSERT_TRUE(eventually([&] { return c >= cSeen + 5; }));  // id 8 goes on
    EXPECT_EQ(a, aSeen);
    EXPECT_EQ(b, bSeen);

    timer.clearEvents();
    cSeen = c;
    std::atomic<bool> probe{false};
    timer.addEvent(0, 20, [&](event&) { return probe = true, true; });
    ASSERT_TRUE(eventually([&] { return probe.load(); }));
    EXPECT_EQ(c, cSeen);
}

TEST(eventTimer, PeriodicEventRemovedInsideItsOwnCallbackDoesNotFireAgain)
{
    eventTimer timer;
    std::atomic<int> self{0}, cleared{0}, victim{0};
    // Removing its own id inside its callback stops it at once.
    timer.addEvent(1, 2, [&](event& e) {
        ++self;
        timer.removeEvent(e.id);
        return true;
    }, nullptr, 5);
    // So does clearing the whole queue from the callback.
    eventTimer other;
    other.addEvent(1, 2, [&](event&) {
        ++cleared;
        other.clearEvents();
        return true;
    });
    // Removing another event's id from a callback stops that event.
    int32_t victimId = timer.addEvent(1, 2, [&](event&) { return ++victim, true; });
    ASSERT_TRUE(eventually([&] { return victim > 0; }));
    std::atomic<bool> removed{false};
    timer.addEvent(0, 0, [&](event&) {
        timer.removeEvent(victimId);
        removed = true;
        return true;
    });
    ASSERT_TRUE(eventually([&] { return removed.load() && self > 0 && cleared > 0; }));
    // A periodic marker shows that the timers went on firing meanwhile.
    std::atomic<int> marker{0};
    timer.addEvent(1, 2, [&](event&) { return ++marker, true; });
    int seen = victim;
    ASSERT_TRUE(eventually([&] { return marker >= 10; }));
    EXPECT_EQ(self, 1);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(victim, seen);
    uint64_t due = 0;
    EXPECT_FALSE(other.nextDue(due));
}

TEST(eventTimer, OneThreadServesEveryTimer)
{
    constexpr int N = 4;
    std::vector<std::thread::id> servedBy(N);
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<eventTimer>> timers;  // destroyed first: callbacks use the above
    for (int i = 0; i < N; ++i) {
        timers.push_back(std::make_unique<eventTimer>());
        timers.back()->addEvent(i % 2, 3 + i, [&, i](event&) {
            if (servedBy[i] == std::thread::id()) {
                servedBy[i] = std::this_thread::get_id();
                ++done;
            }
            return true;
        });
    }
    ASSERT_NE(eventThread::current(), nullptr);
    ASSERT_TRUE(eventually([&] { return done == N; }));
    for (int i = 1; i < N; ++i) EXPECT_EQ(servedBy[i], servedBy[0]);
    EXPECT_NE(servedBy[0], std::this_thread::get_id());
}

TEST(eventTimer, LastTimerEndsTheThreadAndANewTimerStartsAnother)
{
    ASSERT_EQ(eventThread::current(), nullptr);
    {
        eventTimer timer;
        EXPECT_NE(eventThread::current(), nullptr);
    }
    EXPECT_EQ(eventThread::current(), nullptr);

    eventTimer timer;
    EXPECT_NE(eventThread::current(), nullptr);
    std::atomic<bool> fired{false};
    timer.addEvent(0, 0, [&](event&) { return fired = true, true; });
    EXPECT_TRUE(eventually([&] { return fired.load(); }));
}

TEST(eventTimer, DestroyingATimerWithQueuedEventsRunsNoCallbackAfterwards)
{
    for (int round = 0; round < 40; ++round) {
        auto hits = std::make_unique<std::atomic<int>>(0);
        auto timer = std::make_unique<eventTimer>();
        auto bump = [](event& e) {
            ++*static_cast<std::atomic<int>*>(e.data);
            return true;
        };
        for (int i = 0; i < 5; ++i) timer->addEvent(1, 1, bump, hits.get());
        timer->addEvent(0, 0, bump, hits.get());
        timer->addEvent(0, 100000, bump, hits.get());
        if (round % 2) {
            ASSERT_TRUE(eventually([&] { return *hits > 3; }));
        }
        timer.reset();
        hits.reset();  // a callback still running after this would be caught by ASan
    }
}

TEST(eventTimer, ExceptionInACallbackIsCountedAndTheThreadGoesOn)
{
    eventTimer timer, other;
    std::atomic<int> periodicRuns{0};
    timer.addEvent(0, 0, [](event&) -> bool { throw std::runtime_error("one-shot failure"); });
    timer.addEvent(1, 2, [&](event&) -> bool {
        ++periodicRuns;
        throw 17;
    });
    ASSERT_TRUE(eventually([&] { return periodicRuns >= 3; }));  // the failing event keeps its schedule

    std::atomic<bool> fired{false};
    other.addEvent(0, 5, [&](event&) { return fired = true, true; });
    ASSERT_TRUE(eventually([&] { return fired.load(); }));
    EXPECT_GE(timer.callbackFailures(), 4u);
    EXPECT_EQ(other.callbackFailures(), 0u);
}

TEST(eventTimer, IdleThreadUsesNoCpu)
{
    eventTimer timer;
    pthread_t thread{};
    std::atomic<bool> known{false};
    timer.addEvent(0, 0, [&](event&) {
        thread = pthread_self();
        known = true;
        return true;
    });
    ASSERT_TRUE(eventually([&] { return known.load(); }));

    // Once with an event queued far ahead (a polling thread would spin), once with none.
    for (bool queued : {true, false}) {
        if (queued) {
            timer.addEvent(1, 600000, nullptr);
        } else {
            timer.clearEvents();
        }
        std::this_thread::sleep_for(20ms);
        double start = threadCpuMs(thread);
        ASSERT_GE(start, 0);
        std::this_thread::sleep_for(300ms);
        double used = threadCpuMs(thread) - start;
        EXPECT_LT(used, 30.0) << (queued ? "with an event queued" : "with an empty queue");
    }
}

TEST(eventTimer, CallbacksMayCreateAndDestroyTimersWhileOtherThreadsDoToo)
{
    eventTimer timer;
    std::atomic<int> runs{0};
    timer.addEvent(1, 1, [&](event&) {
        eventTimer inner;
        inner.addEvent(0, 0, nullptr);
        ++runs;
        return true;
    });
    std::thread churn([] {
        for (int i = 0; i < 200; ++i) {
            eventTimer t;
            t.addEvent(1, 1, nullptr);
        }
    });
    churn.join();
    EXPECT_TRUE(eventually([&] { return runs >= 20; }));
}

TEST(eventTimer, RunServesTheTimerUntilStopped)
{
    eventTimer timer;
    std::atomic<int> hits{0};
    timer.addEvent(1, 2, [&](event&) { return ++hits, true; });
    std::thread own([&] { timer.run(); });
    ASSERT_TRUE(eventually([&] { return hits >= 5; }));
    timer.stop();
    own.join();
}

TEST(eventTimer, FailingCallbackIsLoggedWhenTheTimerLogs)
{
    struct loggingTimer : eventTimer, loggingIf {};
    std::string path = privateTempFolder() + "/eventTimer-test-" + std::to_string(getpid()) + ".log";
    std::atomic<bool> after{false};
    {
        loggingTimer timer;
        ASSERT_TRUE(timer.openLogFile(path));
        timer.setLogLevel(loggingIf::logError);
        timer.addEvent(0, 0, [](event&) -> bool { throw std::runtime_error("boom"); }, nullptr, 9);
        timer.addEvent(0, 5, [&](event&) { return after = true, true; });
        ASSERT_TRUE(eventually([&] { return after.load(); }));
        EXPECT_EQ(timer.callbackFailures(), 1u);
        timer.closeLogFile();
    }
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_NE(text.find("eventTimer::fireDue: callback of event 9 failed: boom"), std::string::npos) << text;
}
