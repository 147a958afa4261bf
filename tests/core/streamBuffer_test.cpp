#include "core/streamBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> counting(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

vq::streamBuffer::entry record(uint8_t tag)
{
    vq::streamBuffer::entry r{};
    r.kind = vq::streamBuffer::kindRecord;
    std::memset(r.payload, tag, sizeof r.payload);
    return r;
}

} // namespace

TEST(streamBuffer, writeThatWouldReach65536EntriesIsRefusedWhole)
{
    vq::streamBuffer fifo;
    EXPECT_TRUE(fifo.init());
    const auto big = counting(65535);
    EXPECT_FALSE(fifo.writeBytes(big.data(), 65535));
    EXPECT_EQ(fifo.getCount(), 0u);
    EXPECT_TRUE(fifo.writeBytes(big.data(), 65534));
    EXPECT_FALSE(fifo.writeBytes(big.data(), 1));
    const auto r = record(1);
    EXPECT_TRUE(fifo.writeRecord(&r));  // 65535 entries, the most ever queued
    EXPECT_FALSE(fifo.writeRecord(&r));
    EXPECT_EQ(fifo.getCount(), 65535u);
    EXPECT_FALSE(fifo.writeBytes(nullptr, 3));
    EXPECT_FALSE(fifo.writeBytes(big.data(), 0));
}

TEST(streamBuffer, byteReadLeavesAtLeastOneEntryBehindAndKeepsOrder)
{
    vq::streamBuffer fifo;
    const auto bytes = counting(160);
    ASSERT_TRUE(fifo.writeBytes(bytes.data(), 160));
    std::vector<uint8_t> out(160, 0xEE);
    EXPECT_FALSE(fifo.readBytes(out.data(), 160));
    EXPECT_EQ(fifo.getCount(), 160u);
    ASSERT_TRUE(fifo.readBytes(out.data(), 100));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, bytes.begin()));
    ASSERT_TRUE(fifo.readBytes(out.data(), 59));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 59, bytes.begin() + 100));
    EXPECT_EQ(fifo.getCount(), 1u);
}

TEST(streamBuffer, recordBehindAWholeReadWaitsAtTheFront)
{
    vq::streamBuffer fifo;
    const auto bytes = counting(10, 1);
    const auto r = record(0x5A);
    fifo.writeBytes(bytes.data(), 10);
    fifo.writeRecord(&r);
    EXPECT_FALSE(fifo.hasRecord());
    vq::streamBuffer::entry got{};
    EXPECT_FALSE(fifo.readRecord(&got));

    std::vector<uint8_t> out(10);
    ASSERT_TRUE(fifo.readBytes(out.data(), 10));
    EXPECT_EQ(out, bytes);
    EXPECT_TRUE(fifo.hasRecord());
    EXPECT_FALSE(fifo.readBytes(out.data(), 0));  // nothing is data at the front
    ASSERT_TRUE(fifo.readRecord(&got));
    EXPECT_EQ(std::memcmp(&got, &r, sizeof r), 0);
    EXPECT_EQ(fifo.getCount(), 0u);
    EXPECT_FALSE(fifo.hasRecord());
    EXPECT_FALSE(fifo.readRecord(&got));
}

// A byte read never takes a record as data: the partial data in front of the record is dropped,
// the read fails and the record comes to the front.
TEST(streamBuffer, byteReadStopsAtARecordInsteadOfReadingItAsData)
{
    struct testCase {
        uint32_t before, after, readCount;
    };
    for (const testCase& c : {testCase{3, 3, 5}, testCase{10, 0, 11}, testCase{10, 500, 160}, testCase{3, 0, 160}}) {
        SCOPED_TRACE(::testing::Message() << c.before << " bytes, record, " << c.after << " bytes, read " << c.readCount);
        vq::streamBuffer fifo;
        const auto head = counting(c.before, 1);
        const auto tail = counting(c.after + 1, 100);
        const auto r = record(0x33);
        fifo.writeBytes(head.data(), c.before);
        fifo.writeRecord(&r);
        if (c.after)
            fifo.writeBytes(tail.data(), c.after);

        std::vector<uint8_t> out(c.readCount, 0xEE);
        EXPECT_FALSE(fifo.readBytes(out.data(), c.readCount));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
        EXPECT_TRUE(fifo.hasRecord());
        EXPECT_EQ(fifo.getCount(), 1 + c.after);
        vq::streamBuffer::entry got{};
        ASSERT_TRUE(fifo.readRecord(&got));
        EXPECT_EQ(std::memcmp(&got, &r, sizeof r), 0);
        if (c.after > 1) {
            out.resize(c.after - 1);
            ASSERT_TRUE(fifo.readBytes(out.data(), c.after - 1));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.after - 1, tail.begin()));
        }
    }
}

