// The EVRC stack over a stand-in module in codec library slot 7 (and a stand-in EVRC-B coder):
// the four payload layouts both ways, the low-rate run, the SDP name variants, and payloads
// that promise more than they hold.
#include "media/EVRCRTPStack.h"

#include "amrEvrcModule.h"
#include "codecStackTools.h"
#include "common/tempFolder.h"
#include "qcpFile.h"
#include "media/ffmpegAudioEngine.h"

#include <gtest/gtest.h>

#include <random>

namespace vq {
namespace {

using test::Bytes;
using test::evrcStandIn;
using test::Samples;

// One 160-sample frame per rate code asked for (the stand-in reads the rate from sample 0).
Samples frames(std::initializer_list<int> rates)
{
    Samples s;
    for (int rate : rates) {
        Samples frame(160);
        for (int i = 0; i < 160; ++i)
            frame[size_t(i)] = int16_t(i * 3 + 5);
        frame[0] = int16_t(rate == 4 ? 4 : rate == 0 ? 100 : rate);
        s.insert(s.end(), frame.begin(), frame.end());
    }
    return s;
}

class evrcStack : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(evrcStandIn::install()); }
    void TearDown() override { CodecMngInit(0); }
    static std::unique_ptr<EVRCRTPStack> make()
    {
        auto s = std::make_unique<EVRCRTPStack>("evrc", 0, "", 0, 103, 100.0, 0, 0);
        test::engineMode(*s);
        return s;
    }
    static Bytes encode(EVRCRTPStack& s, Samples pcm)
    {
        uint8_t out[4096];
        const int n = s.OnEncode(pcm.data(), int(pcm.size()), out);
        return Bytes(out, out + std::max(0, n));
    }
    // The data bytes the stand-in makes for a frame of that rate.
    static Bytes data(int rate)
    {
        const Samples f = frames({rate});
        Bytes d;
        for (int i = 1; i <= EVRCRTPStack::DataBytes(rate); ++i)
            d.push_back(uint8_t(f[size_t(i)] + i));
        return d;
    }
};

TEST_F(evrcStack, Rfc3558Layout)
{
    auto s = make();
    ASSERT_TRUE(s->Activate());
    Bytes payload = encode(*s, frames({4}));
    Bytes expected = {0x00, 0x80, 0x40};
    const Bytes full = data(4);
    expected.insert(expected.end(), full.begin(), full.end());
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(test::decodeWrapped(*s, payload).size(), 160u);
    ASSERT_EQ(evrcStandIn::decoded().size(), 1u);
    EXPECT_EQ(evrcStandIn::decoded()[0].data, full);

    payload = encode(*s, frames({4, 3, 4}));
    ASSERT_EQ(payload.size(), 2u + 2 + 22 + 10 + 22);
    EXPECT_EQ(payload[1], 0x82); // MMM 4, count 2
    EXPECT_EQ(payload[2], 0x43);
    EXPECT_EQ(payload[3], 0x40);
    EXPECT_EQ(test::decodeWrapped(*s, payload).size(), 480u);

    s->SetFrameCountSameAsTOC(true);
    EXPECT_EQ(encode(*s, frames({4, 4}))[1], 0x82);

    struct decodeCase {
        const char* what;
        Bytes payload;
        size_t samples;
    };
    Bytes seven = {0x00, 0x86, 0x44, 0x44, 0x44, 0x40};
    seven.resize(seven.size() + 7 * 22, 0);
    Bytes cut = payload;
    cut.resize(cut.size() - 1);
    Bytes tocSix = {0x00, 0x81, 0x46};
    tocSix.resize(3 + 22 + 22, 0);
    s->SetFrameCountSameAsTOC(false);
    const decodeCase cases[] = {{"seven frames announced", seven, 0},
                                {"the last frame cut short", cut, 320},
                                {"a ToC above 4 ends the packet", tocSix, 160},
                                {"2 octets", Bytes{0x12, 0x34}, 160}};
    for (const decodeCase& c : cases)
        EXPECT_EQ(test::decodeWrapped(*s, c.payload).size(), c.samples) << c.what;
    const Samples zeros = test::decodeWrapped(*s, Bytes{0x12, 0x34});
    EXPECT_EQ(zeros, Samples(160, 0));
}

