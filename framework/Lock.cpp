#include "framework/Lock.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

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
        rc = pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline);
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

} // namespace vq
