// The older framework's object: its bit cursor, its list, its log lines and its periodic hook.
#include "framework/BasicObject.h"
#include "framework/util/objectLists.h"
#include "framework/util/processSettings.h"
#include "frameworkTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <thread>
#include <vector>

using namespace vq;
using framework_test::collecting;
using framework_test::settableClock;

namespace {

// An object that owns a data block holding the bytes.
std::unique_ptr<BasicObject> block(std::vector<uint8_t> bytes = {})
{
    return std::make_unique<BasicObject>(bytes.data(), uint32_t(bytes.size()), nullptr, 0, "", true);
}

std::string bitsOf(BasicObject& o, int group = 8)
{
    std::string text;
    o.BitsToText(text, group);
    return text;
}

} // namespace

// ---- bit cursor ---------------------------------------------------------------------------

TEST(BasicObjectBits, newObjectStandsAtTheEndOfItsData)
{
    auto o = block({0x12, 0x34, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(o->GetBytePos(), 10u);
    EXPECT_EQ(o->GetBitPos(), 0);
    EXPECT_EQ(o->GetDataLength(), 10u);
    o->SetPosition(0, 0);
    EXPECT_EQ(o->ReadUInt16(), 0x1234);
    EXPECT_EQ(o->ReadUInt32(), 0x03040506u);
}

TEST(BasicObjectBits, writesFillBytesFromTheTop)
{
    auto o = block();
    o->WriteBits(5, 3);
    o->WriteBits(1, 1);
    EXPECT_EQ(o->GetData()[0], 0xB0);
    EXPECT_EQ(o->GetDataLength(), 1u);
    EXPECT_EQ(o->GetBitPos(), 4);

    // Only the low n bits of the value count; a write across the byte boundary carries on.
    o->WriteBits(0xFF3, 6);
    EXPECT_EQ(o->GetData()[0], 0xBC);
    EXPECT_EQ(o->GetData()[1], 0xC0);
    EXPECT_EQ(o->GetDataLength(), 2u);
    EXPECT_EQ(bitsOf(*o, 4), "1011 1100 1100 0000 ");

    o->WriteUInt16(0xA55A);
    o->WriteUInt32(0x01020304);
    o->WriteUInt64(0x1122334455667788ull);
    o->SetPosition(1, 2);
    EXPECT_EQ(o->ReadUInt16(), 0xA55A);
    EXPECT_EQ(o->ReadUInt32(), 0x01020304u);
    EXPECT_EQ(o->ReadUInt64(), 0x55667788u);
}

TEST(BasicObjectBits, aWholeByteWriteClearsTheByteAfterIt)
{
    auto o = block({0xFF, 0xFF, 0xFF});
    o->SetPosition(0, 0);
    o->WriteBits(0xAB, 8);
    EXPECT_EQ(o->GetData()[0], 0xAB);
    EXPECT_EQ(o->GetData()[1], 0x00);
    EXPECT_EQ(o->GetData()[2], 0xFF);
    EXPECT_EQ(o->GetDataLength(), 1u);
}

TEST(BasicObjectBits, readsTakeTheRestOfABitThenWholeBytes)
{
    auto o = block({0xAB, 0xCD, 0xEF});
    o->SetPosition(0, 0);
    EXPECT_EQ(o->ReadBits(12), 0xABCu);
    EXPECT_EQ(o->GetBytePos(), 1u);
    EXPECT_EQ(o->GetBitPos(), 4);
    EXPECT_EQ(o->ReadBits(4), 0xDu);
    EXPECT_EQ(o->ReadBits(0), 0u);
    o->SkipBit();
    EXPECT_EQ(o->ReadBits(3), 0x6u);   // E = 1110: after one skipped bit, 110
    o->AlignBits(false, false);
    EXPECT_EQ(o->GetBytePos(), 3u);
    EXPECT_EQ(o->GetBitPos(), 0);
}

TEST(BasicObjectBits, matchCodeMovesOnlyOnAMatch)
{
    auto o = block({0b10110000});
    const uint32_t none[] = {2, 0b00, 3, 0b111, 0};
    o->SetPosition(0, 1);
    EXPECT_EQ(o->MatchCode(none), 2);
    EXPECT_EQ(o->GetBytePos(), 0u);
    EXPECT_EQ(o->GetBitPos(), 1);

    const uint32_t codes[] = {2, 0b00, 3, 0b011, 2, 0b01, 0};
    EXPECT_EQ(o->MatchCode(codes), 1);
    EXPECT_EQ(o->GetBitPos(), 4);
}

TEST(BasicObjectBits, splitAtMarkerTakesOneFrame)
{
    uint8_t frame[16];
    auto none = block({1, 2, 3});
    EXPECT_EQ(none->SplitAtMarker(0x7E, frame, sizeof frame), -1);
    auto open = block({0x7E, 'a', 'b'});
    EXPECT_EQ(open->SplitAtMarker(0x7E, frame, sizeof frame), -2);

    auto o = block({0x11, 0x7E, 'a', 'b', 'c', 0x7E, 0xC3, 0x5A});
    EXPECT_EQ(o->SplitAtMarker(0x7E, frame, 3), 2);   // capacity 3: two bytes and the end
    EXPECT_STREQ(reinterpret_cast<char*>(frame), "ab");
    EXPECT_EQ(o->GetDataLength(), 2u);
    EXPECT_EQ(o->GetData()[0], 0xC3);
    EXPECT_EQ(o->GetData()[1], 0x5A);

    // A marker three bits into the data; what follows the closing marker starts the new data.
    auto shifted = block();
    shifted->WriteBits(0b101, 3);
    const uint8_t rest[] = {0x7E, 'x', 0x7E, 0xF0};
    shifted->WriteBytes(rest, sizeof rest);
    EXPECT_EQ(shifted->SplitAtMarker(0x7E, frame, sizeof frame), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(frame), "x");
    EXPECT_EQ(bitsOf(*shifted, 0), "1111000000000000");
}

TEST(BasicObjectBits, theCursorNeverLeavesTheBlock)
{
    auto o = block();
    o->SetPosition(BASIC_OBJECT_BLOCK - 1, 0);
    o->WriteBits(0xFF, 8);   // fills the last byte; there is no byte after it
    EXPECT_EQ(o->GetBytePos(), BASIC_OBJECT_BLOCK);
    EXPECT_EQ(o->GetDataLength(), BASIC_OBJECT_BLOCK);
    o->WriteUInt32(0xFFFFFFFF);
    EXPECT_EQ(o->GetDataLength(), BASIC_OBJECT_BLOCK);

    o->SetPosition(BASIC_OBJECT_BLOCK - 1, 4);
    EXPECT_EQ(o->ReadBits(8), 0xF0u);   // the last nibble, then zeros past the block
    EXPECT_EQ(o->ReadBits(32), 0u);
    EXPECT_EQ(o->GetBytePos(), BASIC_OBJECT_BLOCK);

    uint8_t bytes[8] = {};
    o->SetPosition(BASIC_OBJECT_BLOCK - 3, 0);
    EXPECT_EQ(o->ReadBytes(bytes, 8), 2u);   // stops on reaching the last byte
    const uint32_t table[] = {16, 0, 0};
    o->SetPosition(BASIC_OBJECT_BLOCK, 0);
    EXPECT_EQ(o->MatchCode(table), 0);

    // The same bits straddling the end are cut there.
    o->SetPosition(BASIC_OBJECT_BLOCK - 1, 4);
    o->WriteBits(0xAB, 8);
    EXPECT_EQ(o->GetData()[BASIC_OBJECT_BLOCK - 1], 0xFA);
    EXPECT_EQ(o->GetDataLength(), BASIC_OBJECT_BLOCK);
}

TEST(BasicObjectBits, reorderAndInterleave)
{
    auto o = block({0b11100000, 0x00});
    // Bit 0 goes to 15 and bit 2 to 9000, outside the bits that can be reordered: it is dropped.
    const int32_t order[] = {15, 1, 9000, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -5};
    o->ReorderBits(true);   // no table yet: nothing happens
    EXPECT_EQ(o->GetData()[0], 0b11100000);
    o->SetBitOrder(order, 16);
    o->ReorderBits(true);
    EXPECT_EQ(o->GetData()[0], 0b01000000);
    EXPECT_EQ(o->GetData()[1], 0b00000001);
    o->ReorderBits(false);
    EXPECT_EQ(o->GetData()[0], 0b11000000);
    EXPECT_EQ(o->GetData()[1], 0);
    const int32_t swapFirstTwo[] = {1, 0, -1, 5};
    o->SetBitOrder(swapFirstTwo, 4);
    o->ReorderBits(true);
    EXPECT_EQ(o->GetData()[0], 0b11000000);
    o->SetData("\x80", 1);
    o->ReorderBits(true);
    EXPECT_EQ(o->GetData()[0], 0b01000000);
    o->ReorderBits(false);
    EXPECT_EQ(o->GetData()[0], 0b10000000);

    auto rows = block({1, 2, 3, 4, 5, 6, 7});
    rows->InterleaveData(0, true, true);
    EXPECT_EQ(std::vector<uint8_t>(rows->GetData(), rows->GetData() + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    rows->InterleaveData(3, true, true);   // rows 1 2 3 / 4 5 6; the 7 is no whole row
    EXPECT_EQ(std::vector<uint8_t>(rows->GetData(), rows->GetData() + 7), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6, 7}));
    rows->InterleaveData(3, false, true);
    EXPECT_EQ(std::vector<uint8_t>(rows->GetData(), rows->GetData() + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    rows->SetPosition(1, 0);
    rows->InterleaveData(2, true, false);   // from the cursor: 2 3 / 4 5 / 6 7
    EXPECT_EQ(std::vector<uint8_t>(rows->GetData(), rows->GetData() + 7), (std::vector<uint8_t>{1, 2, 4, 6, 3, 5, 7}));
}

TEST(BasicObjectBits, appendAndCopyBits)
{
    auto source = block();
    source->WriteBits(0xA5, 8);
    source->WriteBits(0b110, 3);
    auto target = block();
    target->WriteBits(1, 1);
    target->AppendBits(*source);
    EXPECT_EQ(bitsOf(*target, 0), "1101001011100000");

    auto copy = block();
    copy->CopyBitsFrom(*source);
    EXPECT_EQ(copy->GetBytePos(), 1u);
    EXPECT_EQ(copy->GetBitPos(), 3);
    EXPECT_EQ(bitsOf(*copy, 0), "1010010111000000");
}

TEST(BasicObjectBits, writersOnSeveralThreadsKeepTheirOwnBytes)
{
    auto work = [](uint32_t seed, bool* ok) {
        for (int round = 0; round < 2000; ++round) {
            BasicObject o(nullptr, 0, nullptr, 0, "", true);
            const uint32_t value = seed * 2654435761u + uint32_t(round);
            o.WriteUInt16(uint16_t(value));
            o.WriteUInt32(value);
            o.SetPosition(0, 0);
            if (o.ReadBits(16) != (value & 0xFFFF) || o.ReadBits(32) != value) {
                *ok = false;
                return;
            }
        }
    };
    bool ok[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < 4; ++i)
        threads.emplace_back(work, i + 1, &ok[i]);
    for (auto& t : threads)
        t.join();
    for (bool b : ok)
        EXPECT_TRUE(b);
}

// ---- list -----------------------------------------------------------------------------------

TEST(BasicObjectList, linksWalksAndSearches)
{
    BasicObject a, b(nullptr, 0, &a), c(nullptr, 0, &b);
    BasicObject first;
    first.InsertBefore(&a);
    EXPECT_EQ(c.GetFirst(), &first);
    EXPECT_EQ(first.GetLast(), &c);
    EXPECT_EQ(b.GetCount(), 4);
    b.SetTag("Via");
    c.SetTag("to");
    c.SetKey(77);
    EXPECT_EQ(first.FindByTag("Via"), &b);
    EXPECT_EQ(first.FindByTag("via"), nullptr);
    EXPECT_EQ(first.FindByTagChar('T'), &c);
    EXPECT_EQ(first.FindByKey(77), &c);
    EXPECT_EQ(first.FindById(b.GetId()), &b);

    b.SwapWithNext(&c);
    EXPECT_EQ(a.GetNext(), &c);
    EXPECT_EQ(c.GetNext(), &b);
    EXPECT_EQ(b.GetPrev(), &c);
    EXPECT_EQ(b.GetNext(), nullptr);

    EXPECT_EQ(c.Unlink(), &a);
    EXPECT_EQ(a.GetNext(), &b);
    EXPECT_FALSE(a.Contains(&c));
    EXPECT_EQ(c.GetNext(), &b);   // the unlinked object keeps its own links
}

TEST(BasicObjectList, membersGoWithTheirListAndClonesStandApart)
{
    int released = 0;
    auto count = [](void* n) { ++*static_cast<int*>(n); };
    auto* head = new BasicObject(nullptr, 0, nullptr, 0, "", false);
    BasicObject* last = head;
    for (int i = 0; i < 3; ++i) {
        last = new BasicObject(nullptr, 0, last, 0, "", false);
        last->SetReleaseCallback(count);
        last->SetReleaseArgument(&released);
        last->SetTag(std::to_string(i).c_str());
    }
    const uint8_t bytes[] = {9, 8, 7};
    head->SetName("head");

    BasicObject* copy = last->Clone();
    EXPECT_EQ(copy->GetTag(), "2");
    EXPECT_EQ(copy->GetId(), last->GetId());
    EXPECT_EQ(copy->GetPrev(), last->GetPrev());
    delete copy;   // the original stays in its list
    EXPECT_EQ(head->GetCount(), 4);

    BasicObject* copies = head->CloneList();
    EXPECT_EQ(copies->GetCount(), 4);
    EXPECT_EQ(copies->GetTag(), "2");
    EXPECT_EQ(copies->GetFirst()->GetName(), "");
    copies->DeleteList();
    delete copies;

    auto data = std::make_unique<BasicObject>(bytes, 3, nullptr, 0, "", true);
    std::unique_ptr<BasicObject> dataCopy(data->Clone());
    EXPECT_EQ(dataCopy->GetDataLength(), 3u);
    EXPECT_EQ(dataCopy->GetBytePos(), 3u);
    EXPECT_EQ(dataCopy->GetData()[2], 7);

    EXPECT_EQ(head->DeleteList(), head);
    EXPECT_EQ(released, 3);
    EXPECT_EQ(head->GetCount(), 1);
    delete head;
}

TEST(BasicObjectList, pruneKeepsWhatIsYounger)
{
    settableClock clock(5000);
    auto* oldest = new BasicObject();
    clock.advance(10);
    auto* middle = new BasicObject(nullptr, 0, oldest);
    clock.advance(10);
    auto* head = new BasicObject(nullptr, 0, middle);
    clock.advance(20);   // ages 40, 30 and 20
    EXPECT_EQ(oldest->GetAge(), 40);
    EXPECT_FALSE(head->PruneOlderThan(30));
    EXPECT_EQ(head->GetCount(), 1);
    EXPECT_TRUE(head->PruneOlderThan(20));
    delete head;
}

TEST(objectLists, removeListObjectAndOwnedObjects)
{
    auto* lone = new BasicObject();
    EXPECT_EQ(removeListObject(lone, lone, false), nullptr);

    auto* a = new BasicObject();
    auto* b = new BasicObject(nullptr, 0, a);
    auto* c = new BasicObject(nullptr, 0, b);
    EXPECT_EQ(removeListObject(a, a, false), b);
    EXPECT_EQ(removeListObject(b, c, true), b);
    EXPECT_EQ(b->GetCount(), 1);
    EXPECT_EQ(removeListObject(b, b, false), nullptr);
    delete c;

    int released = 0;
    for (int i = 0; i < 3; ++i) {
        auto* o = new BasicObject();
        o->SetReleaseCallback([](void* n) { ++*static_cast<int*>(n); });
        o->SetReleaseArgument(&released);
        registerOwnedObject(o);
        registerOwnedObject(o);
    }
    deleteOwnedObjects();
    EXPECT_EQ(released, 3);
    deleteOwnedObjects();
    EXPECT_EQ(released, 3);
}

TEST(BasicObjectNames, theObjectNameIndexIsAppended)
{
    setObjectNameIndex(2);
    BasicObject indexed(nullptr, 0, nullptr, 0, "udp");
    setObjectNameIndex(-1);
    BasicObject plain(nullptr, 0, nullptr, 0, "udp");
    EXPECT_EQ(indexed.GetName(), "udp[2]");
    EXPECT_EQ(plain.GetName(), "udp");
    plain.SetName(std::string(2000, 'n').c_str());
    EXPECT_EQ(plain.GetName().size(), BASIC_OBJECT_TEXT_MAX);
}

// ---- log lines ------------------------------------------------------------------------------

TEST(BasicObjectLog, levelTwoWritesStampedLines)
{
    collecting<> o(nullptr, 0, nullptr, 1, "sip");
    Log(&o, "call %d", 7);
    o.WriteLog("plain");
    EXPECT_TRUE(o.lines().empty());
    o.WriteLogForced("forced %d");
    ASSERT_EQ(o.lines().size(), 1u);
    const std::regex stamped(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}:sip forced %d\n)");
    EXPECT_TRUE(std::regex_match(o.lines()[0], stamped)) << o.lines()[0];

    o.SetDebugLevel(2);
    Log(&o, "call %d of %s", 7, "x");
    ASSERT_EQ(o.lines().size(), 2u);
    EXPECT_NE(o.lines()[1].find(":sip call 7 of x\n"), std::string::npos);

    std::string text;
    EXPECT_EQ(FormatLog(&o, text, "n=%d", 42), 4);
    EXPECT_EQ(text, "n=42");
    o.SetDebugLevel(3);
    EXPECT_EQ(FormatLog(&o, text, "n=%d", 42), 0);
    EXPECT_EQ(text, "");
    Log(&o, "level three writes nothing");
    EXPECT_EQ(o.lines().size(), 2u);

    collecting<> quiet(nullptr, 0, nullptr, 0, "q");
    quiet.WriteLogForced("not at level 0");
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(BasicObjectLog, aLogTargetGetsTheTextWithTheSourceName)
{
    collecting<> target(nullptr, 0, nullptr, 2, "rtp");
    BasicObject source(nullptr, 0, nullptr, 0, "codec");
    source.SetLogFile(nullptr);
    source.SetLogTarget(&target);
    source.WriteLog("frame %s lost");
    ASSERT_EQ(target.lines().size(), 1u);
    EXPECT_NE(target.lines()[0].find(":rtp [codec] frame %s lost\n"), std::string::npos) << target.lines()[0];
    source.ClearLogTarget();
    source.WriteLog("gone");
    EXPECT_EQ(target.lines().size(), 1u);
}

TEST(BasicObjectLog, anObjectThatKeepsNoLinesWritesNoneButItsTargetStillGetsThem)
{
    struct refusing : collecting<> {
        using collecting<>::collecting;
        bool KeepsLogLines() const override { return keeps.load(); }
        std::atomic<bool> keeps{false};
    };
    refusing o(nullptr, 0, nullptr, 2, "sip");
    Log(&o, "call %d", 7);
    o.WriteLog("plain");
    o.WriteLogForced("forced");
    EXPECT_TRUE(o.lines().empty());

    collecting<> target(nullptr, 0, nullptr, 2, "rtp");
    o.SetLogTarget(&target);
    Log(&o, "call %d", 8);
    ASSERT_EQ(target.lines().size(), 1u);
    EXPECT_NE(target.lines()[0].find(":rtp [sip] call 8\n"), std::string::npos) << target.lines()[0];
    EXPECT_TRUE(o.lines().empty());
    o.ClearLogTarget();

    o.keeps = true;
    Log(&o, "call %d", 9);
    ASSERT_EQ(o.lines().size(), 1u);
    EXPECT_NE(o.lines()[0].find(":sip call 9\n"), std::string::npos) << o.lines()[0];
}

TEST(BasicObjectLog, linesGoWholeToTheLogFile)
{
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([file, w] {
            BasicObject o(nullptr, 0, nullptr, 2, ("w" + std::to_string(w)).c_str());
            o.SetLogFile(file);
            for (int i = 0; i < 200; ++i)
                Log(&o, "%s", std::string(300, char('a' + w)).c_str());
        });
    for (auto& t : writers)
        t.join();
    std::rewind(file);
    char line[1024];
    int lines = 0;
    const std::regex stamp(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3}:w[0-3] )");
    while (std::fgets(line, sizeof line, file)) {
        const std::string l = line;
        ASSERT_EQ(l.size(), 23u + 4u + 300u + 1u) << l;
        ASSERT_TRUE(std::regex_match(l.substr(0, 27), stamp)) << l;
        const char fill = char('a' + (l[25] - '0'));
        EXPECT_EQ(l.substr(27), std::string(300, fill) + "\n");
        ++lines;
    }
    EXPECT_EQ(lines, 800);
    std::fclose(file);
}

// ---- periodic hook and progress ---------------------------------------------------------

class periodicCounter : public BasicObject {
public:
    std::vector<int64_t> calls;
    void OnPeriodic() override { calls.push_back(frameworkTime()); }
};

TEST(BasicObjectPeriodic, firesAtOnceThenSixTimesInShortStepsThenEachPeriod)
{
    settableClock clock(100000);
    periodicCounter o;
    o.OnTimer();
    EXPECT_TRUE(o.calls.empty());   // period 0: the hook is off
    o.SetPeriod(10);
    int fired = 0;
    o.SetTimerCallback([](void* n) { ++*static_cast<int*>(n); });
    o.SetTimerArgument(&fired);
    for (int second = 0; second <= 60; ++second) {
        for (int tick = 0; tick < 2; ++tick)
            o.OnTimer();
        clock.advance(1);
    }
    EXPECT_EQ(fired, 2 * 61);
    std::vector<int64_t> at;
    for (int64_t t : o.calls)
        at.push_back(t - 100000);
    EXPECT_EQ(at, (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12, 23, 34, 45, 56}));
}

TEST(BasicObjectPeriodic, progressBouncesBetweenZeroAndHundred)
{
    struct progress : BasicObject {
        std::vector<int> seen;
        void OnProgress(int v) override { seen.push_back(v); }
    } o;
    for (int i = 0; i < 205; ++i)
        o.StepProgress();
    ASSERT_EQ(o.seen.size(), 205u);
    EXPECT_EQ(o.seen[0], 1);
    EXPECT_EQ(o.seen[99], 100);
    EXPECT_EQ(o.seen[100], 99);
    EXPECT_EQ(o.seen[199], 0);
    EXPECT_EQ(o.seen[200], 1);
    o.SetProgressEnabled(false);
    o.StepProgress();
    EXPECT_EQ(o.seen.size(), 205u);
}
