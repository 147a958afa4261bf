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
            dropFront(distance);
            publish();
            return false;
        }
    }
    if (count <= n)
        return false;
    copyOut(destination, head, n);
    dropFront(n);
    publish();
    return true;
}

bool streamBuffer::readRecord(void* destination)
{
    localLockGuard guard(fifoLock);
    if (!guard.ok() || count == 0 || !recordAtFront() || records.front().record.kind != kindRecord)
        return false;
    std::memcpy(destination, &records.front().record, sizeof(entry));
    dropFront(1);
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
        for (auto& reader : readers)
            reader.at = head;
        publish();
    }
}

void streamBuffer::clearData()
{
    localLockGuard guard(fifoLock);
    if (!guard.ok())
        return;
    uint32_t ahead = 0;
    for (const auto& reader : readers)
        ahead = std::max(ahead, reader.at - head);
    std::deque<pendingRecord> kept;
    for (const auto& pending : records)
        if (pending.at - head >= ahead)
            kept.push_back(pending);
    records.clear();
    count = 0;
    for (auto& reader : readers)
        reader.at = head;
    for (auto& pending : kept) {
        pending.at = head + count;
        records.push_back(pending);
        ++count;
    }
    publish();
}

void streamBuffer::copyOut(void* destination, uint32_t from, uint32_t n) const
{
    uint8_t* out = static_cast<uint8_t*>(destination);
    const uint32_t at = from & (room - 1);
    const uint32_t first = std::min(n, room - at);
    std::memcpy(out, &bytes[at], first);
    std::memcpy(out + first, &bytes[0], n - first);
}

void streamBuffer::dropFront(uint32_t n)
{
    for (auto& reader : readers)
        if (reader.at - head < n)
            reader.at = head + n;
    while (!records.empty() && records.front().at - head < n)
        records.pop_front();
    head += n;
    count -= n;
}

streamBuffer::readerAt* streamBuffer::findReader(readerId reader)
{
    for (auto& r : readers)
        if (r.id == reader)
            return &r;
    return nullptr;
}

const streamBuffer::pendingRecord* streamBuffer::recordFrom(uint32_t at) const
{
    const uint32_t offset = at - head;
    for (const auto& record : records)
        if (record.at - head >= offset)
            return &record;
    return nullptr;
}

void streamBuffer::settleReaders()
{
    if (readers.empty())
        return;
    uint32_t ahead = 0;
    for (const auto& reader : readers)
        ahead = std::max(ahead, reader.at - head);
    uint32_t behind = ahead;
    for (auto& reader : readers) {
        if (ahead - (reader.at - head) > readerSpread)
            reader.at = head + (ahead - readerSpread);
        behind = std::min(behind, reader.at - head);
    }
    if (behind > 0)
        dropFront(behind);
}

streamBuffer::readerId streamBuffer::addReader()
{
    localLockGuard guard(fifoLock);
    if (!guard.ok())
        return noReader;
    if (++lastReader == noReader)
        ++lastReader;
    readers.push_back({lastReader, head});
    return lastReader;
}

void streamBuffer::removeReader(readerId reader)
{
    localLockGuard guard(fifoLock);
    if (!guard.ok())
        return;
    std::erase_if(readers, [reader](const readerAt& r) { return r.id == reader; });
    settleReaders();
    publish();
}

bool streamBuffer::readBytes(void* destination, uint32_t n, readerId reader)
{
    if (reader == noReader)
        return readBytes(destination, n);
    localLockGuard guard(fifoLock);
    readerAt* at = guard.ok() ? findReader(reader) : nullptr;
    if (!at)
        return false;
    const uint32_t queued = queuedFrom(at->at);
    const pendingRecord* next = recordFrom(at->at);
    if (queued == 0 || (next && next->at == at->at))
        return false;
    // As above: the partial data in front of a record is passed, and the read fails.
    if (next && next->at - at->at < std::min(n, queued)) {
        at->at = next->at;
        settleReaders();
        publish();
        return false;
    }
    if (queued <= n)
        return false;
    copyOut(destination, at->at, n);
    at->at += n;
    settleReaders();
    publish();
    return true;
}

bool streamBuffer::readRecord(void* destination, readerId reader)
{
    if (reader == noReader)
        return readRecord(destination);
    localLockGuard guard(fifoLock);
    readerAt* at = guard.ok() ? findReader(reader) : nullptr;
    const pendingRecord* next = at ? recordFrom(at->at) : nullptr;
    if (!next || next->at != at->at || next->record.kind != kindRecord)
        return false;
    std::memcpy(destination, &next->record, sizeof(entry));
    ++at->at;
    settleReaders();
    publish();
    return true;
}

bool streamBuffer::hasRecord(readerId reader)
{
    if (reader == noReader)
        return hasRecord();
    localLockGuard guard(fifoLock);
    readerAt* at = guard.ok() ? findReader(reader) : nullptr;
    const pendingRecord* next = at ? recordFrom(at->at) : nullptr;
    return next && next->at == at->at && next->record.kind == kindRecord;
}

uint32_t streamBuffer::getCount(readerId reader)
{
    if (reader == noReader)
        return getCount();
    localLockGuard guard(fifoLock);
    readerAt* at = guard.ok() ? findReader(reader) : nullptr;
    return at ? queuedFrom(at->at) : 0;
}

} // namespace vq
