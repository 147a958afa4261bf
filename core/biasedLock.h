#pragma once
// A mutual-exclusion lock for data that one thread takes far more often than all others (a
// layer's statistics, booked by the thread that delivers its packets): once a thread has taken
// it several times in a row, it is favoured and takes and releases it with plain stores, no
// atomic read-modify-write and no system mutex. Another thread that takes it withdraws the
// favour first and waits until the favoured thread is out; the favour is granted again after
// a run of takes by one thread, a run that grows each time a favour ends early, so threads that
// alternate share the plain mutex instead.
#include "core/util/asymmetricFence.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vq {

class biasedLock {
public:
    biasedLock() = default;
    biasedLock(const biasedLock&) = delete;
    biasedLock& operator=(const biasedLock&) = delete;

    // What each thread shows of itself: the biased lock it holds as the favoured thread now.
    struct threadMark {
        std::atomic<const biasedLock*> held{nullptr};
    };

    void lock() {
        // The favoured thread shows that it is in, then checks that the favour still stands. A
        // thread withdrawing it clears the favour and then reads the mark; the fence pair makes
        // at least one of them see the other's store.
        threadMark* me = ownMark;
        if (me && favoured.load(std::memory_order_relaxed) == me && !me->held.load(std::memory_order_relaxed)) {
            me->held.store(this, fencedOrder);
            lightFence();
            if (favoured.load(fencedOrder) == me) [[likely]] {
                ++favouredTakes;
                return;
            }
            me->held.store(nullptr, std::memory_order_release);
        }
        lockThroughMutex();
    }
    void unlock() {
        threadMark* me = ownMark;
        if (me && me->held.load(std::memory_order_relaxed) == this) {
            me->held.store(nullptr, std::memory_order_release);
            return;
        }
        mutex.unlock();
    }

private:
    void lockThroughMutex();
    void withdrawFavour(threadMark* from);
    // The calling thread's mark, made on its first take through the mutex.
    static threadMark* thisThreadMark();
    static inline thread_local threadMark* ownMark = nullptr;

    std::atomic<threadMark*> favoured{nullptr};
    std::mutex mutex;
    // Under the mutex: the thread of the last takes through it and how many in a row, and how
    // long such a run must be before its thread is favoured.
    const threadMark* lastTaker = nullptr;
    uint32_t run = 0;
    uint32_t runToFavour = 8;
    // Takes of the favoured thread since its favour began: written by that thread only while it
    // holds the lock, read under the mutex once the favour is withdrawn.
    uint32_t favouredTakes = 0;
};

} // namespace vq
