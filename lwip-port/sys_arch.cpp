// lwIP's operating-system layer on Linux: semaphores, mutexes, mailboxes and threads on the
// C++ standard library, the millisecond clock on the monotonic tick, the lightweight
// protection on one process-wide recursive spin lock, and lwIP's memory blocks, kept for reuse.
#include "core/util/heldWakes.h"
#include "core/util/platform.h"

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

struct vq_lwip_sem {
    std::mutex lock;
    std::condition_variable signalled;
    unsigned count = 0;
};

// Recursive, so that code running on tcpip_thread (which holds the core lock) may call
// functions that take the core lock again. The owner is kept for the core-lock check.
struct vq_lwip_mutex {
    std::recursive_mutex lock;
    std::atomic<std::thread::id> owner{};
    unsigned depth = 0; // changed only by the owner
};

struct vq_lwip_mbox {
    std::mutex lock;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<void*> messages;
    size_t capacity = 1;
};

namespace vq {
namespace {

using steadyClock = std::chrono::steady_clock;

// Milliseconds since start, capped so that a result never equals SYS_ARCH_TIMEOUT.
u32_t elapsedMs(steadyClock::time_point start)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steadyClock::now() - start).count();
    return u32_t(std::clamp<long long>(ms, 0, SYS_ARCH_TIMEOUT - 1));
}

// Waits on cv until ready() holds; timeoutMs 0 waits without limit. False on time-out.
template <typename Ready>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& held, u32_t timeoutMs, Ready ready)
{
    if (timeoutMs == 0) {
        cv.wait(held, ready);
        return true;
    }
    return cv.wait_for(held, std::chrono::milliseconds(timeoutMs), ready);
}

// The lightweight protection guards a few instructions at a time (reference counts, list links)
// and is taken several times per packet by every thread that makes or frees lwIP buffers: a spin
// lock, recursive through a count of the calling thread's own. A thread that finds it taken
// spins a little, then yields, so that a holder that lost its processor runs again.
std::atomic<bool> protectHeld{false};
thread_local unsigned protectDepth = 0;

inline void relaxCpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void protectAcquire()
{
    while (protectHeld.exchange(true, std::memory_order_acquire)) {
        for (int spins = 0; protectHeld.load(std::memory_order_relaxed); ++spins) {
            if (spins < 100)
                relaxCpu();
            else
                std::this_thread::yield();
        }
    }
}

// ---- memory blocks ----
// lwIP's buffers and messages in a few size classes, each block behind a header that names its
// class. A freed block goes to its thread's cache; a cache that grows too long hands a batch to
// the class's shared stock, and a thread whose cache is empty takes a batch from there, so that
// blocks freed on lwIP's thread serve the receive threads again with one lock per batch. Larger
// blocks come from the C library each time.
constexpr size_t blockHeader = 16;   // keeps the payload 16-byte aligned
constexpr size_t blockSizes[] = {64, 256, 1024, 2048};
constexpr size_t classCount = sizeof blockSizes / sizeof blockSizes[0];
constexpr uint32_t largeBlock = 0xffffffffu;
constexpr size_t batch = 32;
constexpr size_t cacheLimit = 2 * batch;   // per thread and class
constexpr size_t stockLimit = 1024;        // per class

struct blockStock {
    std::mutex lock;
    std::vector<void*> blocks[classCount];   // under lock
};

// Never destroyed: threads that end after the static destructors still return their blocks.
blockStock& stock()
{
    static blockStock* const shared = new blockStock;
    return *shared;
}

inline void hideBlock(void* block, size_t size)
{
    (void)block;
    (void)size;
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + blockHeader, size);
}

inline void showBlock(void* block, size_t size)
{
    (void)block;
    (void)size;
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(block) + blockHeader, size);
}

// Set once the thread's cache is gone: what the thread's later destructors free or make goes
// to and comes from the C library.
thread_local bool blockCacheEnded = false;

struct blockCache {
    std::vector<void*> blocks[classCount];
    ~blockCache()
    {
        for (size_t c = 0; c < classCount; ++c)
            if (!blocks[c].empty()) giveBack(c, blocks[c].size());
        blockCacheEnded = true;
    }
    // Moves the last `count` cached blocks of the class to the shared stock (freeing what it
    // has no room for).
    void giveBack(size_t c, size_t count)
    {
        std::vector<void*>& mine = blocks[c];
        const size_t from = mine.size() - count;
        size_t moved;
        {
            blockStock& shared = stock();
            std::lock_guard<std::mutex> held(shared.lock);
            std::vector<void*>& theirs = shared.blocks[c];
            const size_t room = theirs.size() < stockLimit ? stockLimit - theirs.size() : 0;
            moved = std::min(room, count);
            theirs.insert(theirs.end(), mine.begin() + long(from), mine.begin() + long(from + moved));
        }
        for (size_t i = from + moved; i < mine.size(); ++i) {
            showBlock(mine[i], blockSizes[c]);
            std::free(mine[i]);
        }
        mine.resize(from);
    }
    void* take(size_t c)
    {
        std::vector<void*>& mine = blocks[c];
        if (mine.empty()) {
            blockStock& shared = stock();
            std::lock_guard<std::mutex> held(shared.lock);
            std::vector<void*>& theirs = shared.blocks[c];
            const size_t count = std::min(batch, theirs.size());
            mine.insert(mine.end(), theirs.end() - long(count), theirs.end());
            theirs.resize(theirs.size() - count);
        }
        if (mine.empty()) return nullptr;
        void* block = mine.back();
        mine.pop_back();
        return block;
    }
    void put(size_t c, void* block)
    {
        std::vector<void*>& mine = blocks[c];
        mine.push_back(block);
        if (mine.size() > cacheLimit) giveBack(c, batch);
    }
};

