// UDPTL and IFP coding, the send path's redundancy and resending, and the receive walk that
// hands IFPs to the engine in sequence order.
#include "t38Tools.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vq::test {
namespace {

// Seconds the stacks under test read as the time. The value is shared by the tests of this process
// and not set back: the gap test adds 3 and leaves it there, so a test may rely on differences but
// not on the value 1000.
std::atomic<int64_t> fakeSeconds{1000};
int64_t fakeClock()
{
    return fakeSeconds.load();
}

// A stack without sockets whose datagrams land in `sent`.
class wireStack : public recordingFaxStack {
public:
    wireStack() : recordingFaxStack("fax", 0, "", 0)
    {
        SetDataCallback(&wireStack::capture, this);
        UDPTLStack::SetClock(&fakeClock);
    }
    ~wireStack() override { UDPTLStack::SetClock(nullptr); }
    // Static so that it can serve as a plain callback; `user` is the `this` given to
    // SetDataCallback. The octets are copied, so `sent` does not depend on the packet's lifetime.
    // The downcast is unchecked and holds only while the stack hands UDPTLData to this callback.
    static void capture(void* user, TransportData* packet)
    {
        auto* self = static_cast<wireStack*>(user);
        self->sent.emplace_back(packet->GetDataBytes(), packet->GetDataBytes() + packet->GetDataLength());
        auto* d = static_cast<UDPTLData*>(packet);
        self->repeats.push_back(d->GetRepeatCount());
        self->intervals.push_back(d->GetInterval());
        self->delays.push_back(d->GetSendDelay());
    }
    // Runs the receive step in the caller's thread, so a test can check sequence, list and log as
    // soon as this returns.
    void receive(const Bytes& datagram)
    {
        SetData(datagram.data(), uint32_t(datagram.size()));
        OnReceive();
    }
    std::vector<Bytes> sent;
    // Filled together with `sent`: index i in each of these describes datagram i.
    std::vector<int> repeats, intervals, delays;
};

TEST(t38Ifp, indicatorsAndDataFieldsEncodeAsT38Writes)
{
    struct row {
        const char* what;
        bool indicator;
        int type;
        // Type and octets of each field; an empty vector stands for a field without data.
        std::vector<std::pair<int, Bytes>> fields;
        Bytes wire;
    };
    // The wire octets are written by hand. An indicator is its type shifted left by one (15 gives
    // 0x1E); data starts with 0xC0 plus the shifted type (8 gives 0xD0). A field with data sets
    // the top bit of its four-bit head and carries its length less one: type 6 with two octets
    // gives E0 00 01. A field without data takes just four bits, so types 2 and 1 pack into 0x21,
    // which dataIFP() cannot produce because it spends an octet on each.
    const std::vector<row> rows = {
        {"no-signal", true, 0, {}, {0x00}},
        {"CED", true, 2, {}, {0x04}},
        {"V.21 preamble", true, 3, {}, {0x06}},
        {"V.17 14400 long training", true, 15, {}, {0x1E}},
        {"one HDLC octet", false, 0, {{0, {0xFF}}}, {0xC0, 0x01, 0x80, 0x00, 0x00, 0xFF}},
        {"sig-end without data", false, 0, {{1, {}}}, {0xC0, 0x01, 0x10}},
        {"non-ECM at 14400", false, 8, {{6, {0x12, 0x34}}}, {0xD0, 0x01, 0xE0, 0x00, 0x01, 0x12, 0x34}},
        {"data then fcs-OK", false, 0, {{0, {0xAA}}, {2, {}}}, {0xC0, 0x02, 0x80, 0x00, 0x00, 0xAA, 0x20}},
        {"two fields without data share an octet", false, 0, {{2, {}}, {1, {}}}, {0xC0, 0x02, 0x21}},
    };
    for (const row& r : rows) {
        IFPData ifp;
        ifp.SetIndicator(r.indicator);
        ifp.SetType(uint8_t(r.type));
        ifp.SetFieldCount(int(r.fields.size()));
        for (size_t i = 0; i < r.fields.size(); ++i) {
            ifp.SetFieldType(int(i), uint8_t(r.fields[i].first));
            ifp.SetFieldData(int(i), r.fields[i].second.data(), int(r.fields[i].second.size()));
        }
        ifp.Encode();
        EXPECT_EQ(Bytes(ifp.Octets(), ifp.Octets() + ifp.Length()), r.wire) << r.what;
        IFPData back(r.wire.data(), int(r.wire.size()));
        EXPECT_EQ(back.IsIndicator(), r.indicator) << r.what;
        EXPECT_EQ(back.GetType(), r.type) << r.what;
        // Must stop the test on a mismatch, as the loop below indexes the decoded fields by the
        // expected count.
        ASSERT_EQ(back.GetFieldCount(), r.fields.size()) << r.what;
        for (size_t i = 0; i < r.fields.size(); ++i) {
            EXPECT_EQ(back.GetFieldType(int(i)), r.fields[i].first) << r.what;
            const uint8_t* d = back.GetFieldData(int(i));
            // GetFieldLength gives the length less one, as on the wire, so 0 means one octet; a
            // field without data is told apart by its null pointer.
            EXPECT_EQ(d ? Bytes(d, d + back.GetFieldLength(int(i)) + 1) : Bytes{}, r.fields[i].second) << r.what;
        }
    }
}

TEST(t38Ifp, inputThatIsNoIfpIsRefused)
{
    // Length 0x0500 means 1280 + 1 octets. They are all present, so the size limit has to refuse
    // this, not a shortage of octets.
    Bytes longField = {0xC0, 0x01, 0x80, 0x05, 0x00};  // 1281 octets announced
    longField.resize(longField.size() + 1281, 0);
    // Eleven fields without data need five and a half octets; six follow, so the count alone is at
    // fault.
    Bytes elevenFields = {0xC0, 11};
    elevenFields.resize(elevenFields.size() + 6, 0x11);
    const std::vector<std::pair<const char*, Bytes>> rows = {
        {"field length past the octets", {0xC0, 0x01, 0x80, 0x00, 0x05, 0x01}},
        {"field count past the octets", {0xC0, 0x03, 0x08}},
        {"count missing", {0xC0}},
        {"field longer than 1280", longField},
        {"more than ten fields", elevenFields},
    };
    for (const auto& [what, bytes] : rows) {
        IFPData ifp;
        EXPECT_FALSE(ifp.Decode(bytes.data(), int(bytes.size()))) << what;
        // A refused input leaves no half-read fields behind.
        EXPECT_EQ(ifp.GetFieldCount(), 0) << what;
    }
}

TEST(t38Udptl, datagramsDecodeWithTheirSecondaries)
{
    const Bytes hdlc = dataIFP(0, {{0, {0x04}}});
    const Bytes sigEnd = dataIFP(0, {{4, {}}});
    // Primary is number 5, so the secondaries are 4 and 3. Number 3 is therefore GetSecondary(1),
    // and 2 lies before the oldest one held.
    const Bytes d = udptlDatagram(5, sigEnd, {hdlc, hdlc});
    UDPTLData datagram(nullptr, d.data(), int(d.size()), nullptr);
    ASSERT_TRUE(datagram.IsValid());
    EXPECT_EQ(datagram.GetSequence(), 5);
    EXPECT_EQ(datagram.GetSecondaryCount(), 2);
    EXPECT_EQ(datagram.FindIFP(5, false), datagram.GetPrimary());
    EXPECT_EQ(datagram.FindIFP(3, false), datagram.GetSecondary(1));
    EXPECT_EQ(datagram.FindIFP(2, false), nullptr);
    EXPECT_EQ(datagram.FindIFP(9, true), datagram.GetPrimary());
    datagram.Encode();
    EXPECT_EQ(Bytes(datagram.GetDataBytes(), datagram.GetDataBytes() + datagram.GetDataLength()), d);
}

TEST(t38Udptl, malformedDatagramsAreRefused)
{
    const Bytes ifp = indicatorIFP(0);
    // Eleven complete secondaries of one octet each, so that nothing but their number can cause
    // the refusal.
    Bytes elevenSecondaries = {0x00, 0x0B, 0x01, 0x00, 0x00, 11};
    for (int i = 0; i < 11; ++i)
        elevenSecondaries.insert(elevenSecondaries.end(), {0x01, 0x00});
    const std::vector<std::pair<const char*, Bytes>> rows = {
        {"primary length past the datagram", {0x00, 0x01, 0x05, 0x00}},
        {"no error-recovery octet", {0x00, 0x01, 0x01, 0x00}},
        {"secondary past the datagram", {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x04, 0x00}},
        {"more than ten secondaries", elevenSecondaries},
        {"one octet", {0x00}},
    };
    for (const auto& [what, bytes] : rows) {
        UDPTLData d(nullptr, bytes.data(), int(bytes.size()), nullptr);
        EXPECT_FALSE(d.IsValid()) << what;
    }
    // An error-recovery octet with its top bit set announces FEC instead of secondaries. The
    // datagram still counts as valid and its primary stays usable.
    const Bytes fec = {0x00, 0x02, 0x01, 0x00, 0x80, 0x00};
    UDPTLData d(nullptr, fec.data(), int(fec.size()), nullptr);
    EXPECT_TRUE(d.IsValid());
    EXPECT_EQ(d.GetErrorRecovery(), 0);
    EXPECT_EQ(d.FindIFP(2, false), d.GetPrimary());
}

TEST(t38Udptl, eachDatagramRepeatsThePreviousIfpsNewestFirst)
{
    wireStack stack;
    stack.SetRedundancy(2);
    stack.InsertPage(nullptr, 0, 1728, false);  // a sender: its first step queues no-signal
    // Sender state 2 waits for a DIS; feed IFPs straight into the engine's queue instead.
    T30Engine* engine = stack.GetEngine();
    stack.SendIFP();
    engine->SendIndicator(T38_IND_CED);
    stack.SendIFP();
    engine->SendIndicator(T38_IND_V21_PREAMBLE);
    stack.SendIFP();
    // The checks below index up to 2, so a missing datagram must end the test here.
    ASSERT_EQ(stack.sent.size(), 3u);
    EXPECT_EQ(stack.sent[0], udptlDatagram(0, {0x00}));
    EXPECT_EQ(stack.sent[2], udptlDatagram(2, {0x06}, {{0x04}, {0x00}}));
    // Indicators go three times; the preamble waits 300 ms and holds the line for 1 s.
    EXPECT_EQ(stack.repeats[2], 3);
    EXPECT_EQ(stack.delays[2], 300);
    EXPECT_EQ(stack.intervals[2], 1000);
    EXPECT_EQ(stack.delays[1], 150);
}

TEST(t38Udptl, theLastDatagramGoesAgainAfter250QuietTicks)
{
    wireStack stack;
    stack.InsertPage(nullptr, 0, 1728, false);
    stack.SendIFP();  // no-signal, sequence 0
    // Quiet ticks are counted in SendIFP calls; the fake clock stands still here. The 250th call
    // repeats the same octets, sequence number included.
    for (int i = 0; i < 249; ++i)
        stack.SendIFP();
    EXPECT_EQ(stack.sent.size(), 1u);
    stack.SendIFP();
    ASSERT_EQ(stack.sent.size(), 2u);
    EXPECT_EQ(stack.sent[1], stack.sent[0]);
}

TEST(t38Udptl, redundancyIsCutAtTheHistory)
{
    wireStack stack;
    stack.SetRedundancy(40);
    EXPECT_EQ(stack.GetRedundancy(), UDPTL_HISTORY - 1);
}

// A receiver in state 31 (DIS sent) gets its IFPs through the walk.
class walkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stack.StartReceiving();
        // Set after the start, so that this is the state the first datagram meets.
        stack.GetEngine()->SetState(31);
    }
    // The IFP of number n: one CSI octet each, so that every processed IFP shows in the log.
    static Bytes ifp(int n) { return dataIFP(0, {{0, {uint8_t(n)}}}); }
    Bytes datagram(int n, int secondaries = 2)
    {
        std::vector<Bytes> s;
        // Stops at number 0: datagram 1 carries one secondary and datagram 0 none.
        for (int k = 1; k <= secondaries && n - k >= 0; ++k)
            s.push_back(ifp(n - k));
        return udptlDatagram(uint16_t(n), ifp(n), s);
    }
    wireStack stack;
};

