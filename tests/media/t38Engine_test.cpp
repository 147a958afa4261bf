// The T.30 engine: the frames it queues, DIS and DCS negotiation, its state machine with its
// timers, the training check and ECM blocks.
#include "t38Tools.h"

#include <gtest/gtest.h>

#include <memory>

namespace vq::test {
namespace {

using ifpList = std::vector<std::unique_ptr<IFPData>>;

// Steps an idle receiver (which queues nothing of its own) until the queue is empty.
ifpList drain(T30Engine& engine)
{
    // Step passes ownership of each IFP to the caller and gives null once nothing is queued, so
    // the list frees them and the loop ends.
    ifpList out;
    while (IFPData* ifp = engine.Step())
        out.emplace_back(ifp);
    return out;
}

// The octets of the HDLC data fields of a run of IFPs.
Bytes hdlcOctets(const ifpList& ifps)
{
    // GetFieldLength gives the number of octets less one, hence the + 1 in the end pointer. Fields
    // without data, such as FCS OK or signal end, are passed over, so the octets of several frames
    // run together without a border.
    Bytes out;
    for (const auto& ifp : ifps)
        for (int i = 0; i < ifp->GetFieldCount(); ++i)
            if (ifp->GetFieldType(i) == T38_FIELD_HDLC_DATA && ifp->GetFieldData(i))
                out.insert(out.end(), ifp->GetFieldData(i), ifp->GetFieldData(i) + ifp->GetFieldLength(i) + 1);
    return out;
}

// A whole received frame in one IFP, as a peer sends it.
void receiveFrame(T30Engine& engine, const Bytes& frame)
{
    // Field type 0 is HDLC data; type 4, FCS OK with signal end, closes the frame and the signal
    // together. The engine acts on the frame within this call, so a test can read the new state
    // right after it.
    const Bytes wire = dataIFP(0, {{0, frame}, {4, {}}});
    IFPData ifp(wire.data(), int(wire.size()));
    engine.ReceiveIFP(&ifp);
}

// DIS or DCS octets: T.30 bits 11 to 14 the rate code, bit 24 the extension, bit 27 ECM.
Bytes capabilities(int code, bool extension, bool ecm)
{
    // Bits count from the most significant bit of the first octet: 0x40 in the second octet is bit
    // 10, set in every case, and the code lies just below it. Code 13 with extension and ECM gives
    // 00 74 01 20. The ECM bit is set even when the extension is not, so a reader has to check the
    // extension first.
    Bytes fif = {0x00, uint8_t(0x40 | (code << 2)), 0x00, 0x00};
    if (extension)
        fif[2] |= 0x01;
    if (ecm)
        fif[3] |= 0x20;
    return fif;
}

// Address FF and control C8 mark a final frame. The X bit (0x80) is not added here: callers or it
// into the code where the peer would send it.
Bytes frameOf(uint8_t fcf, const Bytes& fif = {})
{
    Bytes f = {0xFF, 0xC8, fcf};
    f.insert(f.end(), fif.begin(), fif.end());
    return f;
}

// The stack owns the engine, and members are built in the order they are declared, so stack has to
// stay above engine, whose initializer calls GetEngine.
class engineTest : public ::testing::Test {
protected:
    engineTest() : stack("fax", 0, "", 0), engine(*stack.GetEngine()) {}
    // One tick stands for 20 ms, which is why the tests divide their times by 20. Each tick yields
    // at most one IFP, so the number of ticks also limits how much of a burst ends up in sent.
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            engine.TickTimers();
            std::unique_ptr<IFPData> ifp(engine.Step());
            if (ifp)
                sent.push_back(std::move(ifp));
        }
    }
    plainFaxPages plainPages;
    recordingFaxStack stack;
    T30Engine& engine;
    ifpList sent;
};

TEST_F(engineTest, aReceiverThatNeverGotADisAnswersWithoutTheXBit)
{
    engine.SendFrame(T30_MCF, nullptr, 0, true, false, true);
    const ifpList ifps = drain(engine);
    EXPECT_EQ(hdlcOctets(ifps), (Bytes{0xFF, 0xC8, 0x31}));
    // One octet goes into each IFP: three for the frame, one for FCS OK and one for the signal
    // end. SendFrame itself queues no preamble here.
    ASSERT_EQ(ifps.size(), 5u);
    EXPECT_EQ(ifps[3]->GetFieldType(0), T38_FIELD_HDLC_FCS_OK);
    EXPECT_EQ(ifps[4]->GetFieldType(0), T38_FIELD_HDLC_SIG_END);
}

