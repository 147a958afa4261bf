#include "core/biasedLock.h"

#include "core/util/asymmetricFence.h"

#include <thread>
#include <vector>

namespace vq {

namespace {

constexpr uint32_t shortestRun = 8;
constexpr uint32_t longestRun = 1u << 16;

// The marks of ended threads, handed to new ones: a favour still naming an ended thread's mark
// then passes to the thread that takes the mark over, which is harmless, since the ended thread
// holds nothing. Handing a mark over through this list's mutex also orders what the ended thread
// wrote under its favour before what the new one does.
struct markPool {
    std::mutex lock;
    std::vector<biasedLock::threadMark*> free;
};
markPool& pool() {
    static markPool* p = new markPool;
    return *p;
}

// Set once the thread's mark has gone back to the pool (the thread is ending): its takes go
// through the mutex, without a mark.
thread_local bool markReturned = false;

struct markOwner {
    biasedLock::threadMark* mark = nullptr;
    biasedLock::threadMark*& shown;
    explicit markOwner(biasedLock::threadMark*& shown) : shown(shown) {}
    ~markOwner() {
        markReturned = true;
        shown = nullptr;
        if (!mark) return;
        markPool& p = pool();
        std::lock_guard g(p.lock);
        p.free.push_back(mark);
    }
};

} // namespace

biasedLock::threadMark* biasedLock::thisThreadMark() {
    if (ownMark) [[likely]]
        return ownMark;
    if (markReturned) return nullptr;
    static thread_local markOwner owner(ownMark);
    {
        markPool& p = pool();
        std::lock_guard g(p.lock);
        if (!p.free.empty()) {
            owner.mark = p.free.back();
            p.free.pop_back();
        }
    }
    if (!owner.mark) owner.mark = new biasedLock::threadMark;
    ownMark = owner.mark;
    return ownMark;
}

void biasedLock::lockThroughMutex() {
    threadMark* me = thisThreadMark();
    mutex.lock();
    threadMark* current = favoured.load(std::memory_order_relaxed);
    if (current && current == me) return;   // favoured already, but holding another biased lock
    if (current) withdrawFavour(current);
    if (!me) return;
    if (lastTaker == me) {
        ++run;
    } else {
        lastTaker = me;
        run = 1;
    }
    if (run >= runToFavour) {
        // Favoured from the next take on; this one ends through the mutex.
        run = 0;
        favouredTakes = 0;
        favoured.store(me, std::memory_order_release);
    }
}

void biasedLock::withdrawFavour(threadMark* from) {
    favoured.store(nullptr, fencedOrder);
    heavyFence();
    while (from->held.load(fencedAcquire) == this) std::this_thread::yield();
    // A favour that ended soon costs more than it saved: the next run must be longer.
    if (favouredTakes < runToFavour * 16)
        runToFavour = runToFavour < longestRun ? runToFavour * 2 : longestRun;
    else if (runToFavour > shortestRun)
        runToFavour /= 2;
    lastTaker = nullptr;
    run = 0;
}

} // namespace vq