TEST_F(walkTest, aLostDatagramIsTakenFromTheNextOnesSecondary)
{
    for (int n = 0; n <= 8; ++n)
        stack.receive(datagram(n));
    // GetSequence is the next number expected, not the last one taken.
    EXPECT_EQ(stack.GetSequence(), 9);
    stack.receive(datagram(10));  // 9 lost: the first walk takes 9 from 10's secondary
    EXPECT_EQ(stack.GetSequence(), 10);
    stack.receive(datagram(10));  // the next walk takes 10's primary
    EXPECT_EQ(stack.GetSequence(), 11);
    EXPECT_TRUE(stack.logged("Old UDPTL data: 10 (expecting: 11)"));
}

TEST_F(walkTest, duplicatesAndRtpAreDropped)
{
    stack.receive(datagram(0));
    stack.receive(datagram(0));
    EXPECT_TRUE(stack.logged("Old UDPTL data: 0 (expecting: 1)"));
    // Read as UDPTL, these octets would be sequence 0x8008. The expected number stays 1 and the
    // receive list stays empty.
    stack.receive(Bytes{0x80, 0x08, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(stack.logged("RTP packet received (expecting: 1)"));
    EXPECT_EQ(stack.GetReceiveListCount(), 0);
}

TEST_F(walkTest, aGapNoDatagramRepairsIsSkippedAfterTheDeadline)
{
    stack.receive(datagram(0, 0));
    // 1 is lost for good: 2 to 7 carry no secondaries.
    for (int n = 2; n <= 7; ++n)
        stack.receive(datagram(n, 0));
    EXPECT_EQ(stack.GetSequence(), 1);
    // Moving the clock does nothing by itself; the gap is given up in the walk that the next
    // datagram starts.
    fakeSeconds += 3;
    stack.receive(datagram(8, 0));
    EXPECT_TRUE(stack.logged("Missing UDPTL data: 1-1"));
    stack.receive(datagram(9, 0));  // the widened window finds 2, and the walk runs on
    EXPECT_GE(stack.GetSequence(), 3);
}

// A peer whose numbers never come due fills the list only up to its capacity, and a datagram
// that is due is still taken once the gap is skipped.
TEST_F(walkTest, theReceiveListKeepsAtMostItsCapacity)
{
    stack.receive(datagram(0, 0));
    // Number 1 stays due and the clock stands still, so nothing is skipped and the datagrams pile
    // up. The first one beyond the capacity pushes out 20000, the oldest.
    for (int n = 0; n < int(UDPTL_RECEIVE_LIST_CAPACITY) + 20; ++n)
        stack.receive(datagram(20000 + n, 0));
    EXPECT_EQ(stack.GetReceiveListCount(), int(UDPTL_RECEIVE_LIST_CAPACITY));
    EXPECT_TRUE(stack.logged("UDPTL receive list full: oldest datagram 20000 dropped"));
    EXPECT_EQ(stack.GetSequence(), 1);
}

TEST_F(walkTest, aStartInTheMiddleOfTheNumbersIsFollowed)
{
    // With nothing received before, 40 is taken as the starting point and not as a gap after 0, so
    // no deadline has to pass.
    stack.receive(datagram(40));
    stack.receive(datagram(41));
    EXPECT_EQ(stack.GetSequence(), 42);
}

} // namespace
} // namespace vq::test