TEST_F(engineTest, theDcsBurstAfterADisCarriesIdentityAndXBit)
{
    stack.SetIdentity("ABC");
    stack.InsertPage(nullptr, 0, 1728, false);
    engine.SetState(2);
    receiveFrame(engine, frameOf(T30_DIS, capabilities(13, true, true)));
    ASSERT_EQ(engine.GetState(), 4);
    tick();  // queues the burst, hands out the preamble
    tick(33);
    // The 34 IFPs are 1 preamble, 23 octets of TSI, its FCS, 7 octets of DCS, its FCS and the
    // signal end.
    ASSERT_EQ(sent.size(), 34u);
    EXPECT_TRUE(sent[0]->IsIndicator());
    EXPECT_EQ(sent[0]->GetType(), T38_IND_V21_PREAMBLE);
    // TSI: FF C0 C2, the identity right-justified and read last character first, bit-reversed.
    Bytes tsi = {0xFF, 0xC0, 0xC2, 0xC2, 0x42, 0x82};
    // 43, 42 and 41 hex (C, B, A) reverse to C2, 42 and 82, and a blank, 20 hex, to 04. The frame
    // is 3 octets of header and 20 of identity, so 17 blanks fill the rest.
    tsi.resize(23, 0x04);
    // The list elements cannot be copied, so they are moved, which leaves null pointers at 1 to 23
    // in sent. Only elements outside the moved ranges may be read after this.
    const ifpList tsiPart(std::make_move_iterator(sent.begin() + 1), std::make_move_iterator(sent.begin() + 24));
    EXPECT_EQ(hdlcOctets(tsiPart), tsi);
    EXPECT_EQ(sent[24]->GetFieldType(0), T38_FIELD_HDLC_FCS_OK);
    const ifpList dcsPart(std::make_move_iterator(sent.begin() + 25), std::make_move_iterator(sent.begin() + 32));
    const Bytes dcs = hdlcOctets(dcsPart);
    ASSERT_EQ(dcs.size(), 7u);
    EXPECT_EQ(Bytes(dcs.begin(), dcs.begin() + 3), (Bytes{0xFF, 0xC8, 0xC1}));
    EXPECT_EQ((dcs[4] >> 2) & 0x0F, 1) << "V.17 14400 in the DCS";
    EXPECT_EQ(sent[32]->GetFieldType(0), T38_FIELD_HDLC_FCS_OK);
    EXPECT_EQ(sent[33]->GetFieldType(0), T38_FIELD_HDLC_SIG_END);
}

TEST(t38Identity, fieldsAreWrittenAndReadInT30Order)
{
    // The cases cover a short text, one with blanks inside, the empty one and one that fills all
    // 20 places. Reading back must strip the padding but keep the inner blanks.
    const std::vector<std::string> texts = {"ABC", "+49 30 1234", "", "12345678901234567890"};
    recordingFaxStack stack("fax", 0, "", 0);
    for (const std::string& text : texts) {
        stack.SetIdentity(text.c_str());
        uint8_t field[20];
        stack.GetEngine()->MakeIdentityField(field);
        EXPECT_EQ(T30Engine::ReadIdentityField(field, 20), text);
        // back() needs at least one character, so the empty text is checked by the round trip
        // alone.
        if (!text.empty()) {
            EXPECT_EQ(field[0], T30Engine::ReverseBits(uint8_t(text.back()))) << "last character first";
        }
    }
}

