#include "core/eventTimer.h"

#include "core/loggingIf.h"
#include "core/util/platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

namespace vq {

namespace {

constexpr uint64_t noDeadline = std::numeric_limits<uint64_t>::max();

// Holds a localLock for a scope.
class heldLock {
public:
    explicit heldLock(localLock& l) : lk(l), held(l.lock()) {}
    ~heldLock()
    {
        if (held) lk.unlock();
    }
    heldLock(const heldLock&) = delete;
    heldLock& operator=(const heldLock&) = delete;

private:
    localLock& lk;
    bool held;
};

// Process-wide state: the global eventThread reference with the lock that serialises creating
// and releasing it, and the wake-up of the serving threads. Allocated once and never freed, so
// timers destroyed during static destruction still find it.
struct timerRegistry {
    std::mutex lock;
    std::shared_ptr<eventThread> current;

    // Every change that can make an event due earlier (a new event, a timer added or removed,
    // a stop) increments the generation and wakes the waiting threads.
    std::mutex wakeMutex;
    std::condition_variable wakeCv;
    uint64_t generation = 0;

    uint64_t snapshot()
    {
        std::lock_guard<std::mutex> g(wakeMutex);
        return generation;
    }

    void notify()
    {
        {
            std::lock_guard<std::mutex> g(wakeMutex);
            ++generation;
        }
        wakeCv.notify_all();
    }

    // Sleeps until the deadline (tickCount64 ms) or until a change after the snapshot.
    void waitUntil(uint64_t seen, uint64_t deadline)
    {
        std::unique_lock<std::mutex> l(wakeMutex);
        auto changed = [&] { return generation != seen; };
        if (changed()) return;
        if (deadline == noDeadline) {
            wakeCv.wait(l, changed);
            return;
        }
        if (deadline <= tickCount64()) return;
        // tickCount64 counts CLOCK_MONOTONIC, as steady_clock does: wake at the deadline itself,
        // not a whole millisecond after it.
        const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(deadline)};
        wakeCv.wait_until(l, at, changed);
    }
};

timerRegistry& registry()
{
    static timerRegistry* r = new timerRegistry;
    return *r;
}

// Heap order: the earliest due time at the front.
bool laterDue(const std::shared_ptr<event>& a, const std::shared_ptr<event>& b)
{
    return b->dueTime < a->dueTime;
}

} // namespace

// ---------------------------------------------------------------------------------- eventTimer

eventTimer::eventTimer()
{
    queueLock.create();
    runLock.create();
    stopValue.create();

    timerRegistry& reg = registry();
    for (;;) {
        std::shared_ptr<eventThread> t;
        {
            std::lock_guard<std::mutex> g(reg.lock);
            if (!reg.current) {
                reg.current = std::make_shared<eventThread>(this);
                owner = reg.current;
                return;
            }
            t = reg.current;
        }
        // Registering waits for a firing pass to end, so it happens outside the global lock: a
        // callback that constructs or destroys a timer takes the global lock during the pass.
        if (t->addTimer(this)) {
            owner = std::move(t);
            reg.notify();
            return;
        }
        // That thread's last timer went away meanwhile; replace it.
        std::lock_guard<std::mutex> g(reg.lock);
        if (reg.current == t) reg.current.reset();
    }
}

eventTimer::~eventTimer()
{
    stop();
    runLock.lock();
    runLock.unlock();

    timerRegistry& reg = registry();
    if (owner) {
        bool empty = owner->removeTimer(this);  // waits for the current pass to end
        if (empty) {
            std::lock_guard<std::mutex> g(reg.lock);
            if (reg.current == owner) reg.current.reset();
        }
        // Dropping the last reference ends the thread; done outside the global lock.
        owner.reset();
    }
    clearEvents();
}

int32_t eventTimer::addEvent(int32_t kind, uint32_t interval, event::callbackFn callback, void* data, int32_t id)
{
    auto e = std::make_shared<event>();
    e->kind = kind;
    e->interval = interval;
    e->data = data;
    e->callback = std::move(callback);
    {
        heldLock g(queueLock);
        if (id == 0) id = nextId++;
        e->id = id;
        schedule(e, true);
    }
    return id;
}

void eventTimer::schedule(const std::shared_ptr<event>& e, bool fromNow)
{
    {
        heldLock g(queueLock);
        e->dueTime = uint64_t(e->interval) + (fromNow ? tickCount64() : e->dueTime);
        insert(e);
    }
    registry().notify();
}

void eventTimer::insert(const std::shared_ptr<event>& e)
{
    queue.push_back(e);
    std::push_heap(queue.begin(), queue.end(), laterDue);
}

