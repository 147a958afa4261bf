// The AMR, AMR-WB and GSM-EFR stack: RFC 4867 payloads in both modes against ffmpeg's decoders
// and against opencore called directly, the SID repetition, the codec mode request, the table of
// contents walk on short or odd payloads, robust sorting, the codec bit order and GSM-EFR.
#include "media/GSMAMRRTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>
}

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

struct amrStack : GSMAMRRTPStack {
    amrStack(bool wideBand, int mode) : GSMAMRRTPStack("amr", 0, "", 0, wideBand, mode, 20, 96, 0, 0)
    {
        test::engineMode(*this);
    }
};

// Encodes count samples of input in 20-ms blocks; one payload per block (empty when suppressed).
std::vector<Bytes> encodeAll(GSMAMRRTPStack& stack, const Samples& input, int blockSamples)
{
    std::vector<Bytes> out;
    for (size_t p = 0; p + size_t(blockSamples) <= input.size(); p += size_t(blockSamples)) {
        Samples block(input.begin() + long(p), input.begin() + long(p + size_t(blockSamples)));
        uint8_t payload[2048];
        const int n = stack.OnEncode(block.data(), blockSamples, payload);
        out.emplace_back(payload, payload + std::max(0, n));
    }
    return out;
}

// Octet-aligned payloads of one frame each -> an AMR storage file decoded by ffmpeg.
void checkWithFfmpeg(bool wideBand, int mode, size_t payloadBytes)
{
    const int rate = wideBand ? 16000 : 8000;
    const int frame = wideBand ? 320 : 160;
    amrStack stack(wideBand, mode);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * frame, rate);
    const std::vector<Bytes> payloads = encodeAll(stack, input, frame);
    std::string file = wideBand ? "#!AMR-WB\n" : "#!AMR\n";
    for (const Bytes& p : payloads) {
        ASSERT_EQ(p.size(), payloadBytes);
        EXPECT_EQ(p[0], 0xF0);
        EXPECT_EQ(p[1], (mode << 3) | 0x04); // F = 0, FT = mode, Q = 1
        file.append(p.begin() + 1, p.end()); // the storage frame is the ToC octet and the data
    }
    test::tempDir dir;
    test::writeBytes(dir / "ours.amr", file.data(), file.size());
    ASSERT_EQ(test::ffmpeg("-f amr -i " + dir / "ours.amr" + " -f s16le -ar " + std::to_string(rate) + " " +
                           dir / "out.raw"),
              "");
    const Samples decoded = test::readSamples(dir / "out.raw");
    ASSERT_GE(decoded.size(), input.size() - size_t(frame));
    EXPECT_NEAR(test::peakFrequency(decoded, rate), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, size_t(10 * frame), size_t(30 * frame), 2 * frame), 10);
}

TEST(amrStack, OctetAlignedDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    checkWithFfmpeg(false, 7, 33);
    checkWithFfmpeg(true, 8, 62);
}

// The coders called directly, narrow band (opencore) or wide band (vo-amrwbenc, opencore).
struct directCoder {
    bool wideBand;
    void* encoder;
    void* decoder;
    explicit directCoder(bool wb)
        : wideBand(wb), encoder(wb ? E_IF_init() : Encoder_Interface_init(0)),
          decoder(wb ? D_IF_init() : Decoder_Interface_init())
    {
    }
    ~directCoder()
    {
        wideBand ? E_IF_exit(encoder) : Encoder_Interface_exit(encoder);
        wideBand ? D_IF_exit(decoder) : Decoder_Interface_exit(decoder);
    }
    int encode(int mode, const int16_t* pcm, uint8_t* frame)
    {
        return wideBand ? E_IF_encode(encoder, mode, pcm, frame, 0)
                        : Encoder_Interface_Encode(encoder, static_cast<Mode>(mode), pcm, frame, 0);
    }
    void decode(const uint8_t* frame, int16_t* pcm)
    {
        wideBand ? D_IF_decode(decoder, frame, pcm, 0) : Decoder_Interface_Decode(decoder, frame, pcm, 0);
    }
};