TEST_F(engineTest, negotiationFollowsTheOfferedCapabilities)
{
    struct row {
        const char* what;
        bool sender;
        int ownIndex;
        Bytes fif;
        int index;
        bool ecm;
    };
    // The result is the lower of the own rate and what the peer offers: an offer of V.29 brings a
    // sender at index 8 down to 4, while a sender at 3 stays there. Without the extension bit ECM
    // is off although its bit is set, and a DCS code that is not in the table gives -1.
    const std::vector<row> rows = {
        {"DIS V.17 to a 14400 sender", true, 8, capabilities(13, true, true), 8, true},
        {"DIS V.17 to a 7200 sender", true, 3, capabilities(13, true, true), 3, true},
        {"DIS V.29 to a 14400 sender", true, 8, capabilities(8, true, true), 4, true},
        {"DIS without extension, sender", true, 8, capabilities(13, false, true), 8, false},
        {"DCS without extension, receiver", false, 8, capabilities(1, false, true), 8, false},
        {"DCS with an unknown code", false, 8, capabilities(15, true, false), -1, false},
        {"DCS V.27ter 4800 with ECM", false, 8, capabilities(4, true, true), 2, true},
    };
    for (const row& r : rows) {
        // GetMask overwrites the rate index and the ECM flag, and all rows share one engine, so
        // both are set again for each row.
        engine.SetSender(r.sender);
        engine.SetRateIndex(r.ownIndex);
        engine.SetECM(true);
        engine.GetMask(r.fif.data(), int(r.fif.size()));
        EXPECT_EQ(engine.GetRateIndex(), r.index) << r.what;
        EXPECT_EQ(engine.GetECM(), r.ecm) << r.what;
    }
}

TEST_F(engineTest, setMaskWritesWhatGetMaskReads)
{
    engine.SetSender(true);
    engine.SetRateIndex(6);
    engine.SetECM(true);
    engine.SetWidth(2);
    uint8_t fif[4];
    engine.SetMask(fif);
    // A second engine does the reading, so the settings can reach it only through the four octets.
    recordingFaxStack other("fax", 0, "", 0);
    other.GetEngine()->GetMask(fif, 4);
    EXPECT_EQ(other.GetEngine()->GetRateIndex(), 6);
    EXPECT_TRUE(other.GetEngine()->GetECM());
    EXPECT_EQ(other.GetEngine()->GetWidth(), 2);
    EXPECT_EQ(other.GetEngine()->GetScanTime(), 40);
}

TEST_F(engineTest, fallBackStepsDownTheRateTable)
{
    // Index 5 drops to 2, not 4, so the table is not walked one by one. At 0 no rate is left and
    // FallBack returns false.
    const std::vector<std::pair<int, int>> rows = {{8, 7}, {5, 2}, {2, 1}, {1, 0}};
    for (auto [from, to] : rows) {
        engine.SetRateIndex(from);
        EXPECT_EQ(engine.FallBack(), to != 0) << from;
        EXPECT_EQ(engine.GetRateIndex(), to) << from;
    }
}

TEST_F(engineTest, framesMoveTheStateMachine)
{
    struct row {
        const char* what;
        bool sender;
        int state;
        Bytes frame;
        int next;
        bool morePages;
    };
    const std::vector<row> rows = {
        {"DIS to a waiting sender", true, 2, frameOf(T30_DIS, capabilities(13, true, true)), 4, false},
        {"DCS to a receiver after DIS", false, 31, frameOf(T30_DCS | 0x80, capabilities(1, true, false)), 34, false},
        {"CFR after the training", true, 6, frameOf(T30_CFR), 7, false},
        {"CFR out of turn", true, 9, frameOf(T30_CFR), 9, false},
        {"FTT", true, 6, frameOf(T30_FTT), 4, false},
        {"MCF for the last page", true, 9, frameOf(T30_MCF), 1, false},
        {"MCF with more pages", true, 9, frameOf(T30_MCF), 7, true},
        {"RTN", true, 9, frameOf(T30_RTN), 5, false},
        {"DCN", true, 9, frameOf(T30_DCN), 0, false},
        {"MPS after the page", false, 38, frameOf(T30_MPS | 0x80), 40, false},
        {"MPS out of turn", false, 31, frameOf(T30_MPS | 0x80), 31, false},
        {"frame with a wrong address", true, 6, Bytes{0xFE, 0xC8, T30_CFR}, 6, false},
        {"frame with a wrong control field", true, 6, Bytes{0xFF, 0x13, T30_CFR}, 6, false},
    };
    for (const row& r : rows) {
        engine.SetSender(r.sender);
        engine.SetState(r.state);
        engine.SetMorePages(r.morePages);
        // The stack is shared by all rows and its count of ended calls goes on growing, so a row
        // compares with the count before its own frame.
        const int done = stack.done();
        receiveFrame(engine, r.frame);
        EXPECT_EQ(engine.GetState(), r.next) << r.what;
        if (r.next == 0) {
            EXPECT_EQ(stack.done(), done + 1) << r.what;
        }
    }
    // An unchanged state alone would not show why a frame was refused; the log does, for the
    // address and for the control field.
    EXPECT_TRUE(stack.logged("MPS detected"));
    EXPECT_TRUE(stack.logged("Wrong HDLC Address Field"));
    EXPECT_TRUE(stack.logged("Wrong HDLC Control Field"));
}

