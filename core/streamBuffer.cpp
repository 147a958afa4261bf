#include "core/streamBuffer.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// The room of a new queue: a few frames of audio.
constexpr uint32_t firstRoom = 4096;
static_assert((streamBuffer::capacity & (streamBuffer::capacity - 1)) == 0 && streamBuffer::capacity >= firstRoom,
              "positions wrap at a multiple of every room");

} // namespace

// The bytes are written before they are read, so they need no clearing.
streamBuffer::streamBuffer() : bytes(new uint8_t[firstRoom]), room(firstRoom) {}

void streamBuffer::reserve(uint32_t total)
{
    if (total <= room)
        return;
    uint32_t grown = room;
    while (grown < total && grown < capacity)
        grown *= 2;
    std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);
    for (uint32_t i = 0; i < count; ++i)
        larger[(head + i) & (grown - 1)] = bytes[(head + i) & (room - 1)];
    bytes = std::move(larger);
    room = grown;
}

bool streamBuffer::init()
{
    fifoLock.create();
    return true;
}

bool streamBuffer::writeBytes(const void* data, uint32_t n)
{
    if (data == nullptr || n == 0)
        return false;
    localLockGuard guard(fifoLock);
    // A byte write keeps one entry free beyond its bytes: 65534 bytes fit into an empty queue,
    // 65535 do not. A record may still take the last entry.
    if (!guard.ok() || n >= capacity - 1 - count)
        return false;
    reserve(count + n);
    const uint8_t* in = static_cast<const uint8_t*>(data);
    const uint32_t at = (head + count) & (room - 1);
    const uint32_t first = std::min(n, room - at);
    std::memcpy(&bytes[at], in, first);
    std::memcpy(&bytes[0], in + first, n - first);
    count += n;
    publish();
    return true;
}

bool streamBuffer::writeRecord(const void* record)
{
    if (record == nullptr)
        return false;
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count + 1 >= capacity)
        return false;
    pendingRecord pending{head + count, {}};
    std::memcpy(&pending.record, record, sizeof(entry));
    // An entry whose kind word is that of data is a data byte: its first payload byte.
    if (pending.record.kind == kindData) {
        reserve(count + 1);
        bytes[pending.at & (room - 1)] = pending.record.payload[0];
    } else
        records.push_back(pending);
    ++count;
    publish();
    return true;
}

bool streamBuffer::readBytes(void* destination, uint32_t n)
{
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count == 0 || recordAtFront())
        return false;
    // A record among the entries this read would take: drop the partial data in front of it.
    if (!records.empty()) {
        const uint32_t span = n < count ? n : count;
        const uint32_t distance = records.front().at - head;
        if (distance < span) {
            head += distance;
            count -= distance;
            publish();
            return false;
        }
    }
    if (count <= n)
        return false;
    uint8_t* out = static_cast<uint8_t*>(destination);
    const uint32_t at = head & (room - 1);
    const uint32_t first = std::min(n, room - at);
    std::memcpy(out, &bytes[at], first);
    std::memcpy(out + first, &bytes[0], n - first);
    head += n;
    count -= n;
    publish();
    return true;
}

bool streamBuffer::readRecord(void* destination)
{
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count == 0 || !recordAtFront() || records.front().record.kind != kindRecord)
        return false;
    std::memcpy(destination, &records.front().record, sizeof(entry));
    records.pop_front();
    ++head;
    --count;
    publish();
    return true;
}

bool streamBuffer::hasRecord()
{
    localLockGuard guard(fifoLock);
    return guard.ok() && count > 0 && recordAtFront() && records.front().record.kind == kindRecord;
}

uint32_t streamBuffer::getCount()
{
    localLockGuard guard(fifoLock);
    return guard.ok() ? count : 0;
}

void streamBuffer::clear()
{
    localLockGuard guard(fifoLock);
    if (guard.ok()) {
        count = 0;
        records.clear();
        publish();
    }
}

} // namespace vq
