// Threads, locks and timers of the older framework: the timer thread's pacing and stop, the
// shared 10 ms timer list, UniThread and Lock.
#include "framework/BasicObject.h"
#include "framework/Lock.h"
#include "framework/TimerObject.h"
#include "framework/UniThread.h"
#include "frameworkTestUtil.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace vq;
using framework_test::collecting;
using framework_test::waitUntil;
using namespace std::chrono;

namespace {

class tickCounter : public collecting<> {
public:
    tickCounter() : collecting<>(nullptr, 0, nullptr, 2, "ticker") {}
    ~tickCounter() override { StopTimer(); }
    std::atomic<int> ticks{0};
    void OnTimer() override { ++ticks; }
};

int64_t elapsedMs(steady_clock::time_point since)
{
    return duration_cast<milliseconds>(steady_clock::now() - since).count();
}

} // namespace

// ---- timer thread -------------------------------------------------------------------------

TEST(timerThread, neverTicksBeforeItsDeadlineNorMoreOftenThanItsRate)
{
    // Tick k comes no sooner than k + 1 periods after the start, however late the ones before it
    // came (one OnTimer takes three periods here): a wait that shortens itself after a late tick
    // runs fast on average and gets ahead of that grid. The machine may be busy, so there is no
    // bound on lateness.
    class stamping : public tickCounter {
    public:
        std::vector<steady_clock::time_point> at;
        void OnTimer() override
        {
            at.push_back(steady_clock::now());
            if (at.size() == 20)
                std::this_thread::sleep_for(milliseconds(30));
        }
    } o;
    constexpr uint32_t rate = 100;
    constexpr int runMs = 3000;
    o.at.reserve(runMs / 10 * 2);
    o.SetTimerRate(rate);
    const auto started = steady_clock::now();
    ASSERT_TRUE(o.Activate());
    std::this_thread::sleep_until(started + milliseconds(runMs));
    o.Deactivate();
    // The ticks before runMs, counted from before the thread began: never more than runMs / 10.
    size_t within = 0;
    for (size_t k = 0; k < o.at.size(); ++k) {
        EXPECT_GE(o.at[k] - started, milliseconds(10 * (k + 1))) << "tick " << k << " came early";
        if (o.at[k] - started <= milliseconds(runMs))
            ++within;
    }
    EXPECT_LE(within, size_t(runMs / (1000 / rate)));
    EXPECT_GT(within, 0u);
}

TEST(timerThread, ticksAtTheRateAndStopsAtOnce)
{
    tickCounter o;
    o.SetTimerRate(0);
    EXPECT_EQ(o.GetTimerRate(), 1u);
    o.SetTimerRate(200);
    ASSERT_TRUE(o.Start());
    EXPECT_FALSE(o.Start());
    EXPECT_TRUE(waitUntil([&] { return o.ticks.load() >= 5; }));
    o.SetTimerRate(1);   // from the next cycle on one tick per second
    std::this_thread::sleep_for(milliseconds(20));
    const auto asked = steady_clock::now();
    o.Stop();
    EXPECT_LT(elapsedMs(asked), 500);   // well within the period of 1 s
    const int ticks = o.ticks.load();
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(o.ticks.load(), ticks);
    EXPECT_EQ(o.count("BasicObject timer thread started"), 1);
    EXPECT_EQ(o.count("BasicObject timer thread terminated"), 1);
    EXPECT_EQ(o.count("BasicObject activated"), 1);
    EXPECT_EQ(o.count("BasicObject deactivated"), 1);

    o.SetTickEnabled(false);
    o.ticks = 0;
    ASSERT_TRUE(o.Start());
    std::this_thread::sleep_for(milliseconds(30));
    o.Stop();
    EXPECT_EQ(o.ticks.load(), 0);
}

