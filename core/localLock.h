#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vq {

// The framework's lock: a recursive mutex created on first use that also carries one integer,
// the hand-shake value between threads. The owning thread may take it again and must release
// it as many times. A lock held by a thread that ended without releasing it is taken over by
// the next caller: a thread releases what it still holds as it ends.
class localLock {
public:
    localLock() = default;
    ~localLock();
    localLock(const localLock&) = delete;
    localLock& operator=(const localLock&) = delete;

    // Creates the mutex; false when it exists already or could not be made.
    bool create();
    // Waits without time-out; false only when the mutex cannot be created.
    bool lock();
    // Releases one level of the calling thread's hold; a thread that does not hold it changes nothing.
    bool unlock();

    // Stores the hand-shake value under the lock and wakes every waitValue; false when locking fails.
    bool setValue(int newValue);
    // Reads the hand-shake value under the lock; 0 when locking fails.
    int getValue();
    // Blocks until the value equals expected or timeoutMs passes (negative: no time-out);
    // true when the value is expected. Must be called without holding the lock: a caller that
    // holds it only gets the current comparison, since nobody else could change the value.
    bool waitValue(int expected, int timeoutMs);

    bool isCreated() const { return created.load(); }
    bool isLocked() const { return locked.load(); }
    uint32_t getOwner() const { return owner.load(); }
    // "vyxLock<seconds>-<tick>-<counter>", fixed at creation; for diagnostics only.
    const std::string& getLockName() const { return lockName; }

    // Releases every level of the calling thread's hold; run for the locks a thread still
    // holds when it ends.
    void abandon();

private:
    bool acquire();
    void tookOver();

    // The mutex is taken once per outermost hold; the recursion is counted here, so taking the
    // lock again costs no call into the thread library. The fields beside the mutex are written
    // only by the thread that holds it; other threads read them for diagnostics alone.
    pthread_mutex_t mutex{};
    pthread_cond_t changed{};
    std::atomic<uint32_t> owner{0};  // thread (kernel id) that last acquired the lock
    std::atomic<bool> locked{false};
    int value = 0;
    std::atomic<bool> created{false};
    std::string lockName;
    // Thread holding it now, 0 when free: a number of the thread's own that is never handed to
    // another thread, so a new thread that happens to get the kernel id of one that ended while
    // holding the lock does not take itself for the holder.
    std::atomic<uint64_t> holder{0};
    int depth = 0;                    // recursion depth of the holder
};

// Holds a localLock for one scope: locks on construction, releases on destruction when the lock
// was taken; ok() tells whether it was.
class localLockGuard {
public:
    explicit localLockGuard(localLock& l) : lk(l), held(l.lock()) {}
    ~localLockGuard()
    {
        if (held)
            lk.unlock();
    }
    localLockGuard(const localLockGuard&) = delete;
    localLockGuard& operator=(const localLockGuard&) = delete;
    bool ok() const { return held; }

private:
    localLock& lk;
    bool held;
};

} // namespace vq
