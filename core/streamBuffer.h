#pragma once
#include "core/localLock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace vq {

// Locked first-in-first-out queue of 16-byte entries through which media moves between threads.
// An entry is either one data byte (kind word 0) or a writer's 16-byte control record (kind word 1,
// e.g. a telephone-event record). At most 65535 entries are queued.
//
// A byte read never consumes a control record as data: when a record lies among the entries a
// byte read would take, the data bytes in front of it (too few for the read) are dropped and the
// read fails, so the record comes to the front for readRecord and hasRecord.
//
// Several consumers may each read the whole queue (the rtp layer's own input, which every codec
// entry encodes at its own rate and frame length): each is a reader with a position of its own,
// and its reads take from there by the rules above. An entry stays queued until every reader has
// passed it; a reader more than readerSpread entries behind the one furthest ahead loses its
// oldest, so one that falls behind never holds the others back for long. The reads without a
// reader take from the front, and move every reader still there along with them.
class streamBuffer {
public:
    static constexpr uint32_t capacity = 65536;
    static constexpr uint32_t kindData = 0;
    static constexpr uint32_t kindRecord = 1;
    // The furthest a reader stays behind the reader furthest ahead.
    static constexpr uint32_t readerSpread = capacity / 4;
    // A reader's number; noReader reads from the front.
    using readerId = uint32_t;
    static constexpr readerId noReader = 0;

    struct entry {
        uint32_t kind;
        uint8_t payload[12];
    };
    static_assert(sizeof(entry) == 16);

    streamBuffer();
    streamBuffer(const streamBuffer&) = delete;
    streamBuffer& operator=(const streamBuffer&) = delete;

    // Creates the lock (it is otherwise created on first use).
    bool init();
    // Appends n data entries; the whole write is refused unless count + n stays below 65535
    // (65534 bytes fit into an empty queue, 65535 do not).
    bool writeBytes(const void* bytes, uint32_t n);
    // Appends one 16-byte record (its first word is 1 by contract); refused when full.
    bool writeRecord(const void* record);
    // Takes n data bytes: only when more than n entries are queued (one stays behind), the front
    // entry is data and no record lies among the first n entries (see above).
    bool readBytes(void* destination, uint32_t n);
    // Takes the front entry when it is a control record.
    bool readRecord(void* destination);
    bool hasRecord();
    uint32_t getCount();
    // The same for one reader: from its position, what it has not passed.
    bool readBytes(void* destination, uint32_t n, readerId reader);
    bool readRecord(void* destination, readerId reader);
    bool hasRecord(readerId reader);
    uint32_t getCount(readerId reader);
    // A new reader at the front (numbers are not reused); a removed one holds nothing back.
    readerId addReader();
    void removeReader(readerId reader);
    // Empties the queue; every reader is at its end.
    void clear();
    // Empties the queue of its data but keeps, in their order, the records that no reader has
    // passed yet (every record without readers): a writer's signal that began before the clear
    // still comes whole.
    void clearData();
    // Without the lock, as the last change under it left them: the entries queued, and whether
    // a record is among them. A reader that polls many buffers (the media tick) passes a buffer
    // that holds nothing without taking its lock; what it then reads is decided under the lock.
    uint32_t queuedHint() const { return queuedNow.load(std::memory_order_acquire); }
    bool recordsHint() const { return recordsNow.load(std::memory_order_acquire); }

private:
    // The queue as positions (modulo 2^32): the entry at position p is data unless a record
    // waits at p; a data entry's byte is kept at p modulo the room, a power of two that grows
    // with the most ever queued (to the capacity), so a queue that holds a few frames keeps only
    // a few pages.
    struct pendingRecord {
        uint32_t at;
        entry record;
    };
    struct readerAt {
        readerId id;
        uint32_t at;
    };
    bool recordAtFront() const { return !records.empty() && records.front().at == head; }
    // The reader with the number (null: none); the first record at a position or after it, and
    // the entries from a position to the end.
    readerAt* findReader(readerId reader);
    const pendingRecord* recordFrom(uint32_t at) const;
    uint32_t queuedFrom(uint32_t at) const { return count - (at - head); }
    // n bytes from the position out (all data, within the queue).
    void copyOut(void* destination, uint32_t from, uint32_t n) const;
    // Takes the n entries at the front out, readers still there moved along.
    void dropFront(uint32_t n);
    // After a reader moved: a reader too far behind moves up, and the front follows the last
    // reader.
    void settleReaders();
    // Makes room for `total` entries (at most the capacity), the queued bytes kept in place.
    void reserve(uint32_t total);
    // Sets the hints from the queue (lock held).
    void publish()
    {
        queuedNow.store(count, std::memory_order_release);
        recordsNow.store(!records.empty(), std::memory_order_release);
    }

    std::unique_ptr<uint8_t[]> bytes;
    uint32_t room = 0;
    uint32_t head = 0;    // position of the front entry
    uint32_t count = 0;
    // The entries that are not data, oldest first: while there are none, a byte read has no
    // record to look for (the tick of a media layer asks every stream's buffer for a frame).
    std::deque<pendingRecord> records;
    std::vector<readerAt> readers;
    readerId lastReader = noReader;
    localLock fifoLock;
    std::atomic<uint32_t> queuedNow{0};
    std::atomic<bool> recordsNow{false};
};

} // namespace vq
