#include "core/streamBuffer.h"

#include <cstring>

namespace vq {

// The entries are written before they are read, so they need no clearing.
streamBuffer::streamBuffer() : entries(new entry[capacity]) {}

bool streamBuffer::init()
{
    fifoLock.create();
    return true;
}

bool streamBuffer::writeBytes(const void* bytes, uint32_t n)
{
    if (bytes == nullptr || n == 0)
        return false;
    localLockGuard guard(fifoLock);
    // A byte write keeps one entry free beyond its bytes: 65534 bytes fit into an empty queue,
    // 65535 do not. A record may still take the last entry.
    if (!guard.ok() || n >= capacity - 1 - count)
        return false;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; ++i) {
        entry& e = entries[count + i];
        e.kind = kindData;
        e.payload[0] = in[i];
    }
    count += n;
    return true;
}

bool streamBuffer::writeRecord(const void* record)
{
    if (record == nullptr)
        return false;
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count + 1 >= capacity)
        return false;
    std::memcpy(&entries[count], record, sizeof(entry));
    if (entries[count].kind != kindData)
        ++records;
    ++count;
    return true;
}

bool streamBuffer::readBytes(void* destination, uint32_t n)
{
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count == 0 || entries[0].kind != kindData)
        return false;
    // A record among the entries this read would take: drop the partial data in front of it.
    const uint32_t span = records == 0 ? 0 : n < count ? n : count;
    for (uint32_t i = 1; i < span; ++i) {
        if (entries[i].kind != kindData) {
            std::memmove(&entries[0], &entries[i], (count - i) * sizeof(entry));
            count -= i;
            return false;
        }
    }
    if (count <= n)
        return false;
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = entries[i].payload[0];
    std::memmove(&entries[0], &entries[n], (count - n) * sizeof(entry));
    count -= n;
    return true;
}

bool streamBuffer::readRecord(void* destination)
{
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count == 0 || entries[0].kind != kindRecord)
        return false;
    std::memcpy(destination, &entries[0], sizeof(entry));
    std::memmove(&entries[0], &entries[1], (count - 1) * sizeof(entry));
    --count;
    --records;
    return true;
}

bool streamBuffer::hasRecord()
{
    localLockGuard guard(fifoLock);
    return guard.ok() && count > 0 && entries[0].kind == kindRecord;
}

uint32_t streamBuffer::getCount()
{
    localLockGuard guard(fifoLock);
    return guard.ok() ? count : 0;
}

void streamBuffer::clear()
{
    localLockGuard guard(fifoLock);
    if (guard.ok())
        count = records = 0;
}

} // namespace vq