thread_local blockCache blockCacheOfThread;

blockCache* threadBlockCache()
{
    return blockCacheEnded ? nullptr : &blockCacheOfThread;
}

} // namespace
} // namespace vq

extern "C" {

void* vq_lwip_calloc(size_t count, size_t size)
{
    if (size != 0 && count > (SIZE_MAX - vq::blockHeader) / size) return nullptr;
    const size_t bytes = count * size;
    size_t c = 0;
    while (c < vq::classCount && vq::blockSizes[c] < bytes) ++c;
    void* block = nullptr;
    if (c < vq::classCount) {
        vq::blockCache* cache = vq::threadBlockCache();
        block = cache ? cache->take(c) : nullptr;
        if (block) {
            vq::showBlock(block, vq::blockSizes[c]);
            std::memset(static_cast<char*>(block) + vq::blockHeader, 0, bytes);
        } else {
            block = std::calloc(1, vq::blockHeader + vq::blockSizes[c]);
        }
    } else {
        block = std::calloc(1, vq::blockHeader + bytes);
    }
    if (!block) return nullptr;
    const uint32_t mark = c < vq::classCount ? uint32_t(c) : vq::largeBlock;
    std::memcpy(block, &mark, sizeof mark);
    return static_cast<char*>(block) + vq::blockHeader;
}

void vq_lwip_free(void* payload)
{
    if (!payload) return;
    void* block = static_cast<char*>(payload) - vq::blockHeader;
    uint32_t mark;
    std::memcpy(&mark, block, sizeof mark);
    if (mark >= vq::classCount) {
        std::free(block);
        return;
    }
    vq::blockCache* cache = vq::threadBlockCache();
    if (!cache) {
        std::free(block);
        return;
    }
    vq::hideBlock(block, vq::blockSizes[mark]);
    cache->put(mark, block);
}

void sys_init(void) {}

u32_t sys_now(void) { return vq::tickCount(); }

static std::atomic<u32_t> uptimeStart{0};

void vq_lwip_uptime(uint32_t* ticks) { *ticks = (sys_now() - uptimeStart.load()) / 10; }

void vq_lwip_uptime_restart(void) { uptimeStart = sys_now(); }

// ---- semaphores ----

err_t sys_sem_new(sys_sem_t* sem, u8_t count)
{
    auto* s = new (std::nothrow) vq_lwip_sem;
    if (s == nullptr) {
        *sem = nullptr;
        return ERR_MEM;
    }
    s->count = count;
    *sem = s;
    return ERR_OK;
}

void sys_sem_free(sys_sem_t* sem)
{
    delete *sem;
    *sem = nullptr;
}

// The wake-ups are given under the lock: a waiter that returns may free the semaphore or
// mailbox at once, so nothing may touch it once the lock is released.
void sys_sem_signal(sys_sem_t* sem)
{
    vq_lwip_sem* s = *sem;
    std::lock_guard<std::mutex> held(s->lock);
    ++s->count;
    s->signalled.notify_one();
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout)
{
    vq_lwip_sem* s = *sem;
    auto start = vq::steadyClock::now();
    vq::runHeldWakes();
    std::unique_lock<std::mutex> held(s->lock);
    if (!vq::waitFor(s->signalled, held, timeout, [s] { return s->count > 0; }))
        return SYS_ARCH_TIMEOUT;
    --s->count;
    return vq::elapsedMs(start);
}

// ---- mutexes ----

err_t sys_mutex_new(sys_mutex_t* mutex)
{
    auto* m = new (std::nothrow) vq_lwip_mutex;
    *mutex = m;
    return m == nullptr ? ERR_MEM : ERR_OK;
}

void sys_mutex_free(sys_mutex_t* mutex)
{
    delete *mutex;
    *mutex = nullptr;
}

void sys_mutex_lock(sys_mutex_t* mutex)
{
    vq_lwip_mutex* m = *mutex;
    m->lock.lock();
    if (m->depth++ == 0)
        m->owner.store(std::this_thread::get_id());
}

void sys_mutex_unlock(sys_mutex_t* mutex)
{
    vq_lwip_mutex* m = *mutex;
    if (--m->depth == 0)
        m->owner.store(std::thread::id{});
    m->lock.unlock();
}

// ---- mailboxes ----

err_t sys_mbox_new(sys_mbox_t* mbox, int size)
{
    auto* b = new (std::nothrow) vq_lwip_mbox;
    *mbox = b;
    if (b == nullptr)
        return ERR_MEM;
    b->capacity = size > 0 ? size_t(size) : 1;
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t* mbox)
{
    delete *mbox;
    *mbox = nullptr;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg)
{
    vq_lwip_mbox* b = *mbox;
    std::unique_lock<std::mutex> held(b->lock);
    b->notFull.wait(held, [b] { return b->messages.size() < b->capacity; });
    b->messages.push_back(msg);
    b->notEmpty.notify_one();
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg)
{
    vq_lwip_mbox* b = *mbox;
    std::lock_guard<std::mutex> held(b->lock);
    if (b->messages.size() >= b->capacity)
        return ERR_MEM;
    b->messages.push_back(msg);
    b->notEmpty.notify_one();
    return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout)
{
    vq_lwip_mbox* b = *mbox;
    void* taken = nullptr;
    u32_t waited = 0;
    {
        std::unique_lock<std::mutex> held(b->lock);
        if (b->messages.empty()) {
            // Nothing more to do for now: the threads this one handed work to go on.
            held.unlock();
            vq::runHeldWakes();
            held.lock();
            // The clock only for a wait: a message at hand is taken after none.
            if (b->messages.empty()) {
                const auto start = vq::steadyClock::now();
                if (!vq::waitFor(b->notEmpty, held, timeout, [b] { return !b->messages.empty(); }))
                    return SYS_ARCH_TIMEOUT;
                waited = vq::elapsedMs(start);
            }
        }
        taken = b->messages.front();
        b->messages.pop_front();
        b->notFull.notify_one();
    }
    // Frames made for a few messages go together; a longer run of messages does not hold them.
    vq::heldWakesNextWork(4);
    if (msg != nullptr)
        *msg = taken;
    return waited;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg)
{
    vq_lwip_mbox* b = *mbox;
    void* taken = nullptr;
    {
        std::lock_guard<std::mutex> held(b->lock);
        if (b->messages.empty())
            return SYS_MBOX_EMPTY;
        taken = b->messages.front();
        b->messages.pop_front();
        b->notFull.notify_one();
    }
    if (msg != nullptr)
        *msg = taken;
    return 0;
}

// ---- threads ----

namespace {
std::atomic<std::thread::id> tcpipThread{};
}

int vq_lwip_on_tcpip_thread(void)
{
    return tcpipThread.load() == std::this_thread::get_id() ? 1 : 0;
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio)
{
    // The platform's default stack and priority serve every lwIP thread.
    (void)stacksize;
    (void)prio;
    static_assert(std::is_same_v<pthread_t, sys_thread_t>, "sys_thread_t holds a pthread_t");
    std::string threadName = name != nullptr ? std::string(name).substr(0, 15) : std::string("lwip");
    try {
        const bool core = name != nullptr && std::string(name) == TCPIP_THREAD_NAME;
        std::thread t([thread, arg, threadName, core] {
            vq::prepareThreadSignalStack();
            pthread_setname_np(pthread_self(), threadName.c_str());
            if (core) tcpipThread.store(std::this_thread::get_id());
            thread(arg);
        });
        sys_thread_t id = t.native_handle();
        t.detach();
        return id;
    } catch (const std::system_error& e) {
        vq_lwip_diag("lwIP: cannot start thread %s: %s\n", threadName.c_str(), e.what());
        vq_lwip_assert("thread creation failed", __LINE__, __FILE__);
    }
}

// ---- lightweight protection ----

sys_prot_t sys_arch_protect(void)
{
    if (vq::protectDepth++ == 0) vq::protectAcquire();
    return 0;
}

void sys_arch_unprotect(sys_prot_t pval)
{
    (void)pval;
    if (--vq::protectDepth == 0) vq::protectHeld.store(false, std::memory_order_release);
}

// ---- platform hooks of cc.h ----

void vq_lwip_diag(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void vq_lwip_assert(const char* message, int line, const char* file)
{
    std::fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", message, line, file);
    std::fflush(stderr);
    std::abort();
}

uint32_t vq_lwip_rand(void)
{
    uint32_t value = 0;
    if (!vq::randomBytes(&value, sizeof value))
        vq_lwip_assert("no random bytes from the kernel", __LINE__, __FILE__);
    return value;
}

int vq_lwip_core_held(void)
{
    vq_lwip_mutex* core = lock_tcpip_core;
    return core == nullptr || core->owner.load() == std::this_thread::get_id() ? 1 : 0;
}

void vq_lwip_assert_core_locked(void)
{
    if (!vq_lwip_core_held())
        vq_lwip_assert("lwIP core function called without the core lock", __LINE__, __FILE__);
}

} // extern "C"