// Frames made by the coders directly, packed here: the stack's decode is bit-exact against the
// decoder called on the same frames, in both modes and with several frames per packet.
TEST(amrStack, DecodesOpencoreFramesBitExact)
{
    struct variantCase {
        bool wideBand;
        int mode;
    };
    const variantCase cases[] = {{false, 0}, {false, 5}, {false, 7}, {true, 0}, {true, 2}, {true, 8}};
    for (bool efficient : {false, true}) {
        for (const variantCase& c : cases) {
            const int frame = c.wideBand ? 320 : 160;
            directCoder direct(c.wideBand);
            amrStack stack(c.wideBand, c.mode);
            stack.SetBandwidthEfficient(efficient);
            ASSERT_TRUE(stack.Activate());
            const int bits = c.wideBand ? GSMAMRRTPStack::GetAMRWBFrameBits(c.mode)
                                        : GSMAMRRTPStack::GetAMRFrameBits(c.mode);
            const Samples input = test::sine(30 * frame, frame * 50);
            for (int p = 0; p < 10; ++p) {
                // Three frames per packet.
                std::vector<Bytes> frames;
                Samples expected;
                for (int f = 0; f < 3; ++f) {
                    uint8_t storage[64];
                    const int n = direct.encode(c.mode, input.data() + (p * 3 + f) * frame, storage);
                    frames.emplace_back(storage, storage + n);
                    Samples pcm(static_cast<size_t>(frame));
                    direct.decode(storage, pcm.data());
                    expected.insert(expected.end(), pcm.begin(), pcm.end());
                }
                Bytes payload;
                if (!efficient) {
                    payload.push_back(0xF0);
                    for (int f = 0; f < 3; ++f)
                        payload.push_back(uint8_t((f < 2 ? 0x80 : 0) | (c.mode << 3) | 0x04));
                    for (const Bytes& fr : frames)
                        payload.insert(payload.end(), fr.begin() + 1, fr.end());
                } else {
                    std::vector<int> bitsOut;
                    auto put = [&](int value, int n) {
                        for (int i = n - 1; i >= 0; --i)
                            bitsOut.push_back((value >> i) & 1);
                    };
                    put(15, 4);
                    for (int f = 0; f < 3; ++f)
                        put((f < 2 ? 0x20 : 0) | (c.mode << 1) | 1, 6);
                    for (const Bytes& fr : frames)
                        for (int i = 0; i < bits; ++i)
                            bitsOut.push_back((fr[size_t(1 + i / 8)] >> (7 - i % 8)) & 1);
                    payload.assign((bitsOut.size() + 7) / 8, 0);
                    for (size_t i = 0; i < bitsOut.size(); ++i)
                        payload[i / 8] |= uint8_t(bitsOut[i] << (7 - i % 8));
                }
                EXPECT_EQ(test::decodeWrapped(stack, payload), expected)
                    << efficient << (c.wideBand ? " wide band mode " : " mode ") << c.mode;
            }
        }
    }
}

TEST(amrStack, BandwidthEfficientCarriesTheSameFrames)
{
    amrStack aligned(false, 0), efficient(false, 0);
    efficient.SetBandwidthEfficient(true);
    ASSERT_TRUE(aligned.Activate());
    ASSERT_TRUE(efficient.Activate());
    const Samples input = test::sine(PACKETS * 160, 8000);
    const std::vector<Bytes> a = encodeAll(aligned, input, 160);
    const std::vector<Bytes> b = encodeAll(efficient, input, 160);
    amrStack decodeA(false, 0), decodeB(false, 0);
    decodeB.SetBandwidthEfficient(true);
    ASSERT_TRUE(decodeA.Activate());
    ASSERT_TRUE(decodeB.Activate());
    for (size_t p = 0; p < a.size(); ++p) {
        ASSERT_EQ(a[p].size(), 14u); // 2 header octets and 12 for the 95 bits
        ASSERT_EQ(b[p].size(), 14u); // 4 + 6 + 95 = 105 bits
        EXPECT_EQ(b[p][0], 0xF0);    // CMR 15, F 0, then the first 3 bits of FT 0
        EXPECT_EQ(b[p][1] & 0xC0, 0x40); // the last FT bit and Q 1
        EXPECT_EQ(b[p][13] & 0x7F, 0);   // 7 trailing zero bits
        // The data bits of the efficient payload are the aligned payload's, 6 bits earlier.
        for (int i = 0; i < 95; ++i)
            ASSERT_EQ((a[p][2 + i / 8] >> (7 - i % 8)) & 1, (b[p][(10 + i) / 8] >> (7 - (10 + i) % 8)) & 1) << i;
        const Samples x = test::decodeWrapped(decodeA, a[p]);
        ASSERT_EQ(x.size(), 160u);
        EXPECT_EQ(x, test::decodeWrapped(decodeB, b[p])) << p;
    }
}

