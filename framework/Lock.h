#pragma once
// The older framework's lock: one recursive mutex that a thread may take again (and must release
// as often), with a time-out in mutex mode and none in critical-section mode, plus an integer
// flag that doubles as the stop request of a worker thread.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vq {

class Lock {
public:
    // criticalSectionMode: Acquire waits without limit whatever time-out it is given.
    explicit Lock(bool criticalSectionMode = false);
    virtual ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Sets enabled; true.
    virtual bool Enable();
    // Clears enabled: Acquire and Release then lock nothing and report success.
    virtual void Disable();

    // Takes the lock; timeoutMs -1 waits without limit (mutex mode only; critical-section mode
    // always does). A lock whose holder ended without releasing it is taken over. False on
    // time-out or when the mutex could not be made; true at once when disabled.
    bool Acquire(int timeoutMs = -1);
    // Releases one level of the calling thread's hold; nothing when disabled or not held by the
    // calling thread. True.
    bool Release();

    bool IsHeld() const { return held.load(); }
    void SetCriticalSectionMode(bool on) { criticalSection.store(on); }
    bool GetCriticalSectionMode() const { return criticalSection.load(); }
    void SetEnabled(bool on) { enabled.store(on); }
    bool IsEnabled() const { return enabled.load(); }
    // When enabled: clears it and calls Disable.
    void DisableIfEnabled();
    // Kernel id of the thread that acquired it last; 0 before.
    uint32_t GetOwner() const { return owner.load(); }

    // Stores the flag value (the lock stays in critical-section mode from then on) and wakes the
    // threads waiting on it; true when the value changed.
    bool SetFlag(int value);
    // Waits up to sleepMs first (cut short when the flag becomes non-zero), then reads the flag.
    int GetFlag(int sleepMs);
    // Waits until the flag is non-zero or the deadline passes; returns the flag. Worker threads
    // wait here for their next step so that a stop request ends the wait at once.
    int WaitFlagUntil(std::chrono::steady_clock::time_point deadline);
    // Ends the current (or, when no thread waits, the next) WaitFlagOrWakeUntil at once, the
    // flag unchanged: a worker takes its next step now rather than at its deadline.
    void Wake();
    // As WaitFlagUntil, but a Wake ends the wait too; woken tells whether one did.
    int WaitFlagOrWakeUntil(std::chrono::steady_clock::time_point deadline, bool& woken);

private:
    pthread_mutex_t mutex{};
    bool created = false;
    std::atomic<bool> criticalSection;
    std::atomic<bool> held{false};
    std::atomic<bool> enabled{true};
    std::atomic<uint32_t> owner{0};
    std::atomic<uint32_t> holder{0};  // thread holding it now, 0 when free
    int depth = 0;                    // levels of the holder's hold, touched by the holder only

    std::mutex flagMutex;
    std::condition_variable flagChanged;
    std::atomic<int> flag{0};
    bool wakePending = false;  // under flagMutex
};

// Holds a Lock for one scope (waiting without limit); ok() tells whether it was taken.
class LockHold {
public:
    explicit LockHold(Lock& l, int timeoutMs = -1) : lock(l), taken(l.Acquire(timeoutMs)) {}
    ~LockHold()
    {
        if (taken)
            lock.Release();
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    bool ok() const { return taken; }

private:
    Lock& lock;
    bool taken;
};

} // namespace vq
