#include "core/msg.h"

#include "core/loggingIf.h"
#include "core/util/platform.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vq {

namespace {

constexpr uint32_t poolBufferSize = msg::defaultSize;

// Clean (all-zero) buffers of 65536 bytes. Each thread keeps a few; surplus goes in batches to a
// shared depot, where threads that make more packets than they free find them again.
class bufferPool {
public:
    static uint8_t* take()
    {
        std::vector<uint8_t*>& mine = local().items;
        if (mine.empty())
            shared().refill(mine);
        if (!mine.empty()) {
            uint8_t* b = mine.back();
            mine.pop_back();
            return b;
        }
        return static_cast<uint8_t*>(std::calloc(poolBufferSize, 1));
    }

    // The buffer must be all zero again.
    static void give(uint8_t* b)
    {
        std::vector<uint8_t*>& mine = local().items;
        mine.push_back(b);
        if (mine.size() >= localMax)
            shared().store(mine, batch);
    }

private:
    static constexpr size_t localMax = 64;
    static constexpr size_t batch = 32;
    static constexpr size_t depotMax = 256;

    struct depot {
        std::mutex lock;
        std::vector<uint8_t*> items;

        void refill(std::vector<uint8_t*>& to)
        {
            std::lock_guard<std::mutex> guard(lock);
            const size_t n = std::min(batch, items.size());
            to.insert(to.end(), items.end() - static_cast<std::ptrdiff_t>(n), items.end());
            items.resize(items.size() - n);
        }
        void store(std::vector<uint8_t*>& from, size_t n)
        {
            n = std::min(n, from.size());
            std::lock_guard<std::mutex> guard(lock);
            for (size_t i = 0; i < n; ++i) {
                uint8_t* b = from.back();
                from.pop_back();
                if (items.size() < depotMax)
                    items.push_back(b);
                else
                    std::free(b);
            }
        }
    };

    struct threadCache {
        std::vector<uint8_t*> items;
        ~threadCache() { shared().store(items, items.size()); }
    };