// Speech, then a long pause: the first SID goes out with its type bit 0, the next seven are
// suppressed (0 octets, the timestamp advancing a packet), the ninth goes out as an update.
TEST(amrStack, SidRepetition)
{
    for (bool wideBand : {false, true}) {
        const int frame = wideBand ? 320 : 160;
        amrStack stack(wideBand, wideBand ? 2 : 7);
        stack.SetDTX(true);
        stack.SetAnyRate(false);
        ASSERT_TRUE(stack.Activate());
        Samples input = test::sine(10 * frame, frame * 50);
        input.resize(size_t(80 * frame), 0);
        std::string kinds; // S speech, F first SID, U update, - suppressed
        Bytes firstSid;
        std::vector<uint32_t> advance;
        for (size_t p = 0; p + size_t(frame) <= input.size(); p += size_t(frame)) {
            uint8_t payload[256];
            const uint32_t before = stack.GetTimestamp();
            const int n = stack.OnEncode(input.data() + p, frame, payload);
            if (n == 0) {
                kinds += '-';
                advance.push_back(stack.GetTimestamp() - before);
                continue;
            }
            EXPECT_EQ(payload[0] >> 4, wideBand ? 2 : 7); // the request names the transmission mode
            const int type = (payload[1] >> 3) & 15;
            if (type != stack.IsWideBand() + 8) {
                kinds += 'S';
                continue;
            }
            ASSERT_EQ(n, 7); // 35 bits, the type bit and the mode bits in 5 octets
            EXPECT_EQ(payload[1] & 0x80, 0);
            const int sti = (payload[6] >> 4) & 1;
            kinds += sti ? 'U' : 'F';
            if (!sti)
                firstSid.assign(payload, payload + n);
            if (!wideBand)
                EXPECT_EQ((payload[6] >> 1) & 7, 7) << "mode bits 0, 1, 2 of mode 7";
            else
                EXPECT_EQ(payload[6] & 0x0F, 0x04) << "mode 2, bit 0 first";
        }
        const size_t first = kinds.find('F');
        ASSERT_NE(first, std::string::npos) << kinds;
        EXPECT_EQ(kinds.substr(first, 17), "F-------U-------U") << kinds;
        for (uint32_t a : advance)
            EXPECT_EQ(a, uint32_t(frame));
        // A SID decodes into no samples.
        amrStack receiver(wideBand, 0);
        ASSERT_TRUE(receiver.Activate());
        EXPECT_TRUE(test::decodeWrapped(receiver, firstSid).empty());
    }
}

Bytes oneFrame(int mode, bool last = true)
{
    Bytes frame(size_t(2 + (GSMAMRRTPStack::GetAMRFrameBits(mode) + 7) / 8), 0x55);
    frame[0] = 0xF0;
    frame[1] = uint8_t((last ? 0 : 0x80) | (mode << 3) | 0x04);
    return frame;
}