TEST_F(evrcStack, HeaderFreeAndRateByteBundle)
{
    auto s = make();
    s->SetHeaderFreeMode(true);
    ASSERT_TRUE(s->Activate());
    EXPECT_EQ(encode(*s, frames({4})), data(4));
    EXPECT_EQ(encode(*s, frames({3})), data(3));
    EXPECT_EQ(encode(*s, frames({1})), data(1));
    for (int rate : {4, 3}) {
        evrcStandIn::decoded().clear();
        EXPECT_EQ(test::decodeWrapped(*s, data(rate)).size(), 160u);
        ASSERT_EQ(evrcStandIn::decoded().size(), 1u);
        EXPECT_EQ(evrcStandIn::decoded()[0].rate, rate);
    }
    Bytes withTwo = {0xAA, 0xBB};
    const Bytes full = data(4);
    withTwo.insert(withTwo.end(), full.begin(), full.end());
    evrcStandIn::decoded().clear();
    EXPECT_EQ(test::decodeWrapped(*s, withTwo).size(), 160u);
    EXPECT_EQ(evrcStandIn::decoded()[0].data, full) << "of 24 octets the first two are skipped";
    EXPECT_TRUE(test::decodeWrapped(*s, Bytes(5, 1)).empty()) << "quarter rate: no EVRC frame";

    // Rate-byte bundle: the first frame's rate in front, rate bytes before the middle frames.
    auto b = make();
    b->SetRFC3558(false);
    ASSERT_TRUE(b->Activate());
    const Bytes bundle = encode(*b, frames({4, 3, 3, 1}));
    Bytes expected = {4};
    for (const Bytes& part : {data(4), Bytes{3}, data(3), Bytes{3}, data(3), data(1)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(bundle, expected);
    evrcStandIn::decoded().clear();
    EXPECT_EQ(test::decodeWrapped(*b, bundle).size(), 640u);
    ASSERT_EQ(evrcStandIn::decoded().size(), 4u);
    EXPECT_EQ(evrcStandIn::decoded()[3].rate, 1);
    Bytes seven(20, 0); // twenty blank frames by rate byte: at most six are read
    evrcStandIn::decoded().clear();
    EXPECT_EQ(test::decodeWrapped(*b, seven).size(), 960u);
}

TEST_F(evrcStack, CompactBundle)
{
    auto s = make();
    s->SetRFC4788(true);
    s->SetRFC3558(false);
    ASSERT_TRUE(s->Activate());
    EXPECT_TRUE(encode(*s, frames({4, 3})).empty()) << "a half-rate frame: no packet";
    const Bytes two = encode(*s, frames({4, 4}));
    ASSERT_EQ(two.size(), 44u);
    EXPECT_EQ(test::decodeWrapped(*s, two).size(), 320u);
    evrcStandIn::decoded().clear();
    EXPECT_EQ(test::decodeWrapped(*s, Bytes(30, 7)).size(), 480u);
    EXPECT_EQ(evrcStandIn::decoded()[2].rate, 3);
    evrcStandIn::decoded().clear();
    EXPECT_EQ(test::decodeWrapped(*s, Bytes(23, 7)).size(), 320u) << "a short last frame is completed with zeros";
    Bytes completed(22, 0);
    completed[0] = 7;
    EXPECT_EQ(evrcStandIn::decoded()[1].data, completed);
    EXPECT_EQ(test::decodeWrapped(*s, Bytes(2, 7)), Samples(160, 0));
}

TEST_F(evrcStack, LowRateRun)
{
    auto s = make();
    s->SetHeaderFreeMode(true);
    ASSERT_TRUE(s->Activate());
    EXPECT_EQ(encode(*s, frames({4})).size(), 22u);
    EXPECT_EQ(encode(*s, frames({1})).size(), 2u);
    EXPECT_TRUE(encode(*s, frames({1})).empty());
    EXPECT_TRUE(encode(*s, frames({0})).empty());
    EXPECT_EQ(encode(*s, frames({4})).size(), 22u);
}

TEST_F(evrcStack, SdpNames)
{
    struct nameCase {
        const char* name;
        const char* fmtp;
        bool headerFree, rfc3558, rfc4788, evrcb;
    };
    const nameCase cases[] = {{"EVRC0/8000", "", true, true, false, false},
                              {"evrc1", "", false, false, true, false},
                              {"evrc1", "maxinterleave=5", false, true, true, false},
                              {"EVRCB", "", false, true, false, true},
                              {"evrcb0", "", true, true, false, true},
                              {"EvrcB1/8000", "", false, false, true, true},
                              {"other", "", false, true, false, false}};
    for (const nameCase& c : cases) {
        auto s = make();
        EXPECT_TRUE(s->ProcessSDP(c.name, c.fmtp));
        EXPECT_EQ(s->GetHeaderFreeMode(), c.headerFree) << c.name;
        EXPECT_EQ(s->GetRFC3558(), c.rfc3558) << c.name;
        EXPECT_EQ(s->GetRFC4788(), c.rfc4788) << c.name;
        EXPECT_EQ(s->GetEVRCB(), c.evrcb) << c.name;
    }
    auto s = make();
    EXPECT_EQ(s->GetPacketTime(), 100);
    s->ProcessSDP("EVRC0/8000", nullptr);
    EXPECT_EQ(s->GetPacketTime(), 20);
    EXPECT_STREQ(s->GetCodecName(), "EVRC");
}

TEST_F(evrcStack, NoCoderNoStart)
{
    CodecMngInit(0); // slot 7 empty, as Debian has it
    auto s = make();
    EXPECT_FALSE(s->Activate());
    EXPECT_TRUE(encode(*s, frames({4})).empty());
    ASSERT_TRUE(evrcStandIn::install());
    auto b = make();
    b->SetEVRCB(true);
    EXPECT_FALSE(b->Activate()) << "no EVRC-B coder";

    // An EVRC-B coder with a quarter rate.
    struct quarterCoder : EVRCBEngine {
        int Encode(const int16_t*, uint8_t* d, int& rate) override
        {
            rate = 2;
            std::fill(d, d + 5, 0x2A);
            return 5;
        }
        int Decode(const uint8_t*, int length, int16_t* samples) override
        {
            std::fill(samples, samples + 160, int16_t(length));
            return 160;
        }
    };
    b->SetEVRCBEngine(std::make_unique<quarterCoder>());
    ASSERT_TRUE(b->Activate());
    const Bytes quarter = encode(*b, frames({4}));
    EXPECT_EQ(quarter, (Bytes{0x00, 0x80, 0x20, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A}));
    EXPECT_EQ(test::decodeWrapped(*b, quarter), Samples(160, 5));
}

// EVRC without slot 7, over the codec library's decoder: whatever layout the frames arrive in
// (RFC 3558's table of contents, one header-free frame, RFC 4788's bundle of full-rate frames),
// our receive path gives ffmpeg's samples for the same frames. No library of this system encodes
// EVRC, so the frames are made up (fixed random data bytes at full, half and eighth rate).
TEST(evrcReceive, DecodesWhatFfmpegDecodesFromTheSameFrames)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    const struct {
        const char* encoding;
        std::vector<std::vector<int>> packets;   // the rates of each packet's frames
    } cases[] = {
        {"EVRC/8000", {{4}, {4, 3, 4}, {1, 4}, {3}}},
        {"EVRC0/8000", {{4}, {3}, {4}}},
        {"EVRC1/8000", {{4, 4}, {4}, {4, 4, 4}}},
    };
    std::mt19937 random(3558);
    test::tempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        EVRCRTPStack stack("evrc", 0, "", 0, 103, 100.0, 0, 0);
        test::engineMode(stack);
        stack.SetFrameDecoder(ffmpegAudioEngine::evrc());
        ASSERT_TRUE(stack.ProcessSDP(c.encoding, ""));
        ASSERT_TRUE(stack.Activate());
        EXPECT_FALSE(stack.CanEncode());
        std::vector<Bytes> frames;
        Samples ours;
        for (const auto& rates : c.packets) {
            Bytes payload;
            if (std::string(c.encoding) == "EVRC/8000") {
                payload = {0x00, uint8_t(rates.size() - 1)};
                for (size_t i = 0; i < rates.size(); i += 2)
                    payload.push_back(uint8_t(rates[i] << 4 | (i + 1 < rates.size() ? rates[i + 1] : 0)));
            }
            for (int rate : rates) {
                Bytes frame = {uint8_t(rate)};
                for (int i = 0; i < EVRCRTPStack::DataBytes(rate); ++i)
                    frame.push_back(uint8_t(random()));
                payload.insert(payload.end(), frame.begin() + 1, frame.end());
                frames.push_back(frame);
            }
            const Samples got = test::decodePayload(stack, payload, 103);
            EXPECT_EQ(got.size(), rates.size() * 160);
            ours.insert(ours.end(), got.begin(), got.end());
        }
        test::writeFile(folder / "frames.qcp", test::qcpFile(frames));
        const std::string expected =
            test::commandOutput("ffmpeg -v error -f qcp -i '" + (folder / "frames.qcp") + "' -f s16le -");
        ASSERT_EQ(ours.size() * 2, expected.size());
        EXPECT_EQ(std::memcmp(ours.data(), expected.data(), expected.size()), 0);
        EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [](int16_t v) { return v != 0; }));
        uint8_t out[64];
        Samples pcm = test::sine(160, 8000);
        EXPECT_EQ(stack.OnEncode(pcm.data(), 160, out), 0);
    }
}