TEST_F(engineTest, threeFttsInARowLowerTheRate)
{
    engine.SetSender(true);
    engine.SetRateIndex(8);
    for (int i = 0; i < 3; ++i) {
        // Each FTT moves the engine to state 4, so it is put back to waiting for the training
        // answer. The count of refusals survives this. Three refusals cost one step, 8 to 7, not
        // one step each.
        engine.SetState(6);
        receiveFrame(engine, frameOf(T30_FTT));
    }
    EXPECT_EQ(engine.GetRateIndex(), 7);
    EXPECT_EQ(engine.GetState(), 4);
}

TEST_F(engineTest, aSilentReceiverEndsTheCallAfterT1)
{
    stack.InsertPage(nullptr, 0, 1728, false);
    tick();  // state 0 -> 2
    ASSERT_EQ(engine.GetState(), 2);
    // 35 s are 1750 ticks, and this stops one short of them. The ten ticks that follow cover both
    // the timeout and the IFPs of the DCN, which are handed out one per tick.
    tick(35000 / 20 - 1);
    EXPECT_EQ(engine.GetState(), 2);
    EXPECT_EQ(stack.done(), 0);
    tick(10);
    EXPECT_TRUE(stack.logged("T1 timeout"));
    EXPECT_EQ(stack.done(), 1);
    EXPECT_FALSE(stack.lastSuccess);
    EXPECT_EQ(hdlcOctets(sent), (Bytes{0xFF, 0xC8, T30_DCN}));
    tick(3000);
    EXPECT_EQ(stack.done(), 1) << "the engine stays idle after the call";
}

TEST_F(engineTest, aReceiverSendsCedThenDisAndGivesUpAfterFiveDis)
{
    stack.StartReceiving();
    tick(2);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0]->GetType(), T38_IND_NO_SIGNAL);
    EXPECT_EQ(sent[1]->GetType(), T38_IND_CED);
    // CED lasts up to 3 s, 150 ticks, and two more let the engine move on to the DIS state.
    tick(3000 / 20 + 2);
    EXPECT_EQ(engine.GetState(), 31);
    // Each DIS waits 6 s for an answer, 300 ticks and one to act on the timeout. Five rounds and
    // ten ticks for the DCN make 1515. The counter starts at 0, so the fifth DIS logs 4.
    for (int i = 0; i < 5 * (6000 / 20 + 1) + 10; ++i)
        tick();
    EXPECT_EQ(stack.count("Sending DIS"), 5);
    EXPECT_TRUE(stack.logged("DIS Counter: 4"));
    EXPECT_FALSE(stack.logged("DIS Counter: 5"));
    EXPECT_TRUE(stack.logged("Sending DCN"));
    EXPECT_EQ(stack.done(), 1);
}

TEST_F(engineTest, anUnansweredPostPageCommandGoesThreeTimesThenDcn)
{
    engine.SetSender(true);
    engine.SetECM(false);
    engine.SetState(19);
    tick();
    ASSERT_EQ(engine.GetState(), 9);
    // Each of the three commands waits 30 s, 1500 ticks, plus one tick for the step after the
    // timeout.
    tick(3 * (30000 / 20 + 1));
    EXPECT_EQ(stack.count("Sending MPS"), 3);
    EXPECT_TRUE(stack.logged("Sending DCN"));
}