TEST(amrStack, PayloadEdgeCases)
{
    Bytes twoPromised = oneFrame(7, false);
    twoPromised.insert(twoPromised.begin() + 2, uint8_t((7 << 3) | 0x04)); // second entry, no data for it
    Bytes twelve = {0xF0};
    for (int i = 0; i < 12; ++i)
        twelve.push_back(uint8_t(0x80 | (7 << 3) | 0x04));
    twelve.resize(twelve.size() + 11 * 31, 0x33);
    Bytes speechThenSid = {0xF0, 0x80 | (7 << 3) | 0x04, (8 << 3) | 0x04};
    speechThenSid.resize(speechThenSid.size() + 31 + 5, 0x21);
    Bytes noData = {0xF0, 0x80 | (15 << 3) | 0x04, (7 << 3) | 0x04};
    noData.resize(noData.size() + 31, 0x21);
    Bytes reserved = oneFrame(7);
    reserved[1] = (12 << 3) | 0x04;
    Bytes truncated = oneFrame(7);
    truncated.resize(20);

    struct decodeCase {
        const char* what;
        Bytes payload;
        size_t samples;
    };
    const decodeCase cases[] = {
        {"one 12.2 frame", oneFrame(7), 160},
        {"a second entry without its frame", twoPromised, 160},
        {"twelve entries: eleven are read", twelve, 11 * 160},
        {"a SID after speech drops the packet", speechThenSid, 0},
        {"NO_DATA then speech", noData, 160},
        {"a reserved type", reserved, 0},
        {"a frame cut short", truncated, 0},
        {"the header alone", Bytes{0xF0}, 0},
        {"empty", Bytes{}, 0},
        {"above 32767 octets", Bytes(32768, 0), 0},
    };
    for (const decodeCase& c : cases) {
        amrStack stack(false, 7);
        ASSERT_TRUE(stack.Activate());
        EXPECT_EQ(test::decodeWrapped(stack, c.payload).size(), c.samples) << c.what;
    }

    // A twelfth entry is read as frame data: the eleventh frame's first octet is that entry.
    EXPECT_EQ(twelve[12], uint8_t(0x80 | (7 << 3) | 0x04));
}

TEST(amrStack, CodecModeRequest)
{
    struct cmrCase {
        bool wideBand;
        int cmr;
        int mode;
    };
    const cmrCase cases[] = {{false, 8, 2}, {true, 8, 8}, {false, 15, 2}, {true, 15, 2}, {false, 4, 4}, {true, 11, 2}};
    for (const cmrCase& c : cases) {
        amrStack stack(c.wideBand, 2);
        ASSERT_TRUE(stack.Activate());
        Bytes payload = {uint8_t(c.cmr << 4), (15 << 3) | 0x04};
        test::decodeWrapped(stack, payload);
        EXPECT_EQ(stack.GetTransmissionRate(), c.mode) << c.wideBand << " " << c.cmr;
    }
}

TEST(amrStack, SdpAndFmtp)
{
    struct sdpCase {
        const char* fmtp;
        int modeSet;
        bool rfc4867;
        bool result;
        int mode;
        bool efficient;
        bool robust;
    };
    const sdpCase cases[] = {
        {"mode-set=0,2,5,7", 2, true, true, 2, false, false},
        {"mode-set=0,2,5,7", 3, true, true, 0, false, false},
        {"mode-set=1-4", 3, true, true, 3, false, false},
        {"octet-align=0; robust-sorting=1", 3, true, true, 3, true, true},
        {"Octet_Align=1; robust_sorting=0", 3, true, true, 3, false, false},
        {"", 3, true, false, 3, false, false},
        {"mode-set=0; octet-align=0", 3, false, false, 3, false, false},
    };
    for (const sdpCase& c : cases) {
        amrStack stack(false, c.modeSet);
        stack.SetRFC4867Support(c.rfc4867);
        EXPECT_EQ(stack.ProcessSDP(c.fmtp), c.result) << c.fmtp;
        EXPECT_EQ(stack.GetTransmissionRate(), c.mode) << c.fmtp;
        EXPECT_EQ(stack.GetBandwidthEfficient(), c.efficient) << c.fmtp;
        EXPECT_EQ(stack.GetRobustSorting(), c.robust) << c.fmtp;
    }
    EXPECT_EQ(amrFmtpString(false, false, 7), "octet-align=1; robust-sorting=0; mode-set=7");
    EXPECT_EQ(amrFmtpString(true, true, 8), "octet-align=0; robust-sorting=1; mode-set=8");

    amrStack nb(false, 7), wb(true, 8), other(false, 7);
    EXPECT_STREQ(nb.GetCodecName(), "AMR");
    EXPECT_STREQ(wb.GetCodecName(), "AMR-WB");
    EXPECT_EQ(nb.GetBitRate(), 12200);
    EXPECT_EQ(wb.GetBitRate(), 23850);
    EXPECT_EQ(wb.GetSampleRate(), 16000u);
    EXPECT_TRUE(nb.UsesMarkerForDTX());
    EXPECT_TRUE(nb.IsSameAs(&other));
    other.SetBandwidthEfficient(true);
    EXPECT_FALSE(nb.IsSameAs(&other));
}