TEST(timerThread, aThrowingOnTimerEndsOnlyItsOwnThread)
{
    class thrower : public tickCounter {
    public:
        void OnTimer() override
        {
            ++ticks;
            throw std::runtime_error("tick failed");
        }
    } bad;
    tickCounter good;
    bad.SetTimerRate(100);
    good.SetTimerRate(100);
    ASSERT_TRUE(bad.Activate());
    ASSERT_TRUE(good.Activate());
    EXPECT_TRUE(waitUntil([&] { return bad.count("terminated") == 1; }));
    const int before = good.ticks.load();
    EXPECT_TRUE(waitUntil([&] { return good.ticks.load() >= before + 5; }));
    EXPECT_EQ(bad.ticks.load(), 1);
    // Nothing of the thread follows its end; the caller's own "activated" may, when the thread
    // started, threw and ended before Activate returned.
    const auto lines = bad.lines();
    const auto end = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("BasicObject timer thread terminated") != std::string::npos;
    });
    ASSERT_NE(end, lines.end());
    for (auto it = std::next(end); it != lines.end(); ++it)
        EXPECT_NE(it->find("BasicObject activated"), std::string::npos) << *it;
    bad.Deactivate();   // joins the ended thread normally
    good.Deactivate();
    EXPECT_EQ(good.count("terminated"), 1);
}

TEST(timerThread, anObjectMayGoWhileItsTimerRuns)
{
    // Deleted from another thread: the timer thread is stopped and joined first.
    auto* running = new tickCounter();
    running->SetTimerRate(500);
    ASSERT_TRUE(running->Activate());
    EXPECT_TRUE(waitUntil([&] { return running->ticks.load() >= 3; }));
    delete running;

    // Deactivated and deleted from its own OnTimer: nothing waits for itself, nothing freed is read.
    class selfEnding : public BasicObject {
    public:
        std::atomic<bool>* gone;
        bool deleteItself;
        // Set once Activate has returned: the object must not go while Activate still runs.
        std::atomic<bool> activated{false};
        void OnTimer() override
        {
            if (!activated.load())
                return;
            if (!deleteItself) {
                Deactivate();
                gone->store(true);
                return;
            }
            gone->store(true);
            delete this;
        }
        ~selfEnding() override { StopTimer(); }
    };
    for (bool deleteItself : {false, true}) {
        std::atomic<bool> gone{false};
        auto* o = new selfEnding();
        o->gone = &gone;
        o->deleteItself = deleteItself;
        o->SetTimerRate(200);
        ASSERT_TRUE(o->Activate());
        o->activated.store(true);
        EXPECT_TRUE(waitUntil([&] { return gone.load(); }));
        if (!deleteItself) {
            std::this_thread::sleep_for(milliseconds(20));
            delete o;
        }
    }
}

// ---- shared timer list ----------------------------------------------------------------------

