#include "framework/Lock.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#define VQ_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VQ_TSAN_BUILD 1
#endif
#endif
#ifdef VQ_TSAN_BUILD
#include <sanitizer/tsan_interface.h>
#endif

namespace vq {

namespace {

uint32_t currentThread()
{
    static thread_local const uint32_t self = static_cast<uint32_t>(gettid());
    return self;
}

timespec monotonicAfter(int timeoutMs)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Takes the mutex before the deadline on the monotonic clock. ThreadSanitizer intercepts
// pthread_mutex_lock, trylock and unlock but not clocklock: it is told of the take, or it would
// see every Release of a timed Acquire as the unlock of a mutex nobody holds, and no order
// through it. A free or abandoned mutex is taken by trylock, which it also sees take over from
// a holder that ended; only a wait for a live holder goes through the annotated clocklock.
int lockBefore(pthread_mutex_t* mutex, const timespec& deadline)
{
#ifdef VQ_TSAN_BUILD
    const int tried = pthread_mutex_trylock(mutex);
    if (tried != EBUSY)
        return tried;
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    const bool taken = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
    return rc;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

} // namespace

Lock::Lock(bool criticalSectionMode) : criticalSection(criticalSectionMode)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return;
    created = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
}

Lock::~Lock()
{
    if (created)
        pthread_mutex_destroy(&mutex);
}

bool Lock::Enable()
{
    enabled.store(true);
    return true;
}

void Lock::Disable()
{
    enabled.store(false);
}

void Lock::DisableIfEnabled()
{
    if (enabled.exchange(false))
        Disable();
}

bool Lock::Acquire(int timeoutMs)
{
    if (!enabled.load())
        return true;
    if (!created)
        return false;
    int rc;
    if (criticalSection.load() || timeoutMs < 0) {
        rc = pthread_mutex_lock(&mutex);
    } else {
        const timespec deadline = monotonicAfter(timeoutMs);
        rc = lockBefore(&mutex, deadline);
    }
    if (rc == EOWNERDEAD) {
        // The previous holder ended while holding it: an abandoned lock counts as taken.
        pthread_mutex_consistent(&mutex);
        rc = 0;
    }
    if (rc != 0)
        return false;
    const uint32_t self = currentThread();
    if (holder.load() != self)
        depth = 0;  // also forgets the levels of a holder that ended without releasing
    holder.store(self);
    ++depth;
    held.store(true);
    owner.store(self);
    return true;
}

bool Lock::Release()
{
    if (!enabled.load() || !created || holder.load() != currentThread())
        return true;
    if (--depth == 0) {
        holder.store(0);
        held.store(false);
    }
    pthread_mutex_unlock(&mutex);
    return true;
}

bool Lock::SetFlag(int value)
{
    criticalSection.store(true);
    int old;
    {
        std::lock_guard<std::mutex> g(flagMutex);
        old = flag.exchange(value);
    }
    flagChanged.notify_all();
    return old != value;
}

int Lock::GetFlag(int sleepMs)
{
    criticalSection.store(true);
    if (sleepMs > 0)
        return WaitFlagUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(sleepMs));
    return flag.load();
}

int Lock::WaitFlagUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> g(flagMutex);
    flagChanged.wait_until(g, deadline, [this] { return flag.load() != 0; });
    return flag.load();
}

void Lock::Wake()
{
    {
        std::lock_guard<std::mutex> g(flagMutex);
        wakePending = true;
    }
    flagChanged.notify_all();
}

int Lock::WaitFlagOrWakeUntil(std::chrono::steady_clock::time_point deadline, bool& woken)
{
    std::unique_lock<std::mutex> g(flagMutex);
    flagChanged.wait_until(g, deadline, [this] { return flag.load() != 0 || wakePending; });
    woken = wakePending;
    wakePending = false;
    return flag.load();
}

} // namespace vq