// Three frames per packet: robust sorting interleaves their octets, and the receiver undoes it.
TEST(amrStack, RobustSortingInterleavesFrameOctets)
{
    const Samples input = test::sine(30 * 480, 8000);
    amrStack plain(false, 7), sorted(false, 7);
    sorted.SetRobustSorting(true);
    plain.SetPacketTime(60);
    sorted.SetPacketTime(60);
    ASSERT_TRUE(plain.Activate());
    ASSERT_TRUE(sorted.Activate());
    const std::vector<Bytes> a = encodeAll(plain, input, 480);
    const std::vector<Bytes> b = encodeAll(sorted, input, 480);
    amrStack decodePlain(false, 7), decodeSorted(false, 7);
    decodeSorted.SetRobustSorting(true);
    ASSERT_TRUE(decodePlain.Activate());
    ASSERT_TRUE(decodeSorted.Activate());
    for (size_t p = 0; p < a.size(); ++p) {
        ASSERT_EQ(a[p].size(), 4u + 3 * 31);
        ASSERT_EQ(b[p].size(), a[p].size());
        for (int k = 0; k < 31; ++k)
            for (int f = 0; f < 3; ++f)
                ASSERT_EQ(b[p][size_t(4 + k * 3 + f)], a[p][size_t(4 + f * 31 + k)]);
        const Samples x = test::decodeWrapped(decodePlain, a[p]);
        ASSERT_EQ(x.size(), 480u);
        EXPECT_EQ(x, test::decodeWrapped(decodeSorted, b[p]));
    }
    // Cut short, interleaved octets leave no frame whole.
    EXPECT_TRUE(test::decodeWrapped(decodeSorted, Bytes(b[0].begin(), b[0].end() - 1)).empty());
}

// With reorder off the speech bits travel in codec order: the payload differs, and a receiver
// with the same setting gets the same speech; narrow band and wide band alike.
TEST(amrStack, CodecBitOrder)
{
    for (const bool wideBand : {false, true}) {
        const int rate = wideBand ? 16000 : 8000, frame = rate / 50, lastMode = wideBand ? 8 : 7;
        const Samples input = test::sine(20 * frame, rate);
        for (int mode = 0; mode <= lastMode; ++mode) {
            amrStack sorted(wideBand, mode), codecOrder(wideBand, mode);
            codecOrder.SetReorder(false);
            ASSERT_TRUE(sorted.Activate());
            ASSERT_TRUE(codecOrder.Activate());
            const std::vector<Bytes> a = encodeAll(sorted, input, frame);
            const std::vector<Bytes> b = encodeAll(codecOrder, input, frame);
            amrStack decodeA(wideBand, mode), decodeB(wideBand, mode);
            decodeB.SetReorder(false);
            ASSERT_TRUE(decodeA.Activate());
            ASSERT_TRUE(decodeB.Activate());
            int differing = 0;
            for (size_t p = 0; p < a.size(); ++p) {
                differing += a[p] != b[p];
                EXPECT_EQ(test::decodeWrapped(decodeA, a[p]), test::decodeWrapped(decodeB, b[p])) << mode;
            }
            EXPECT_GT(differing, 0) << wideBand << " " << mode;
            // Reordering there and back is the identity.
            uint8_t bytes[64], copy[64];
            for (int i = 0; i < 64; ++i)
                bytes[i] = copy[i] = uint8_t(i * 37 + mode);
            const int bits = wideBand ? GSMAMRRTPStack::GetAMRWBFrameBits(mode) : GSMAMRRTPStack::GetAMRFrameBits(mode);
            const int octets = (bits + 7) / 8;
            auto reorder = wideBand ? GSMAMRRTPStack::ReorderAMRWBBits : GSMAMRRTPStack::ReorderAMRBits;
            ASSERT_TRUE(reorder(bytes, octets, mode, true));
            EXPECT_NE(0, std::memcmp(bytes, copy, size_t(octets))) << wideBand << " " << mode;
            ASSERT_TRUE(reorder(bytes, octets, mode, false));
            EXPECT_EQ(0, std::memcmp(bytes, copy, size_t(octets))) << wideBand << " " << mode;
            // A frame shorter than its mode's bits is left alone.
            EXPECT_FALSE(reorder(bytes, octets - 1, mode, true));
        }
    }
    uint8_t sid[5] = {};
    EXPECT_FALSE(GSMAMRRTPStack::ReorderAMRBits(sid, 5, 8, true));
    EXPECT_FALSE(GSMAMRRTPStack::ReorderAMRWBBits(sid, 5, 9, true));
}

