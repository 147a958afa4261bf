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

// What a thread knows of its own locks, in one plain block (no construction on access):
// - token: a number no other thread of the process ever gets (kernel ids are reused), so a new
//   thread that happens to get the kernel id of one that ended while holding a lock does not
//   take itself for the holder;
// - the locks it holds. A thread that ends while holding some releases them on its way out
//   (thread-local destructors run when a thread returns, calls pthread_exit or is cancelled),
//   so the next caller takes them over, as with an abandoned mutex.
struct threadLocks {
    static constexpr int capacity = 64;
    uint64_t token;
    uint32_t kernelId;
    int count;
    localLock* items[capacity];
};
thread_local threadLocks self{};
std::atomic<uint64_t> tokenCounter{0};

struct heldReleaser {
    ~heldReleaser()
    {
        while (self.count > 0)
            self.items[self.count - 1]->abandon();
    }
};

// The calling thread's block, filled in on its first use.
[[gnu::always_inline]] inline threadLocks& thisThread()
{
    if (self.token == 0) [[unlikely]] {
        self.token = tokenCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        self.kernelId = static_cast<uint32_t>(gettid());
        static thread_local heldReleaser releaser;   // runs when the thread ends
        (void)releaser;
    }
    return self;
}

uint64_t threadToken()
{
    return thisThread().token;
}

[[gnu::always_inline]] inline void remember(threadLocks& t, localLock* lock)
{
    // Beyond the capacity a lock is held untracked: it is released as usual, only not on the
    // way out of a thread that ends while holding it.
    if (t.count < threadLocks::capacity)
        t.items[t.count++] = lock;
}

[[gnu::always_inline]] inline void forget(threadLocks& t, localLock* lock)
{
    // Locks are mostly released in the reverse order of taking them.
    if (t.count > 0 && t.items[t.count - 1] == lock) {
        --t.count;
        return;
    }
    for (int i = t.count - 2; i >= 0; --i) {
        if (t.items[i] != lock)
            continue;
        for (int j = i + 1; j < t.count; ++j)
            t.items[j - 1] = t.items[j];
        --t.count;
        return;
    }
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

void localLock::abandon()
{
    // Called on the holding thread as it ends: every level of its hold goes at once.
    if (holder.load(std::memory_order_relaxed) != threadToken()) {
        forget(thisThread(), this);
        return;
    }
    depth = 1;
    unlock();
}

localLock::~localLock()
{
    // A lock destroyed while this thread holds it leaves the thread's list.
    if (created.load() && holder.load(std::memory_order_relaxed) == threadToken())
        forget(thisThread(), this);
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
    // Recursion and the take-over of an abandoned lock are handled here (see remember), so the
    // system mutex is a plain one: it is taken once per outermost hold.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL) == 0 && pthread_mutex_init(&mutex, &attr) == 0;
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

// Records that the calling thread now holds the mutex (the first level of its hold). Only the
// holder writes these fields; the mutex orders them for the next holder.
void localLock::tookOver()
{
    const threadLocks& t = thisThread();
    // Also forgets the count of a holder that ended without releasing.
    depth = 1;
    holder.store(t.token, std::memory_order_relaxed);
    owner.store(t.kernelId, std::memory_order_relaxed);
    locked.store(true, std::memory_order_release);
}

bool localLock::acquire()
{
    if (!created.load(std::memory_order_acquire) && !create() && !created.load())
        return false;
    threadLocks& t = thisThread();
    // Taken again by its holder: only the count grows. Only this thread ever stores its own
    // token, so reading it here needs no ordering.
    if (holder.load(std::memory_order_relaxed) == t.token) {
        ++depth;
        return true;
    }
    if (pthread_mutex_lock(&mutex) != 0)
        return false;
    depth = 1;
    holder.store(t.token, std::memory_order_relaxed);
    owner.store(t.kernelId, std::memory_order_relaxed);
    locked.store(true, std::memory_order_release);
    remember(t, this);
    return true;
}

bool localLock::lock()
{
    return acquire();
}

bool localLock::unlock()
{
    if (!created.load(std::memory_order_acquire))
        return true;
    threadLocks& t = thisThread();
    if (holder.load(std::memory_order_relaxed) != t.token)
        return true;
    if (--depth == 0) {
        holder.store(0, std::memory_order_relaxed);
        locked.store(false, std::memory_order_release);
        forget(t, this);
        pthread_mutex_unlock(&mutex);
    }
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
    const bool heldAlready = created.load() && holder.load(std::memory_order_relaxed) == threadToken();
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
        holder.store(0, std::memory_order_relaxed);
        depth = 0;
        locked.store(false, std::memory_order_release);
        int rc = timeoutMs < 0 ? pthread_cond_wait(&changed, &mutex)
                               : pthread_cond_timedwait(&changed, &mutex, &deadline);
        tookOver();
        if (rc != 0)
            break;  // time-out (or a failed wait): report what the value is now
    }
    bool match = value == expected;
    unlock();
    return match;
}

} // namespace vq