    // Never destroyed: threads may still return buffers while the process ends.
    static depot& shared()
    {
        static depot* d = new depot;
        return *d;
    }
    static threadCache& local()
    {
        thread_local threadCache cache;
        return cache;
    }
};

// The storage of freed packet objects, kept per thread for the next packets that thread makes.
// Bounded: a thread that frees more than it makes hands the surplus back to the heap. The list
// is plain data, usable until the thread is gone; what it holds goes back to the heap when the
// thread ends.
struct objectCache {
    static constexpr int capacity = 256;
    void* items[capacity];
    int count;
    bool closing;
};
thread_local objectCache freedObjects{};

struct objectCacheReleaser {
    ~objectCacheReleaser()
    {
        freedObjects.closing = true;
        while (freedObjects.count > 0)
            ::operator delete(freedObjects.items[--freedObjects.count]);
    }
};

// Under AddressSanitizer every packet object comes from the heap and goes back to it, so that a
// packet used after it was freed is still reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool keepObjects = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool keepObjects = false;
#else
constexpr bool keepObjects = true;
#endif
#else
constexpr bool keepObjects = true;
#endif

void* takeObject(size_t size)
{
    if (!keepObjects) return ::operator new(size);
    objectCache& c = freedObjects;
    if (size == sizeof(msg) && c.count > 0)
        return c.items[--c.count];
    return ::operator new(size);
}

void giveObject(void* p, size_t size) noexcept
{
    if (!keepObjects) {
        ::operator delete(p);
        return;
    }
    objectCache& c = freedObjects;
    if (size == sizeof(msg) && !c.closing && c.count < objectCache::capacity) {
        if (c.count == 0) {
            static thread_local objectCacheReleaser releaser;   // empties the list at thread end
            (void)releaser;
        }
        c.items[c.count++] = p;
        return;
    }
    ::operator delete(p);
}

// Message identifiers: a value of the classic 15-bit generator scaled to 32 bits, drawn from a
// stream of each thread's own. Packets are made on every packet thread, so a draw takes no lock,
// and it leaves the shared generator (which tests seed to repeat their sequences) untouched.
uint32_t nextMessageId()
{
    thread_local uint32_t state = [] {
        uint32_t seed = 0;
        if (!randomBytes(&seed, sizeof seed))
            seed = static_cast<uint32_t>(tickCount()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
        return seed;
    }();
    state = state * 214013u + 2531011u;
    const uint32_t k = (state >> 16) & 0x7fffu;
    return static_cast<uint32_t>(static_cast<uint64_t>(k) * 0xFFFFFFFFull / 32767u);
}

} // namespace

void* msg::operator new(size_t size)
{
    return takeObject(size);
}

void msg::operator delete(void* p, size_t size) noexcept
{
    giveObject(p, size);
}

msg::msg() : baseObject("msg")
{
    takeBuffer();
    id = nextMessageId();
}

msg::msg(const msg& other) : baseObject("msg")
{
    takeBuffer();
    assign(other);
}

msg::~msg()
{
    releaseBuffer();
}

void msg::takeBuffer()
{
    data = bufferPool::take();
    size = data ? poolBufferSize : 0;
    dirty = 0;
}

void msg::releaseBuffer()
{
    if (!data)
        return;
    if (size == poolBufferSize) {
        std::memset(data, 0, std::min(dirty, size));
        bufferPool::give(data);
    } else {
        std::free(data);
    }
    data = nullptr;
    size = 0;
    dirty = 0;
}

void msg::mark(int position)
{
    if (position > 0)
        dirty = std::max(dirty, std::min(static_cast<uint32_t>(position), size));
}

void msg::assign(const msg& other)
{
    if (&other == this)
        return;
    setData(other.data, other.end);
    readOffset = other.readOffset;
    end = other.end;
    mark(readOffset);
    freeAfterSend = other.freeAfterSend;
    binder = other.binder;
    protocolTag = other.protocolTag;
    accessId = other.accessId;
    delay = other.delay;
    id = other.id;
    blankMacs = other.blankMacs;
    origin = other.origin;
    l2Source = other.l2Source;
    l2Destination = other.l2Destination;
    l3Source = other.l3Source;
    l3Destination = other.l3Destination;
    l4Source = other.l4Source;
    l4Destination = other.l4Destination;
    redirectKind = other.redirectKind;
    redirectRecord = other.redirectRecord;
    redirectTarget = other.redirectTarget;
    pictureWidth = other.pictureWidth;
    pictureHeight = other.pictureHeight;
    connection = other.connection;
    connectionOwner = other.connectionOwner;
}

void msg::standInForCopy()
{
    noCapture = false;
    eventText.clear();
    body = -1;
    bodyLength = 0;
    handOver.reset();
    // A copy holds zero bytes beyond the end (a trailer cut off, a shortened packet).
    if (data && end >= 0 && dirty > static_cast<uint32_t>(end)) {
        std::memset(data + end, 0, dirty - static_cast<uint32_t>(end));
        dirty = static_cast<uint32_t>(end);
    }
}

void msg::setSize(int newSize)
{
    const uint32_t n = std::max<uint32_t>(newSize > 0 ? static_cast<uint32_t>(newSize) : 0, poolBufferSize);
    uint8_t* fresh = n == poolBufferSize ? bufferPool::take() : static_cast<uint8_t*>(std::calloc(n, 1));
    releaseBuffer();
    data = fresh;
    size = fresh ? n : 0;
    dirty = 0;
    body = -1;
}

void msg::setData(const void* bytes, int count)
{
    if (count < 0)
        return;
    const uint32_t n = static_cast<uint32_t>(count);
    if (n > poolBufferSize) {
        // The source may lie in this packet's own buffer: copy before the old buffer goes.
        uint8_t* fresh = static_cast<uint8_t*>(std::calloc(n + 1, 1));
        if (fresh && bytes)
            std::memcpy(fresh, bytes, n);
        releaseBuffer();
        data = fresh;
        size = fresh ? n + 1 : 0;
        dirty = fresh && bytes ? n : 0;
        body = -1;
    } else if (bytes && data) {
        std::memmove(data, bytes, n);
        if (dirty > n)
            std::memset(data + n, 0, dirty - n);
        dirty = n;
    }
    readOffset = 0;
    end = count;
    mark(end);
}

bool msg::insertBytes(int position, int count)
{
    const int64_t at = static_cast<int64_t>(readOffset) + position;
    if (!data || count < 0 || at < 0 || at > end || end < 0)
        return false;
    if (count == 0)
        return true;
    const int64_t needed = static_cast<int64_t>(end) + count;
    if (needed >= INT_MAX)
        return false;
    if (needed > static_cast<int64_t>(size)) {
        const uint64_t grown = std::max<uint64_t>(static_cast<uint64_t>(needed) + 1, size + size / 2);
        uint8_t* fresh = static_cast<uint8_t*>(std::calloc(grown, 1));
        if (!fresh)
            return false;
        const uint32_t keep = std::min(size, std::max<uint32_t>(dirty, static_cast<uint32_t>(end)));
        std::memcpy(fresh, data, keep);
        releaseBuffer();
        data = fresh;
        size = static_cast<uint32_t>(grown);
        dirty = keep;
    }
    const size_t from = static_cast<size_t>(at);
    std::memmove(data + from + count, data + from, static_cast<size_t>(end) - from);
    std::memset(data + from, 0, static_cast<size_t>(count));
    end += count;
    mark(end);
    return true;
}

void msg::swapAddresses()
{
    std::swap(l2Source, l2Destination);
    std::swap(l3Source, l3Destination);
    std::swap(l4Source, l4Destination);
}

void msg::setLength(int newEnd)
{
    end = newEnd;
    mark(end);
}

void msg::setReadOffset(int offset)
{
    readOffset = offset;
    mark(readOffset);
}

void msg::stripHeader(int headerCount, int trailerCount)
{
    readOffset += headerCount;
    end -= trailerCount;
}

void msg::dump(int level, loggingIf* layer) const
{
    if (data && layer)
        layer->logHex(level, getData(-1), getLength(-1), 5, 5);
}

void msg::setBody(const char* bodyStart)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bodyStart);
    body = (p && data && p >= data && p < data + size) ? static_cast<int>(p - data) : -1;
}

char* msg::getBody() const
{
    return (body >= 0 && data) ? reinterpret_cast<char*>(data + body) : nullptr;
}

} // namespace vq