void eventTimer::removeEvent(int32_t id)
{
    heldLock g(queueLock);
    // During a firing only the firing thread holds the queue lock: this removal comes from
    // inside the callback.
    if (firing && firing->id == id) firingRemoved = true;
    auto end = std::remove_if(queue.begin(), queue.end(), [id](const std::shared_ptr<event>& e) { return e->id == id; });
    if (end == queue.end()) return;
    queue.erase(end, queue.end());
    std::make_heap(queue.begin(), queue.end(), laterDue);
}

void eventTimer::clearEvents()
{
    heldLock g(queueLock);
    if (firing) firingRemoved = true;
    queue.clear();
}

bool eventTimer::fireDue()
{
    heldLock g(queueLock);
    if (queue.empty()) return false;
    if (tickCount64() < queue.front()->dueTime) return true;

    std::pop_heap(queue.begin(), queue.end(), laterDue);
    std::shared_ptr<event> e = std::move(queue.back());
    queue.pop_back();

    // A callback that runs this timer's fireDue itself nests a firing; the outer one is put
    // back once the inner one ends.
    event* outer = firing;
    bool outerRemoved = firingRemoved;
    firing = e.get();
    firingRemoved = false;
    if (e->callback) {
        try {
            e->callback(*e);
        } catch (const std::exception& ex) {
            callbackFailed(*e, ex.what());
        } catch (...) {
            callbackFailed(*e, "unknown exception");
        }
    }
    const bool removed = firingRemoved;
    firing = outer;
    firingRemoved = outerRemoved;
    if (e->kind == 1 && !removed) {
        // From the previous due time, not from now: no drift. The serving thread looks at the
        // queue again after the pass, so no wake-up is needed.
        e->dueTime += e->interval;
        insert(e);
    }
    return true;
}

void eventTimer::callbackFailed(const event& e, const char* what)
{
    // A failing callback must not end the service of every timer: count it, log it when this
    // timer is also a logging object (the interface layers are), and go on. The event keeps its
    // schedule.
    failures.fetch_add(1);
    if (auto* logger = dynamic_cast<loggingIf*>(this))
        logger->log(loggingIf::logError, "%s: callback of event %d failed: %s", "eventTimer::fireDue", e.id, what);
}

bool eventTimer::nextDue(uint64_t& due)
{
    heldLock g(queueLock);
    if (queue.empty()) return false;
    due = queue.front()->dueTime;
    return true;
}

void eventTimer::stop()
{
    stopValue.setValue(1);
    registry().notify();
}

void eventTimer::run()
{
    timerRegistry& reg = registry();
    heldLock g(runLock);
    for (;;) {
        uint64_t seen = reg.snapshot();
        if (stopValue.getValue() != 0) break;
        fireDue();
        uint64_t due = noDeadline;
        nextDue(due);
        reg.waitUntil(seen, due);
    }
}

// --------------------------------------------------------------------------------- eventThread

eventThread::eventThread(eventTimer* first)
{
    listLock.create();
    timers.push_back(first);
    start(&eventThread::threadMain, this);
}

eventThread::~eventThread()
{
    {
        heldLock g(listLock);
        timers.clear();
        closed = true;
    }
    registry().notify();
    join();
}

void eventThread::threadMain(void* self)
{
    static_cast<eventThread*>(self)->run();
}

bool eventThread::addTimer(eventTimer* timer)
{
    heldLock g(listLock);
    if (closed) return false;
    timers.push_back(timer);
    return true;
}

bool eventThread::removeTimer(eventTimer* timer)
{
    bool empty;
    {
        heldLock g(listLock);
        auto it = std::find(timers.begin(), timers.end(), timer);
        if (it != timers.end()) {
            // Keep a pass in progress (a callback destroying another timer) on its next timer.
            if (size_t(it - timers.begin()) <= cursor) --cursor;
            timers.erase(it);
        }
        empty = timers.empty();
        if (empty) closed = true;
    }
    if (empty) registry().notify();
    return empty;
}

void eventThread::run()
{
    timerRegistry& reg = registry();
    for (;;) {
        uint64_t seen = reg.snapshot();
        uint64_t earliest = noDeadline;
        {
            heldLock g(listLock);
            if (timers.empty()) {
                closed = true;
                return;
            }
            for (cursor = 0; cursor < timers.size(); ++cursor) timers[cursor]->fireDue();
            for (eventTimer* t : timers) {
                uint64_t due;
                if (t->nextDue(due)) earliest = std::min(earliest, due);
            }
        }
        // Nothing due: sleep until the earliest due time, or until an event or timer is added.
        reg.waitUntil(seen, earliest);
    }
}

std::shared_ptr<eventThread> eventThread::current()
{
    timerRegistry& reg = registry();
    std::lock_guard<std::mutex> g(reg.lock);
    return reg.current;
}

} // namespace vq