// With a record read, the next one still stops a byte read; a cleared queue holds none.
TEST(streamBuffer, everyQueuedRecordStopsAByteRead)
{
    vq::streamBuffer fifo;
    const auto bytes = counting(10, 1);
    const auto a = record(0xA1), b = record(0xB2);
    fifo.writeBytes(bytes.data(), 3);
    fifo.writeRecord(&a);
    fifo.writeBytes(bytes.data(), 3);
    fifo.writeRecord(&b);
    fifo.writeBytes(bytes.data(), 10);
    std::vector<uint8_t> out(5);
    vq::streamBuffer::entry got{};
    EXPECT_FALSE(fifo.readBytes(out.data(), 5));
    ASSERT_TRUE(fifo.readRecord(&got));
    EXPECT_EQ(std::memcmp(&got, &a, sizeof a), 0);
    EXPECT_FALSE(fifo.readBytes(out.data(), 5));
    ASSERT_TRUE(fifo.readRecord(&got));
    EXPECT_EQ(std::memcmp(&got, &b, sizeof b), 0);
    ASSERT_TRUE(fifo.readBytes(out.data(), 5));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));

    fifo.writeRecord(&a);
    fifo.clear();
    fifo.writeBytes(bytes.data(), 3);
    fifo.writeRecord(&b);
    fifo.writeBytes(bytes.data(), 3);
    EXPECT_FALSE(fifo.readBytes(out.data(), 5));
    EXPECT_TRUE(fifo.hasRecord());
}

TEST(streamBuffer, clearEmptiesTheQueue)
{
    vq::streamBuffer fifo;
    const auto bytes = counting(5);
    fifo.writeBytes(bytes.data(), 5);
    fifo.clear();
    EXPECT_EQ(fifo.getCount(), 0u);
    EXPECT_TRUE(fifo.writeBytes(bytes.data(), 5));
}

// Readers of one queue (codec entries sharing one input) each take every byte, in order, at
// their own read length; what is queued is what the reader furthest behind has not passed; a
// removed reader holds nothing back, a new one starts at the front, a read from the front takes
// its bytes for every reader there, and a cleared queue leaves every reader at its end.
// Clearing the data keeps the records no reader has passed, in their order, and nothing else:
// a signal begun before the clear comes whole; one a reader has already read does not come again.
TEST(streamBuffer, clearDataKeepsTheRecordsNotYetRead)
{
    vq::streamBuffer fifo;
    ASSERT_TRUE(fifo.init());
    const auto a = record(0xA1), b = record(0xB2), c = record(0xC3);
    const auto bytes = counting(40);
    fifo.writeBytes(bytes.data(), 10);
    fifo.writeRecord(&a);
    fifo.writeBytes(bytes.data(), 10);
    fifo.writeRecord(&b);
    fifo.writeBytes(bytes.data(), 10);
    fifo.clearData();
    EXPECT_EQ(fifo.getCount(), 2u);
    vq::streamBuffer::entry out{};
    ASSERT_TRUE(fifo.readRecord(&out));
    EXPECT_EQ(out.payload[0], 0xA1);
    ASSERT_TRUE(fifo.readRecord(&out));
    EXPECT_EQ(out.payload[0], 0xB2);
    EXPECT_EQ(fifo.getCount(), 0u);

    // With a reader past the first record, only the second stays, for the reader too.
    const auto reader = fifo.addReader();
    fifo.writeRecord(&a);
    fifo.writeRecord(&c);
    ASSERT_TRUE(fifo.readRecord(&out, reader));
    fifo.writeBytes(bytes.data(), 20);
    fifo.clearData();
    EXPECT_EQ(fifo.getCount(reader), 1u);
    ASSERT_TRUE(fifo.readRecord(&out, reader));
    EXPECT_EQ(out.payload[0], 0xC3);
    EXPECT_FALSE(fifo.readRecord(&out, reader));
}