// RFC 3558 interleaving over the codec library's decoder: packet n of a group of L + 1 carries
// the frames n, n + L + 1, n + 2(L + 1) ... of it, and they play in the group's order, as ffmpeg
// decodes the QCP file of the frames in order. The frames of a packet lost from a group (the
// first, one inside, the last) are concealed as the decoder conceals an erasure (in the QCP file
// a quarter-rate frame, which EVRC does not have). A packet whose index is above its interleave
// length, or whose length is above 5, and a packet that came already, are ignored and leave the
// group as it was.
TEST(evrcReceive, InterleavedGroupsPlayInTheirOrder)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    struct groupPlan {
        int length, frames;           // L and the frames of each packet
        std::vector<int> lost;        // indexes of the packets not delivered
        std::vector<int> invalidAfter; // indexes after which that packet comes again and invalid ones
    };
    const struct {
        const char* name;
        std::vector<groupPlan> groups;
    } cases[] = {
        {"in order", {{2, 2, {}, {}}, {1, 3, {}, {}}, {5, 1, {}, {}}, {0, 2, {}, {}}}},
        {"lost", {{2, 2, {1}, {}}, {2, 2, {2}, {}}, {3, 2, {0}, {}}, {0, 1, {}, {}}}},
        {"invalid", {{2, 2, {}, {0, 1}}, {0, 1, {}, {}}}},
    };
    std::mt19937 random(3558);
    test::tempDir folder;
    const int rateCycle[] = {4, 3, 4, 1, 4, 4, 3};
    int nextRate = 0;
    auto makeFrame = [&](int rate) {
        Bytes frame = {uint8_t(rate)};
        for (int i = 0; i < EVRCRTPStack::DataBytes(rate); ++i)
            frame.push_back(uint8_t(random()));
        return frame;
    };
    auto packet = [](int length, int index, const std::vector<Bytes>& frames) {
        Bytes payload = {uint8_t(length << 3 | index), uint8_t(4 << 5 | (frames.size() - 1))};
        for (size_t i = 0; i < frames.size(); i += 2)
            payload.push_back(uint8_t(frames[i][0] << 4 | (i + 1 < frames.size() ? frames[i + 1][0] : 0)));
        for (const Bytes& f : frames)
            payload.insert(payload.end(), f.begin() + 1, f.end());
        return payload;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EVRCRTPStack stack("evrc", 0, "", 0, 103, 100.0, 0, 0);
        test::engineMode(stack);
        stack.SetFrameDecoder(ffmpegAudioEngine::evrc());
        ASSERT_TRUE(stack.ProcessSDP("EVRC/8000", ""));
        ASSERT_TRUE(stack.Activate());
        std::vector<Bytes> inOrder;
        Samples ours;
        for (const groupPlan& g : c.groups) {
            std::vector<Bytes> frames;
            for (int i = 0; i < (g.length + 1) * g.frames; ++i)
                frames.push_back(makeFrame(rateCycle[nextRate++ % 7]));
            for (int n = 0; n <= g.length; ++n) {
                std::vector<Bytes> carried;
                for (int k = 0; k < g.frames; ++k)
                    carried.push_back(frames[size_t(n + k * (g.length + 1))]);
                const bool lost = std::find(g.lost.begin(), g.lost.end(), n) != g.lost.end();
                if (lost)
                    for (int k = 0; k < g.frames; ++k)
                        frames[size_t(n + k * (g.length + 1))] = Bytes{2, 0, 0, 0, 0, 0};
                else {
                    const Samples got = test::decodePayload(stack, packet(g.length, n, carried), 103);
                    ours.insert(ours.end(), got.begin(), got.end());
                }
                if (std::find(g.invalidAfter.begin(), g.invalidAfter.end(), n) != g.invalidAfter.end()) {
                    EXPECT_TRUE(test::decodePayload(stack, packet(g.length, n, carried), 103).empty()) << "again";
                    const std::vector<Bytes> stray = {makeFrame(4), makeFrame(4)};
                    EXPECT_TRUE(test::decodePayload(stack, packet(g.length, g.length + 1, stray), 103).empty());
                    EXPECT_TRUE(test::decodePayload(stack, packet(6, 0, stray), 103).empty());
                }
            }
            inOrder.insert(inOrder.end(), frames.begin(), frames.end());
        }
        test::writeFile(folder / "frames.qcp", test::qcpFile(inOrder));
        const std::string expected =
            test::commandOutput("ffmpeg -v error -f qcp -i '" + (folder / "frames.qcp") + "' -f s16le -");
        ASSERT_EQ(expected.size(), inOrder.size() * 320);
        ASSERT_EQ(ours.size() * 2, expected.size());
        EXPECT_EQ(std::memcmp(ours.data(), expected.data(), expected.size()), 0);
        EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [](int16_t v) { return v != 0; }));
    }
}

} // namespace
} // namespace vq
