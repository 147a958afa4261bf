#pragma once
// Timed work for layers: an eventTimer is a queue of timed events; every timer of the process
// is served by the one global eventThread, whose single thread fires the due events of all
// timers and sleeps until the earliest due time while nothing is due.
#include "core/localLock.h"
#include "core/localThread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vq {

class eventThread;

// One scheduled piece of work. Held by shared ownership: the queue and a firing in progress
// may hold it at the same time. The record is allocated once when it is added and reused for
// every firing of a periodic event.
struct event {
    // Called on the event thread with the event; the returned flag is ignored. An exception
    // that leaves the callback is caught, counted (eventTimer::callbackFailures) and logged at
    // error level when the timer is also a loggingIf; the thread goes on.
    using callbackFn = std::function<bool(event&)>;

    int32_t kind = 0;       // 1 = periodic, any other value = one-shot
    uint32_t interval = 0;  // ms: delay before the first firing and period between firings
    int32_t id = 0;         // for removal; several events may share one id
    void* data = nullptr;   // handed through to the callback (usually the scheduling layer)
    // When the event fires next, in milliseconds of tickCount64(); the low 32 bits are the
    // 32-bit tick of tickCount(). The 64-bit clock never wraps, so ordering and the due test
    // stay right across the 32-bit wrap.
    uint64_t dueTime = 0;
    callbackFn callback;    // may be empty

    bool operator<(const event& other) const { return dueTime < other.dueTime; }
};

class eventTimer : public virtual localThread {
public:
    // Registers the timer with the global eventThread, creating it when there is none.
    eventTimer();
    // Stops, waits for a running run() to leave and for the current firing pass to end,
    // unregisters (the last timer ends the global eventThread) and releases queued events.
    // Derived classes whose members the callbacks use should clear their events first.
    // A timer must not be destroyed from one of its own callbacks.
    virtual ~eventTimer();

    eventTimer(const eventTimer&) = delete;
    eventTimer& operator=(const eventTimer&) = delete;

    // Schedules an event due interval ms from now; an id of 0 takes the next id of this timer
    // (1, 2, 3 ...). Returns the event's id.
    int32_t addEvent(int32_t kind, uint32_t interval, event::callbackFn callback, void* data = nullptr,
                     int32_t id = 0);
    // dueTime := interval + (now when fromNow, else the previous due time); queues the event.
    void schedule(const std::shared_ptr<event>& e, bool fromNow);
    // Removes every queued event with this id (nothing when none is queued). Called from the
    // callback of a periodic event with that event's id, it also keeps the firing event from
    // being queued again: the removal takes effect at once.
    void removeEvent(int32_t id);
    // Removes every queued event, and the firing one when called from its callback.
    void clearEvents();
    // Fires the earliest event when it is due (at most one per call); a periodic event is
    // rescheduled from its previous due time, so it keeps its cadence however late it fired.
    // Returns true when the queue was not empty.
    bool fireDue();
    // Marks the timer as stopping (ends run()).
    void stop();
    // Serves this timer alone on the calling thread until stop(); sleeps until the earliest
    // due time while nothing is due. The global eventThread does not need it.
    void run();

    // Earliest due time of the queue; false when the queue is empty.
    bool nextDue(uint64_t& due);
    // Number of callback invocations that ended with an exception.
    uint32_t callbackFailures() const { return failures.load(); }

private:
    void insert(const std::shared_ptr<event>& e);  // queue lock held by the caller
    void callbackFailed(const event& e, const char* what);

    std::vector<std::shared_ptr<event>> queue;  // heap, earliest due time at the front
    localLock queueLock;                        // guards the queue and every firing
    event* firing = nullptr;                    // the event whose callback runs (queue lock held)
    bool firingRemoved = false;                 // its callback removed it: not queued again
    localLock runLock;                          // held by run() while it serves the timer
    localLock stopValue;                        // value 0 while the timer may run, 1 once stopping
    int32_t nextId = 1;
    std::shared_ptr<eventThread> owner;         // the eventThread this timer is registered with
    std::atomic<uint32_t> failures{0};
};

// The process-wide thread that fires the due events of every registered timer.
class eventThread : public virtual localThread {
public:
    // Registers the first timer and starts the thread.
    explicit eventThread(eventTimer* first);
    // Empties the list and waits for the thread to end.
    virtual ~eventThread();

    eventThread(const eventThread&) = delete;
    eventThread& operator=(const eventThread&) = delete;

    // Appends a timer. False when this thread has already ended its service (its list became
    // empty); the caller then registers with a new eventThread.
    bool addTimer(eventTimer* timer);
    // Removes a timer; waits for the current firing pass to end. True when the list is now
    // empty, which ends the thread.
    bool removeTimer(eventTimer* timer);
    // The thread loop: one pass fires at most one due event per timer, in order of
    // registration; between passes the thread sleeps until the earliest due time or a change.
    void run();

    // The global eventThread, or none while no timer exists.
    static std::shared_ptr<eventThread> current();

private:
    friend class eventTimer;
    static void threadMain(void* self);

    std::vector<eventTimer*> timers;  // registration order, not owned
    size_t cursor = 0;                // position of the pass in progress
    bool closed = false;              // list ran empty: no further registrations
    localLock listLock;               // guards the list; held for a whole pass
};

} // namespace vq
