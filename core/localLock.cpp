#include "core/localLock.h"

#include "core/util/platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vq {

namespace {

std::atomic<int> lockCounter{0};
std::mutex creationMutex;

uint32_t currentThread()
{
    // The kernel's id of a thread never changes: ask for it once per thread.
    static thread_local const uint32_t self = static_cast<uint32_t>(gettid());
    return self;
}

timespec deadlineAfter(int timeoutMs)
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

localLock::~localLock()
{
    if (created.load()) {
        pthread_cond_destroy(&changed);
        pthread_mutex_destroy(&mutex);
    }
}

bool localLock::create()
{
    std::lock_guard<std::mutex> guard(creationMutex);
    if (created.load())
        return false;

    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok)
        return false;

    pthread_condattr_t cattr;
    ok = pthread_condattr_init(&cattr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&changed, &cattr) == 0;
        pthread_condattr_destroy(&cattr);
    }
    if (!ok) {
        pthread_mutex_destroy(&mutex);
        return false;
    }

    char text[64];
    std::snprintf(text, sizeof text, "vyxLock%d-%d-%d", static_cast<int>(static_cast<uint32_t>(time(nullptr))),
                  static_cast<int>(tickCount()), lockCounter.fetch_add(1) + 1);
    lockName = text;
    created.store(true);
    return true;
}

// Records that the calling thread now holds the mutex after a successful wait.
void localLock::tookOver(uint32_t self)
{
    if (holder.load() != self)
        depth = 0;  // also forgets the count of a holder that ended without releasing
    holder.store(self);
    ++depth;
    owner.store(self);
    locked.store(true);
}

bool localLock::acquire()
{
    if (!created.load() && !create() && !created.load())
        return false;
    int rc = pthread_mutex_lock(&mutex);
    if (rc == EOWNERDEAD) {
        // The previous holder ended while holding it: the lock counts as taken.
        pthread_mutex_consistent(&mutex);
        holder.store(0);
        rc = 0;
    }
    if (rc != 0)
        return false;
    tookOver(currentThread());
    return true;
}

bool localLock::lock()
{
    return acquire();
}

bool localLock::unlock()
{
    if (!created.load() || holder.load() != currentThread())
        return true;
    if (--depth == 0) {
        holder.store(0);
        locked.store(false);
    }
    pthread_mutex_unlock(&mutex);
    return true;
}

bool localLock::setValue(int newValue)
{
    if (!acquire())
        return false;
    value = newValue;
    pthread_cond_broadcast(&changed);
    unlock();
    return true;
}

int localLock::getValue()
{
    if (!acquire())
        return 0;
    int v = value;
    unlock();
    return v;
}

bool localLock::waitValue(int expected, int timeoutMs)
{
    const uint32_t self = currentThread();
    const bool heldAlready = created.load() && holder.load() == self;
    if (!acquire())
        return false;
    if (heldAlready) {
        bool match = value == expected;
        unlock();
        return match;
    }
    const timespec deadline = deadlineAfter(timeoutMs < 0 ? 0 : timeoutMs);
    while (value != expected) {
        // The wait releases the mutex completely (depth is 1 here); others may take it meanwhile.
        holder.store(0);
        depth = 0;
        locked.store(false);
        int rc = timeoutMs < 0 ? pthread_cond_wait(&changed, &mutex)
                               : pthread_cond_timedwait(&changed, &mutex, &deadline);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&mutex);
        tookOver(self);
        if (rc != 0 && rc != EOWNERDEAD)
            break;  // time-out (or a failed wait): report what the value is now
    }
    bool match = value == expected;
    unlock();
    return match;
}

} // namespace vq
