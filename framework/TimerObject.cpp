#include "framework/TimerObject.h"

#include "core/util/platform.h"
#include "framework/Lock.h"
#include "framework/UniThread.h"
#include "framework/util/network.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vq {

namespace {

int64_t counterNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process-wide shared timer list.
struct sharedTimerList {
    Lock lock{false};
    TimerObject* head = nullptr;
    uint32_t clock = 0;
    // True while a tick walks the list (the lock is then held by the ticking thread, so only
    // an OnTimer on that thread can change the list meanwhile): entries removed then are
    // kept here until the walk is over.
    bool ticking = false;
    std::vector<TimerObject*> removedWhileTicking;

    std::mutex threadMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    std::thread ticker;
};

sharedTimerList& shared()
{
    static sharedTimerList* list = new sharedTimerList();  // lives to the end of the process
    return *list;
}

// Called with the list lock held.
bool removeEntriesLocked(sharedTimerList& s, BasicObject* object)
{
    if (!s.head)
        return false;
    for (BasicObject* o = s.head->GetFirst(); o;) {
        auto* entry = static_cast<TimerObject*>(o);
        BasicObject* following = o->GetNext();
        if (entry->GetObject() == object) {
            if (entry == s.head)
                s.head = static_cast<TimerObject*>(entry->GetPrev() ? entry->GetPrev() : entry->GetNext());
            entry->Unlink();
            entry->SetObject(nullptr);
            if (s.ticking)
                s.removedWhileTicking.push_back(entry);
            else
                delete entry;
        }
        o = following;
    }
    return true;
}

void tickerLoop()
{
    prepareThreadSignalStack();
    sharedTimerList& s = shared();
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        due += std::chrono::milliseconds(10);
        {
            std::unique_lock<std::mutex> g(s.threadMutex);
            if (s.stopSignal.wait_until(g, due, [&s] { return s.stopRequested; }))
                return;
        }
        SharedTimerTick();
    }
}

} // namespace

uint32_t BasicObjectTimerThread(void* parameter)
{
    auto* object = static_cast<BasicObject*>(parameter);
    // Kept by this thread: the object may replace its lock or go while OnTimer runs here.
    const std::shared_ptr<Lock> lock = object->objectLock;
    const std::shared_ptr<std::atomic<bool>> alive = object->alive;
    auto objectThere = [&alive] { return !alive || alive->load(); };

    Log(object, "BasicObject timer thread started");
    timerPacing pacing;
    pacing.period = TIMER_COUNTER_FREQUENCY / int64_t(std::max<uint32_t>(object->GetTimerRate(), 1));
    pacing.start(counterNow());
    for (;;) {
        if (!objectThere() || (lock && lock->GetFlag(0) != 0))
            break;
        const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(pacing.due())};
        // A wake (Lock::Wake) runs OnTimer now, between two ticks: the grid stays as it was.
        bool woken = false;
        if (lock) {
            if (lock->WaitFlagOrWakeUntil(deadline, woken) != 0)
                break;
        } else {
            std::this_thread::sleep_until(deadline);
        }
        // A rate changed meanwhile sets the distance to the next deadline.
        pacing.period = TIMER_COUNTER_FREQUENCY / int64_t(std::max<uint32_t>(object->GetTimerRate(), 1));
        if (!woken)
            pacing.tick();
        if (object->IsTickEnabled()) {
            try {
                object->OnTimer();
            } catch (...) {
                break;
            }
        }
    }
    if (objectThere())
        Log(object, "BasicObject timer thread terminated");
    return 11;
}

TimerObject::TimerObject(BasicObject* ticked) : BasicObject(nullptr, 0, nullptr, 0, "", false), object(ticked) {}

void TimerObject::AdvanceDue(uint32_t rate)
{
    rate = std::max<uint32_t>(rate, 1);
    if (dueFraction >= rate)  // the rate fell since the last step
        dueFraction = 0;
    const uint32_t step = 1000 + dueFraction;
    due += step / rate;
    dueFraction = step % rate;
}

bool StartSharedTimer()
{
    if (!networkStartup())
        return false;
    sharedTimerList& s = shared();
    std::lock_guard<std::mutex> g(s.threadMutex);
    if (s.ticker.joinable())
        return true;
    {
        LockHold hold(s.lock);
        s.clock = 0;
        if (s.head)
            for (BasicObject* o = s.head->GetFirst(); o; o = o->GetNext())
                static_cast<TimerObject*>(o)->SetDue(0);
    }
    s.stopRequested = false;
    try {
        s.ticker = std::thread(tickerLoop);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void StopSharedTimer()
{
    sharedTimerList& s = shared();
    std::thread ticker;
    {
        std::lock_guard<std::mutex> g(s.threadMutex);
        s.stopRequested = true;
        ticker = std::move(s.ticker);
    }
    s.stopSignal.notify_all();
    if (ticker.joinable()) {
        if (ticker.get_id() == std::this_thread::get_id())
            ticker.detach();  // asked from an OnTimer: the tick ends after it
        else
            ticker.join();
    }
    LockHold hold(s.lock);
    while (s.head) {
        TimerObject* entry = s.head;
        BasicObject* object = entry->GetObject();
        removeEntriesLocked(s, object);
        if (object) {
            object->Stop();
            delete object;
        }
    }
}

bool AddToSharedTimer(BasicObject* object)
{
    sharedTimerList& s = shared();
    LockHold hold(s.lock, 100);
    if (!hold.ok())
        return false;
    auto* entry = new TimerObject(object);
    entry->SetDue(s.clock);
    entry->InsertAfter(s.head);
    s.head = entry;
    return true;
}

bool RemoveFromSharedTimer(BasicObject* object)
{
    sharedTimerList& s = shared();
    LockHold hold(s.lock, 100);
    if (!hold.ok())
        return false;
    return removeEntriesLocked(s, object);
}

void DropSharedTimerEntries(BasicObject* object)
{
    sharedTimerList& s = shared();
    LockHold hold(s.lock);
    removeEntriesLocked(s, object);
}

void SharedTimerTick()
{
    sharedTimerList& s = shared();
    LockHold hold(s.lock, 100);
    if (!hold.ok())
        return;
    s.ticking = true;
    for (BasicObject* o = s.head ? s.head->GetFirst() : nullptr; o;) {
        auto* entry = static_cast<TimerObject*>(o);
        if (BasicObject* object = entry->GetObject(); object && s.clock >= entry->GetDue()) {
            const uint32_t rate = std::max<uint32_t>(object->GetTimerRate(), 1);
            try {
                object->OnTimer();
            } catch (...) {
                // One object's failure does not stop the others' ticks.
            }
            entry->AdvanceDue(rate);
        }
        o = entry->GetNext();
    }
    s.clock += 10;
    s.ticking = false;
    for (TimerObject* entry : s.removedWhileTicking)
        delete entry;
    s.removedWhileTicking.clear();
}

uint32_t GetSharedTimerClock()
{
    sharedTimerList& s = shared();
    LockHold hold(s.lock);
    return s.clock;
}

} // namespace vq