TEST(sharedTimer, entriesTickByTheSharedClock)
{
    class clocked : public BasicObject {
    public:
        std::vector<uint32_t> at;
        void OnTimer() override { at.push_back(GetSharedTimerClock()); }
    } ten, three;
    ten.SetTimerRate(10);
    three.SetTimerRate(3);
    for (BasicObject* o : {static_cast<BasicObject*>(&ten), static_cast<BasicObject*>(&three)}) {
        o->SetSharedTimer(true);
        ASSERT_TRUE(o->Activate());
        EXPECT_TRUE(o->GetSharedTimerMode());
    }
    const uint32_t start = GetSharedTimerClock();
    for (int i = 0; i <= 100; ++i)
        SharedTimerTick();
    EXPECT_EQ(GetSharedTimerClock(), start + 1010);
    std::vector<uint32_t> tenAt, threeAt;
    for (uint32_t t : ten.at)
        tenAt.push_back(t - start);
    for (uint32_t t : three.at)
        threeAt.push_back(t - start);
    EXPECT_EQ(tenAt, (std::vector<uint32_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    // Due at 333, 666 and 999 ms: each tick on the first step of the clock that reaches it.
    EXPECT_EQ(threeAt, (std::vector<uint32_t>{0, 340, 670, 1000}));

    ten.Deactivate();
    three.Deactivate();
    SharedTimerTick();
    EXPECT_EQ(ten.at.size(), 11u);
    EXPECT_FALSE(RemoveFromSharedTimer(&ten));   // the list is empty again
}

TEST(sharedTimer, aPeriodOfAFractionOfAMillisecondIsKeptOnAverage)
{
    // Rate 30: due every 33 1/3 ms. A thousand steps reach 9990 ms of shared clock: 300 ticks (a
    // period cut to 33 ms would give 303, 1 % fast).
    class counted : public BasicObject {
    public:
        std::vector<uint32_t> at;
        void OnTimer() override { at.push_back(GetSharedTimerClock()); }
    } thirty;
    thirty.SetTimerRate(30);
    thirty.SetSharedTimer(true);
    ASSERT_TRUE(thirty.Activate());
    const uint32_t start = GetSharedTimerClock();
    for (int i = 0; i < 1000; ++i)
        SharedTimerTick();
    thirty.Deactivate();
    ASSERT_EQ(thirty.at.size(), 300u);
    for (size_t k = 0; k < thirty.at.size(); ++k) {
        const uint32_t due = uint32_t((k * 1000 + 29) / 30);   // k x 33 1/3 ms, rounded up
        const uint32_t firstStep = (due + 9) / 10 * 10;          // the first step that reaches it
        ASSERT_EQ(thirty.at[k] - start, firstStep) << "tick " << k;
    }
}

TEST(sharedTimer, removingWhatIsNotThereIsLogged)
{
    collecting<> o(nullptr, 0, nullptr, 2, "lonely");
    o.SetSharedTimerMode(true);
    o.Deactivate();
    EXPECT_EQ(o.count("Cannot remove object in global timer list."), 1);
}

TEST(sharedTimer, startedItTicksAndStoppedItDeletesWhatIsLeft)
{
    struct counted : BasicObject {
        std::atomic<int>* ticks;
        void OnTimer() override { ++*ticks; }
    };
    std::atomic<int> ticks{0};
    int released = 0;
    auto* o = new counted();
    o->ticks = &ticks;
    o->SetTimerRate(50);
    o->SetSharedTimer(true);
    o->SetReleaseCallback([](void* n) { ++*static_cast<int*>(n); });
    o->SetReleaseArgument(&released);
    ASSERT_TRUE(o->Start());
    ASSERT_TRUE(StartSharedTimer());
    EXPECT_TRUE(waitUntil([&] { return ticks.load() >= 3; }));
    StopSharedTimer();
    EXPECT_EQ(released, 1);
    const int after = ticks.load();
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(ticks.load(), after);
}

// ---- UniThread ------------------------------------------------------------------------------

TEST(UniThread, givesTheRoutinesResult)
{
    static std::atomic<bool> release{false};
    UniThread t;
    EXPECT_FALSE(t.Wait(0));
    ASSERT_TRUE(t.Start([](void*) -> uint32_t {
        while (!release.load())
            std::this_thread::sleep_for(milliseconds(1));
        return 11;
    }, nullptr));
    EXPECT_TRUE(t.IsActive());
    EXPECT_FALSE(t.Start([](void*) -> uint32_t { return 0; }, nullptr));   // still running
    EXPECT_FALSE(t.Wait(20));
    release = true;
    uint32_t code = 0;
    EXPECT_TRUE(t.Wait(-1, &code));
    EXPECT_EQ(code, 11u);
    EXPECT_NE(t.GetThreadId(), 0u);

    // Started again after its end; Join hands over the new result.
    ASSERT_TRUE(t.Start([](void*) -> uint32_t { return 10; }, nullptr));
    uint32_t joined = 0;
    EXPECT_TRUE(t.Join(&joined));
    EXPECT_FALSE(t.IsActive());
    EXPECT_EQ(joined, 10u);
    EXPECT_TRUE(t.SetPriority(15));
}

// ---- Lock -----------------------------------------------------------------------------------

TEST(Lock, mutexModeTimesOutAndCriticalSectionModeWaits)
{
    Lock lock(false);
    std::atomic<bool> held{false}, letGo{false};
    std::thread holder([&] {
        lock.Acquire(-1);
        held = true;
        while (!letGo.load())
            std::this_thread::sleep_for(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(150));
        lock.Release();
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    EXPECT_TRUE(lock.IsHeld());
    auto start = steady_clock::now();
    EXPECT_FALSE(lock.Acquire(100));
    const auto waited = elapsedMs(start);
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, 1000);

    lock.SetCriticalSectionMode(true);
    letGo = true;
    start = steady_clock::now();
    EXPECT_TRUE(lock.Acquire(100));   // no limit in this mode: it waits for the release
    EXPECT_GE(elapsedMs(start), 120);
    EXPECT_TRUE(lock.Acquire(100));   // and the holder may take it again
    lock.Release();
    lock.Release();
    EXPECT_FALSE(lock.IsHeld());
    holder.join();
}

TEST(Lock, disabledAndAbandonedLocks)
{
    Lock lock(false);
    std::thread([&] { lock.Acquire(-1); }).join();   // ends holding it
    EXPECT_TRUE(lock.Acquire(100));   // taken over
    lock.Release();

    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        lock.Acquire(-1);
        held = true;
        while (!done.load())
            std::this_thread::sleep_for(milliseconds(1));
        lock.Release();
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    lock.DisableIfEnabled();
    EXPECT_FALSE(lock.IsEnabled());
    EXPECT_TRUE(lock.Acquire(100));
    EXPECT_TRUE(lock.Release());
    EXPECT_TRUE(lock.Enable());
    done = true;
    holder.join();
}

// A wake ends one wait for the next step, the flag unchanged: one given before the wait ends it
// at once and is used up; one from another thread ends a wait whose deadline is far away; a
// stop request ends the wait as before, no wake reported.
TEST(Lock, aWakeEndsOneWaitWithoutTheFlag)
{
    Lock lock(false);
    bool woken = false;
    lock.Wake();
    EXPECT_EQ(lock.WaitFlagOrWakeUntil(steady_clock::now() + seconds(20), woken), 0);
    EXPECT_TRUE(woken);
    EXPECT_EQ(lock.WaitFlagOrWakeUntil(steady_clock::now() + milliseconds(20), woken), 0);
    EXPECT_FALSE(woken) << "a wake is used by one wait";

    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "wake");
        std::thread other([&] {
            std::this_thread::sleep_for(milliseconds(30));
            if (stop)
                lock.SetFlag(1);
            else
                lock.Wake();
        });
        const auto start = steady_clock::now();
        EXPECT_EQ(lock.WaitFlagOrWakeUntil(start + seconds(20), woken), stop ? 1 : 0);
        EXPECT_EQ(woken, !stop);
        EXPECT_LT(elapsedMs(start), 10000);
        other.join();
    }
}

TEST(Lock, theFlagIsTheStopRequest)
{
    Lock lock(false);
    EXPECT_EQ(lock.GetFlag(0), 0);
    EXPECT_TRUE(lock.GetCriticalSectionMode());
    EXPECT_TRUE(lock.SetFlag(3));
    EXPECT_FALSE(lock.SetFlag(3));
    EXPECT_TRUE(lock.SetFlag(0));

    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(30));
        lock.SetFlag(1);
    });
    const auto start = steady_clock::now();
    EXPECT_EQ(lock.GetFlag(5000), 1);   // the wait before the read ends with the request
    EXPECT_LT(elapsedMs(start), 2000);
    stopper.join();
}