TEST(streamBuffer, readersEachTakeEveryByteAtTheirOwnReadLength)
{
    vq::streamBuffer fifo;
    const auto bytes = counting(1201);
    ASSERT_TRUE(fifo.writeBytes(bytes.data(), 1201));
    const auto a = fifo.addReader(), b = fifo.addReader();
    ASSERT_NE(a, vq::streamBuffer::noReader);
    ASSERT_NE(a, b);
    std::vector<uint8_t> out(240);
    for (uint32_t at = 0; at + 160 < 1201; at += 160) {
        ASSERT_TRUE(fifo.readBytes(out.data(), 160, a)) << at;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 160, bytes.begin() + at)) << at;
    }
    EXPECT_FALSE(fifo.readBytes(out.data(), 160, a));
    EXPECT_EQ(fifo.getCount(a), 81u);
    // Nothing left the queue while b has read nothing.
    EXPECT_EQ(fifo.getCount(), 1201u);
    EXPECT_EQ(fifo.queuedHint(), 1201u);
    for (uint32_t at = 0; at < 960; at += 240) {
        ASSERT_TRUE(fifo.readBytes(out.data(), 240, b)) << at;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + at)) << at;
    }
    EXPECT_EQ(fifo.getCount(b), 241u);
    EXPECT_EQ(fifo.getCount(), 241u);
    // b gone: only a's rest is queued; a new reader starts at the front.
    fifo.removeReader(b);
    EXPECT_EQ(fifo.getCount(), 81u);
    const auto c = fifo.addReader();
    EXPECT_NE(c, b);
    ASSERT_TRUE(fifo.readBytes(out.data(), 80, c));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 80, bytes.begin() + 1120));
    EXPECT_EQ(fifo.getCount(), 81u);
    // A read from the front takes its bytes for a, which is there, and leaves c ahead.
    ASSERT_TRUE(fifo.readBytes(out.data(), 40));
    EXPECT_EQ(fifo.getCount(a), 41u);
    EXPECT_EQ(fifo.getCount(c), 1u);
    EXPECT_EQ(fifo.getCount(), 41u);
    fifo.clear();
    ASSERT_TRUE(fifo.writeBytes(bytes.data(), 11));
    for (const auto reader : {a, c}) {
        ASSERT_TRUE(fifo.readBytes(out.data(), 10, reader));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, bytes.begin()));
    }
    // A removed reader reads nothing.
    EXPECT_FALSE(fifo.readBytes(out.data(), 1, b));
    EXPECT_EQ(fifo.getCount(b), 0u);
}

// A reader that does not keep up (a codec entry that encodes nothing for a while) loses its
// oldest entries once it is readerSpread behind the reader furthest ahead: the queue holds no
// more than that and takes every write, where a reader left that far behind would have filled
// it; the others lose nothing.
TEST(streamBuffer, aReaderFarBehindLosesItsOldestEntriesNotTheOthersWrites)
{
    vq::streamBuffer fifo;
    const auto ahead = fifo.addReader(), behind = fifo.addReader();
    const uint8_t one = 0;
    ASSERT_TRUE(fifo.writeBytes(&one, 1));
    std::vector<uint8_t> out(500);
    uint32_t written = 0;
    for (int i = 0; i < 200; ++i) {
        const auto chunk = counting(500, uint8_t(1 + written));
        ASSERT_TRUE(fifo.writeBytes(chunk.data(), 500)) << i;
        written += 500;
        ASSERT_TRUE(fifo.readBytes(out.data(), 500, ahead)) << i;
        EXPECT_EQ(out[0], uint8_t(written - 500)) << i;
        EXPECT_LE(fifo.getCount(), vq::streamBuffer::readerSpread + 1) << i;
    }
    EXPECT_EQ(fifo.getCount(behind), vq::streamBuffer::readerSpread + 1);
    ASSERT_TRUE(fifo.readBytes(out.data(), 10, behind));
    EXPECT_EQ(out[0], uint8_t(written - vq::streamBuffer::readerSpread));
}

// A record reaches every reader at its place: a reader's byte read stops there; a reader may
// take the record itself (in-band tones for its own codec), or a read from the front takes it
// once every reader has come to it (a telephone-event codec's, for all).
TEST(streamBuffer, recordsReachEveryReaderAndAFrontReadTakesThemForAll)
{
    vq::streamBuffer fifo;
    const auto a = fifo.addReader(), b = fifo.addReader();
    const auto bytes = counting(10, 1);
    const auto first = record(0x11), second = record(0x22);
    fifo.writeBytes(bytes.data(), 10);
    fifo.writeRecord(&first);
    fifo.writeBytes(bytes.data(), 10);
    fifo.writeRecord(&second);
    fifo.writeBytes(bytes.data(), 10);
    std::vector<uint8_t> out(20);
    vq::streamBuffer::entry got{};
    // a's read would run into the record: its partial bytes are passed and the read fails.
    EXPECT_FALSE(fifo.readBytes(out.data(), 20, a));
    EXPECT_TRUE(fifo.hasRecord(a));
    EXPECT_FALSE(fifo.hasRecord(b));
    EXPECT_FALSE(fifo.hasRecord());
    EXPECT_FALSE(fifo.readRecord(&got));
    ASSERT_TRUE(fifo.readBytes(out.data(), 10, b));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, bytes.begin()));
    // Both at the record: the front read takes it for both.
    ASSERT_TRUE(fifo.hasRecord());
    ASSERT_TRUE(fifo.readRecord(&got));
    EXPECT_EQ(std::memcmp(&got, &first, sizeof got), 0);
    EXPECT_FALSE(fifo.hasRecord(a));
    EXPECT_FALSE(fifo.hasRecord(b));
    for (const auto reader : {a, b}) {
        ASSERT_TRUE(fifo.readBytes(out.data(), 10, reader));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, bytes.begin()));
        // Each takes the second record itself.
        ASSERT_TRUE(fifo.readRecord(&got, reader));
        EXPECT_EQ(std::memcmp(&got, &second, sizeof got), 0);
        EXPECT_FALSE(fifo.readRecord(&got, reader));
    }
    EXPECT_FALSE(fifo.recordsHint());
    EXPECT_EQ(fifo.getCount(), 10u);
}