// Bits the standards place: the 23.85 and 6.60 orders send codec bits 0, 4 (wide band, first and
// 12th) and the 12.2 order of the narrow band sends codec bit 0 first and bit 199 last.
TEST(amrStack, SortTablesPlaceKnownBits)
{
    struct placed {
        bool wideBand;
        int mode, transmitted, codec;
    };
    for (const placed& c : {placed{true, 0, 0, 0}, placed{true, 0, 4, 61}, placed{true, 0, 11, 4},
                            placed{false, 7, 0, 0}, placed{false, 7, 243, 199}}) {
        uint8_t bytes[64] = {};
        // One bit in codec order, taken to the order it is sent in.
        bytes[c.codec >> 3] = uint8_t(0x80 >> (c.codec & 7));
        const int bits = c.wideBand ? GSMAMRRTPStack::GetAMRWBFrameBits(c.mode) : GSMAMRRTPStack::GetAMRFrameBits(c.mode);
        auto reorder = c.wideBand ? GSMAMRRTPStack::ReorderAMRWBBits : GSMAMRRTPStack::ReorderAMRBits;
        ASSERT_TRUE(reorder(bytes, (bits + 7) / 8, c.mode, true));
        EXPECT_EQ(bytes[c.transmitted >> 3], uint8_t(0x80 >> (c.transmitted & 7))) << c.mode << " " << c.transmitted;
    }
}

TEST(amrStack, GsmEfrRoundTrip)
{
    amrStack stack(false, 0);
    stack.SetEFR(true);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * 160, 8000);
    Samples decoded;
    for (const Bytes& p : encodeAll(stack, input, 160)) {
        ASSERT_EQ(p.size(), 31u);
        EXPECT_EQ(p[0] >> 4, 0xC);
        const Samples pcm = test::decodeWrapped(stack, p);
        ASSERT_EQ(pcm.size(), 160u);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 4800, 320), 10);

    const Bytes good = encodeAll(stack, Samples(input.begin(), input.begin() + 320), 160)[0];
    Bytes two = good;
    two.insert(two.end(), good.begin(), good.end());
    Bytes badSignature = two;
    badSignature[31] = uint8_t((badSignature[31] & 0x0F) | 0xD0);
    struct efrCase {
        const char* what;
        Bytes payload;
        size_t samples;
    };
    const efrCase cases[] = {{"62 octets", two, 320},
                             {"60 octets", Bytes(two.begin(), two.begin() + 60), 0},
                             {"a wrong signature in the second frame", badSignature, 0},
                             {"eleven frames", Bytes(11 * 31, good[0]), 0}};
    for (const efrCase& c : cases)
        EXPECT_EQ(test::decodeWrapped(stack, c.payload).size(), c.samples) << c.what;
}

TEST(amrStack, PlainFramesAndInactiveStack)
{
    amrStack stack(false, 7);
    stack.SetRFC4867Support(false);
    const Samples input = test::sine(320, 8000);
    uint8_t payload[256];
    EXPECT_EQ(stack.OnEncode(const_cast<int16_t*>(input.data()), 160, payload), 0) << "not active";
    ASSERT_TRUE(stack.Activate());
    ASSERT_EQ(stack.OnEncode(const_cast<int16_t*>(input.data()), 320, payload), 62);
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(payload, payload + 62)).size(), 320u);
    stack.Deactivate();
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(payload, payload + 62)).empty());
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(payload, payload + 31)).size(), 160u);
}

} // namespace
} // namespace vq