TEST_F(engineTest, trainingIsCheckedByLengthAndContent)
{
    struct row {
        const char* what;
        int length;
        bool nonZero;
        bool tolerated;
        int next;
    };
    // V.29 9600: 1800 octets are sent, three quarters must arrive.
    const std::vector<row> rows = {
        {"three quarters", 1350, false, true, 35},
        {"one octet short", 1349, false, true, 36},
        {"non-zero, tolerated", 1800, true, true, 35},
        {"non-zero, not tolerated", 1800, true, false, 36},
    };
    for (const row& r : rows) {
        engine.SetSender(false);
        engine.SetRateIndex(4);
        engine.SetToleratedTraining(r.tolerated);
        engine.SetState(34);
        Bytes tcf(size_t(r.length), 0);
        if (r.nonZero)
            tcf[100] = 0x01;
        // The training comes in parts of at most 1000 octets, so 1350 arrive as 1000 and 350 and
        // the engine has to add up the lengths. The verdict falls only at the empty signal end
        // that follows.
        for (size_t at = 0; at < tcf.size(); at += 1000) {
            const Bytes part(tcf.begin() + long(at), tcf.begin() + long(std::min(tcf.size(), at + 1000)));
            const Bytes wire = dataIFP(4, {{6, part}});
            IFPData ifp(wire.data(), int(wire.size()));
            engine.ReceiveIFP(&ifp);
        }
        const Bytes end = dataIFP(4, {{7, {}}});
        IFPData ifp(end.data(), int(end.size()));
        engine.ReceiveIFP(&ifp);
        EXPECT_EQ(engine.GetState(), r.next) << r.what;
    }
}

TEST_F(engineTest, theTcfIsOneAndAHalfSecondsInFortyMillisecondChunks)
{
    engine.SetSender(true);
    engine.SetRateIndex(8);
    engine.SetState(5);
    tick(45);
    int chunks = 0, octets = 0, last = 0;
    for (const auto& ifp : sent)
        if (!ifp->IsIndicator() && ifp->GetFieldData(0)) {
            ++chunks;
            octets += ifp->GetFieldLength(0) + 1;
            last = ifp->GetFieldLength(0) + 1;
            if (ifp->GetFieldType(0) == T38_FIELD_T4_NON_ECM_SIG_END) {
                EXPECT_EQ(ifp->GetMarker(), 6);
            }
        }
    // 14400 bit/s for 1.5 s are 2700 octets, and 40 ms are 72. 37 full chunks hold 2664 octets, so
    // the 38th carries the remaining 36.
    EXPECT_EQ(chunks, 38);
    EXPECT_EQ(octets, 2700);
    EXPECT_EQ(last, 36);
    EXPECT_EQ(engine.GetState(), 16);
}

TEST_F(engineTest, nonEcmSendingPausesWhileTheOutputQueueIsFull)
{
    Bytes page(5000, 0x11);
    stack.SetECM(false);
    stack.InsertPage(page.data(), int(page.size()), 1728, false);
    engine.SetState(8);
    // At 7 waiting outputs the engine sends nothing and at 5 it goes on, so the limit lies between
    // the two. The page fill is the 5000 octets and 10 of RTC, less the chunk sent.
    stack.SetOutputCount(7);
    tick();
    EXPECT_FALSE(stack.logged("Sending NonECM Image"));
    stack.SetOutputCount(5);
    tick();
    EXPECT_EQ(stack.count("Sending NonECM Image"), 1);
    EXPECT_EQ(engine.GetPageFill(), 5010u - 72u) << "one chunk of 72 octets at 14400 bit/s";
}

TEST_F(engineTest, aPageRingOfWholeFramesEndsWithAnEmptyFrame)
{
    Bytes page(512 - 10, 0x5A);  // with the 10 octets of RTC: exactly two frames of data
    stack.InsertPage(page.data(), int(page.size()), 1728, false);
    engine.SetState(8);
    tick();
    // 512 octets fill frames 0 and 1 with 256 each behind a header of 4, which gives 260. The
    // third frame is the header alone. The fourth octet of the header is the frame number,
    // bit-reversed.
    EXPECT_EQ(engine.GetECMFrameCount(), 3);
    EXPECT_EQ(engine.GetECMFrameLength(0), 260);
    EXPECT_EQ(engine.GetECMFrameLength(2), 4);
    EXPECT_EQ(engine.GetECMFrame(1)[3], T30Engine::ReverseBits(1));
}

// A receiver in state 38 with frames 0 to 2 of a block announced.
class ecmReceiveTest : public engineTest {
protected:
    void SetUp() override
    {
        engine.SetSender(false);
        engine.SetECM(true);
        engine.SetState(38);
    }
    // The frame ends with FCS OK (type 2) and no signal end, so more frames of the same block may
    // follow.
    void frame(int n, uint8_t fill)
    {
        Bytes f = {0xFF, 0xC0, T30_FCD, T30Engine::ReverseBits(uint8_t(n))};
        f.resize(4 + 256, fill);
        const Bytes wire = dataIFP(8, {{0, f}, {2, {}}});
        IFPData ifp(wire.data(), int(wire.size()));
        engine.ReceiveIFP(&ifp);
    }
    // The last octet is the number of the highest frame, 2 for three frames, bit-reversed like the
    // numbers in the frames. Kind 0xF4 closes the page, 0x00 only the block.
    void pps(uint8_t kind)
    {
        receiveFrame(engine, frameOf(T30_PPS | 0x80, {kind, 0x00, 0x00, T30Engine::ReverseBits(2)}));
    }
};