// A long run of writes and reads that wraps the queue's storage many times, with records among
// the bytes: every answer and every byte taken equals that of a plain list of entries handled by
// the rules above (the reads of a media layer's tick: 160 and 320 bytes, records now and then).
// The lock-free hints tell the same count, and whether a record is queued.
TEST(streamBuffer, answersEqualAPlainListOfEntriesAcrossManyWraps)
{
    using entry = vq::streamBuffer::entry;
    std::deque<entry> model;
    // Entries of the model that are not data (a read never takes one).
    size_t modelRecords = 0;
    auto modelRead = [&](uint8_t* out, uint32_t n) {
        if (model.empty() || model.front().kind != vq::streamBuffer::kindData)
            return false;
        for (uint32_t i = 1; i < std::min<size_t>(n, model.size()); ++i)
            if (model[i].kind != vq::streamBuffer::kindData) {
                model.erase(model.begin(), model.begin() + i);
                return false;
            }
        if (model.size() <= n)
            return false;
        for (uint32_t i = 0; i < n; ++i)
            out[i] = model[i].payload[0];
        model.erase(model.begin(), model.begin() + n);
        return true;
    };
    // Now and then a new queue, whose storage grows again while it holds wrapped bytes.
    auto queue = std::make_unique<vq::streamBuffer>();
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    uint8_t counter = 0;
    for (int step = 0; step < 40000; ++step) {
        SCOPED_TRACE(step);
        const uint32_t what = next(20);
        if (what < 8) {
            // Bytes, sometimes more than the queue takes.
            const uint32_t n = what == 0 && next(10) == 0 ? 60000 + next(6000) : 1 + next(700);
            std::vector<uint8_t> bytes(n);
            for (auto& b : bytes)
                b = counter++;
            const bool fits = n < vq::streamBuffer::capacity - 1 - model.size();
            ASSERT_EQ(queue->writeBytes(bytes.data(), n), fits);
            if (fits)
                for (uint8_t b : bytes) {
                    entry e{};
                    e.payload[0] = b;
                    model.push_back(e);
                }
        } else if (what < 10) {
            // A record; now and then one whose kind word is that of data (a byte) or unknown.
            entry r = record(uint8_t(step));
            const uint32_t kind = next(10);
            r.kind = kind == 0 ? vq::streamBuffer::kindData : kind == 1 ? 7u : vq::streamBuffer::kindRecord;
            const bool fits = model.size() + 1 < vq::streamBuffer::capacity;
            ASSERT_EQ(queue->writeRecord(&r), fits);
            if (fits) {
                model.push_back(r);
                modelRecords += r.kind != vq::streamBuffer::kindData;
            }
        } else if (what < 17) {
            const uint32_t n = what < 13 ? 160 : what < 16 ? 320 : next(3);
            std::vector<uint8_t> got(n + 1, 0xEE), want(n + 1, 0xEE);
            const bool read = queue->readBytes(got.data(), n);
            ASSERT_EQ(read, modelRead(want.data(), n));
            ASSERT_EQ(got, want);
        } else if (what < 19) {
            entry got{}, want{};
            const bool front = !model.empty() && model.front().kind == vq::streamBuffer::kindRecord;
            ASSERT_EQ(queue->hasRecord(), front);
            ASSERT_EQ(queue->readRecord(&got), front);
            if (front) {
                want = model.front();
                model.pop_front();
                --modelRecords;
                ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0);
            }
        } else if (next(50) == 0) {
            if (next(2) == 0)
                queue->clear();
            else
                queue = std::make_unique<vq::streamBuffer>();
            model.clear();
            modelRecords = 0;
        } else if (!model.empty() && model.front().kind != vq::streamBuffer::kindData &&
                   model.front().kind != vq::streamBuffer::kindRecord) {
            // An unknown record at the front blocks the queue until it is cleared.
            queue->clear();
            model.clear();
            modelRecords = 0;
        }
        ASSERT_EQ(queue->getCount(), model.size());
        ASSERT_EQ(queue->queuedHint(), model.size());
        ASSERT_EQ(queue->recordsHint(), modelRecords > 0);
    }
}
