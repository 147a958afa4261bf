#pragma once
// Timers of the older framework: the timer thread that drives an activated object at its rate,
// and the process-wide shared 10 ms timer list, an alternative to one thread per object (it
// ticks only while StartSharedTimer has started it).
#include "framework/BasicObject.h"

#include <cstdint>

namespace vq {

// Pacing of a timer thread on a nanosecond counter (CLOCK_MONOTONIC), on absolute deadlines:
// the next tick is due one period after the previous deadline, never after the moment the last
// tick came, so waking late neither pushes the ticks that follow nor makes them early. A tick
// that came more than a period late leaves the next deadline behind: the ticks that follow come
// at once until the grid is met again, so the count of ticks keeps to the rate.
struct timerPacing {
    int64_t period = 0;  // P, in counter ticks
    int64_t next = 0;    // the deadline of the coming tick

    int64_t due() const { return next; }
    // Starts the grid: the first tick is due one period after now.
    void start(int64_t now) { next = now + period; }
    // Moves to the next deadline after a tick (which came at or after the current one).
    void tick() { next += period; }
};

// Counter frequency of the timer thread: nanoseconds.
constexpr int64_t TIMER_COUNTER_FREQUENCY = 1000000000;

// The routine of an activated object's timer thread (the parameter is the BasicObject). It calls
// OnTimer at the object's rate until the object lock's flag is set, and returns 11. An exception
// escaping OnTimer ends this thread only.
uint32_t BasicObjectTimerThread(void* object);

// One entry of the shared timer list: the object it ticks and when, in shared-clock milliseconds
// (plus a fraction of a millisecond in 1/rate ms, so that a period such as 1000 / 30 ms is kept
// on average rather than cut to 33 ms).
class TimerObject : public BasicObject {
public:
    explicit TimerObject(BasicObject* object);
    BasicObject* GetObject() const { return object; }
    void SetObject(BasicObject* value) { object = value; }
    uint32_t GetDue() const { return due; }
    void SetDue(uint32_t value)
    {
        due = value;
        dueFraction = 0;
    }
    // Moves the due time on by one period of the rate (1000 / rate ms, the remainder carried).
    void AdvanceDue(uint32_t rate);

private:
    BasicObject* object;
    uint32_t due = 0;
    uint32_t dueFraction = 0;  // in 1/rate ms, below rate
};

// Starts the shared timer: a thread ticking on absolute 10 ms deadlines, the shared clock from 0.
// Entries registered before keep their place and are due at once. False when the network
// start-up fails; true when it runs already.
bool StartSharedTimer();
// Stops the ticks, then for every entry: removes it, stops its object and deletes the object
// (the list owns what is still registered when it stops).
void StopSharedTimer();
// Registers the object, due at the current shared clock; false when the list lock is not had
// within 100 ms.
bool AddToSharedTimer(BasicObject* object);
// Removes and deletes every entry of the object; false when the list lock is not had within
// 100 ms or the list is empty.
bool RemoveFromSharedTimer(BasicObject* object);
// Removes and deletes every entry of the object, waiting for the list lock without limit; for
// an object that goes away while registered.
void DropSharedTimerEntries(BasicObject* object);
// One 10 ms step: every entry whose due time the shared clock has reached gets OnTimer, and its
// due time advances by one period of its rate (1000 / rate ms, the remainder carried to the
// next); then the clock advances by 10. A step that cannot get the list lock within 100 ms is
// dropped.
void SharedTimerTick();
// The shared clock in milliseconds.
uint32_t GetSharedTimerClock();

} // namespace vq