TEST_F(ecmReceiveTest, aMissingFrameIsAskedForByPpr)
{
    frame(0, 0x01);
    frame(2, 0x03);
    pps(0xF4);
    tick(60);
    const Bytes octets = hdlcOctets(sent);
    ASSERT_EQ(octets.size(), 3u + 32u);
    EXPECT_EQ(octets[2], T30_PPR);
    Bytes map(32, 0);
    // A set bit asks for a frame, with frame 0 at the most significant bit, so frame 1 is 0x40.
    map[0] = 0x40;  // frame 1 only
    EXPECT_EQ(Bytes(octets.begin() + 3, octets.end()), map);
    EXPECT_TRUE(stack.pages.empty());
    frame(1, 0x02);
    pps(0xF4);
    EXPECT_TRUE(stack.logged("Partial Image Integrity OK"));
    tick(10);
    // Frames 0 and 2 were kept from the first round, so only frame 1 was sent again. It arrived
    // last but stands at octet 256, because its number decides the place.
    ASSERT_EQ(stack.pages.size(), 1u);
    ASSERT_EQ(stack.pages[0].size(), 3u * 256u);
    EXPECT_EQ(stack.pages[0][256], 0x02);
    EXPECT_EQ(stack.pages[0][512], 0x03);
}

TEST_F(ecmReceiveTest, aPpsNullBlockIsConfirmedButNotDelivered)
{
    frame(0, 0x01);
    frame(1, 0x01);
    frame(2, 0x01);
    pps(0x00);
    tick(10);
    EXPECT_TRUE(stack.logged("Sending MFC"));
    EXPECT_TRUE(stack.pages.empty());
    // The block stays in the page buffer, so the next block of the same page can be added behind
    // it.
    EXPECT_EQ(engine.GetPageFill(), 3u * 256u);
}

TEST_F(engineTest, aBatchOf512FramesKeepsTheFirst511)
{
    engine.SetState(0);
    for (int i = 0; i < 512; ++i) {
        // FCS OK without a signal end keeps the batch open, so frames pile up until the empty
        // signal end below. The last one is dropped and logged, which leaves 511 to be handled.
        const Bytes wire = dataIFP(0, {{0, {0xFF, 0xC0, T30_NSF}}, {2, {}}});
        IFPData ifp(wire.data(), int(wire.size()));
        engine.ReceiveIFP(&ifp);
    }
    EXPECT_TRUE(stack.logged("Dropping HDLC packets. Limit exceeded"));
    const Bytes end = dataIFP(0, {{1, {}}});
    IFPData ifp(end.data(), int(end.size()));
    engine.ReceiveIFP(&ifp);
    EXPECT_EQ(stack.count("NSF detected"), 511);
}

TEST_F(engineTest, aQueuedPageTakesOnlyWhatItUses)
{
    Bytes page(10000, 0x22);
    stack.InsertPage(page.data(), int(page.size()), 1728, false);
    EXPECT_TRUE(stack.IsPageQueued());
    EXPECT_LT(engine.GetHeldCapacity(), 64u * 1024u);
    Bytes longFrame(40000, 0x00);
    longFrame[0] = 0xFF;
    const Bytes wire = dataIFP(0, {{0, Bytes(longFrame.begin(), longFrame.begin() + 1280)}});
    // No FCS ever closes this frame, so it grows by 1280 octets with each IFP. 25 of them make
    // 32000 and the 26th would pass 32768, where the frame is cut; the rest must not take more
    // memory.
    for (int i = 0; i < 40; ++i) {
        IFPData ifp(wire.data(), int(wire.size()));
        engine.ReceiveIFP(&ifp);
    }
    EXPECT_TRUE(stack.logged("HDLC frame cut at 32768 octets"));
    EXPECT_LT(engine.GetHeldCapacity(), 128u * 1024u);
}

} // namespace
} // namespace vq::test
