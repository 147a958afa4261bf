// The H.264 stack: RFC 6184 packets (single NAL units, FU-A fragments) of its own encoders that
// ffmpeg decodes, ffmpeg's RTP packets (with their sprop-parameter-sets) decoding in ours, the
// fmtp it reads, what it does with lost fragments and aggregation packets, and the codec
// library's messages in the stack's own log.
#include "media/H264RTPStack.h"
#include "media/RTPData.h"
#include "media/codec/codecCatalogue.h"
#include "media/codec/videoCodecs.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

namespace vq {
namespace {

using test::VBytes;
using test::ffmpegQuiet;
using test::framesOf;
using test::worstPsnr;
constexpr int W = 352, H = 288, FRAMES = 30;

// The choice maps to two switches of the stack: x264 turns on the first, extended the second, and
// ffmpeg leaves both off.
enum class engine { ffmpeg, x264, extended };

// The first operand is taken by value, so the caller's vector stays unchanged and the sum is built
// in the copy. The tests use it to put start codes or headers in front of expected bytes.
VBytes operator+(VBytes a, const VBytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stack as the codec object sets it up: engine mode, CIF, packets to the collector.
struct cifStack {
    // Engine, fmtp and slicing are set before Activate, and the order matters for the fmtp: its
    // parameter sets are consumed at activation, as the test with ffmpeg's SDP checks. As the
    // constructor cannot assert, active carries the outcome to the test.
    explicit cifStack(engine e = engine::ffmpeg, bool singleNal = false, const char* fmtp = nullptr)
    {
        test::engineMode(stack);
        stack.SetX264(e == engine::x264);
        stack.SetExtendedMode(e == engine::extended);
        if (fmtp) stack.ProcessSDP(fmtp);
        stack.SetSlicesPerPicture(singleNal);
        sent.attach(stack);
        active = stack.Activate() && stack.OpenEncoder(W, H);
    }
    // Deactivating in the destructor's body lets the stack stop while the collector, which is
    // destroyed before it, still exists.
    ~cifStack() { stack.Deactivate(); }
    std::vector<VBytes> encodeAll(int frames = FRAMES)
    {
        std::vector<VBytes> reference;
        for (int n = 0; n < frames; ++n) {
            VBytes picture = test::movingPicture(n);
            reference.push_back(test::yuvOf(picture, W, H));
            // Zero is accepted here and only a negative result fails, so an encoder may hold a
            // picture back without an error at this place. The tests that need the full number
            // count the pictures that come out.
            EXPECT_GE(stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
            // The pause keeps neighbouring pictures from sharing a timestamp, by which the tests
            // tell where a picture ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return reference;
    }
    // Decodes packets; the pictures that came out, in YUV.
    std::vector<VBytes> decode(const std::vector<VBytes>& packets)
    {
        // The stack keeps its state between calls, so a test can feed a damaged unit first and a
        // whole one afterwards through the same decoder. Packets that complete no picture add
        // nothing, and an empty result means that none came out.
        std::vector<VBytes> out;
        VBytes picture(VIDEO_MAX_PICTURE_BYTES);
        for (const VBytes& p : packets) {
            int w = 0, h = 0;
            if (stack.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h)) {
                EXPECT_EQ(w, W);
                EXPECT_EQ(h, H);
                out.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
            }
        }
        return out;
    }
    // The 96 is the payload type that the engine test finds in the headers and that the network
    // tests name in their SDP and dissector rules.
    H264RTPStack stack{"h264", 0, "", 0, W, H, 96, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// The Annex B stream of RFC 6184 packets (single NAL units, STAP-A, FU-A).
VBytes joinRfc6184(const std::vector<VBytes>& packets)
{
    // The join takes packets in sending order with none missing and a plain twelve-byte RTP
    // header. It undoes the packing independently of the stack's own receiving side, so an error
    // made alike in packing and unpacking would not cancel out.
    VBytes out;
    const uint8_t start[4] = {0, 0, 0, 1};
    for (const VBytes& p : packets) {
        const uint8_t* d = p.data() + 12;
        const size_t n = p.size() - 12;
        const int type = d[0] & 0x1F;
        if (type == 28) {
            // The first fragment has the start bit set, and there the NAL header is rebuilt from
            // two bytes: the upper three bits of the indicator and the type from the FU header.
            // 0x7C and 0x85 give 0x60 | 0x05 = 0x65. Later fragments just append their data behind
            // the two bytes.
            if (d[1] & 0x80) {
                out.insert(out.end(), start, start + 4);
                out.push_back(uint8_t((d[0] & 0xE0) | (d[1] & 0x1F)));
            }
            out.insert(out.end(), d + 2, d + n);
        } else if (type == 24) {
            // Behind the first byte a STAP-A holds units with a 16-bit size in front, highest byte
            // first. With a first unit of 5 bytes the position goes from 1 to 1 + 2 + 5 = 8, where
            // the next size stands.
            for (size_t at = 1; at + 2 <= n;) {
                const size_t size = size_t(d[at]) << 8 | d[at + 1];
                out.insert(out.end(), start, start + 4);
                out.insert(out.end(), d + at + 2, d + at + 2 + size);
                at += 2 + size;
            }
        } else {
            out.insert(out.end(), start, start + 4);
            out.insert(out.end(), d, d + n);
        }
    }
    return out;
}

// For a fragment this gives 28, the type of the packet, and not the type of the NAL unit inside,
// which stands in the next byte.
int nalType(const VBytes& p) { return p[12] & 0x1F; }

// The packets of the first access unit (up to the first marker).
std::vector<VBytes> firstAccessUnit(const std::vector<VBytes>& packets)
{
    // The packet with the marker is included. If no packet has one, the whole list is returned.
    std::vector<VBytes> unit;
    for (const VBytes& p : packets) {
        unit.push_back(p);
        if (test::markerOf(p)) break;
    }
    return unit;
}

TEST(h264Stack, FmtpSetsProfileLevelModeAndRate)
{
    // The six hex digits are profile, constraint flags and level: 42e00a is 0x42 = 66 and 0x0a =
    // 10. Level 5 in the second row is raised to 10, and a missing profile-level-id leaves 66 and
    // 51. Packetization mode 1 gives one slice; mode 0 or none named gives 18, which for CIF is
    // 288 / 16, one slice per macroblock row.
    struct row {
        const char* fmtp;
        int profile, level, slices, bitRate;
    } rows[] = {
        // Level 1 takes 64 kbit/s: the encoder aims a tenth below it.
        {"profile-level-id=42e00a", 66, 10, 18, 57600},
        {"profile-level-id=640005; max-br=2000", 100, 10, 18, 2000000},
        {"profile-level-id=4d401f;packetization-mode=1", 77, 31, 1, 352000},
        {"packetization-mode=0", 66, 51, 18, 352000},
    };
    for (const row& r : rows) {
        // A new stack for each row keeps one fmtp from influencing the next; the sequence on a
        // single stack is tested separately below.
        H264RTPStack stack("h264", 0, "", 0, W, H);
        EXPECT_TRUE(stack.ProcessSDP(r.fmtp)) << r.fmtp;
        EXPECT_EQ(stack.GetProfileIdc(), r.profile) << r.fmtp;
        EXPECT_EQ(stack.GetLevelIdc(), r.level) << r.fmtp;
        EXPECT_EQ(stack.GetSlices(), r.slices) << r.fmtp;
        EXPECT_EQ(stack.GetBitRateSetting(), r.bitRate) << r.fmtp;
    }
    // One stack through several calls: each starts from the stack's own rate, so a level or a
    // bandwidth of an earlier call never lowers a later one's.
    {
        H264RTPStack calls("h264", 0, "", 0, W, H);
        // The expected rates are nine tenths of the tightest limit, or the stack's own 352000 when
        // no limit lies below it: 192000 gives 172800 and 128000 gives 115200. The rows depend on
        // their order, since rows with and without a limit alternate to show that nothing remains
        // from the call before.
        struct call {
            const char* fmtp;
            int bandwidth, bitRate;
        } sequence[] = {
            {"profile-level-id=42e00b", 0, 172800},           // level 1.1: 192 kbit/s
            {"profile-level-id=42e01f", 0, 352000},           // level 3.1: the own rate again
            {"profile-level-id=42e01f", 128000, 115200},      // b=AS 128
            {"profile-level-id=42e01f", 0, 352000},           // no bandwidth: not the last cap
            {"profile-level-id=42e01f; max-br=1000", 0, 1000000},
            {"profile-level-id=42e01f", 0, 352000},           // a max-br is that call's own
        };
        for (const call& c : sequence) {
            // The bandwidth is set after the fmtp, and it is set in each round: the 0 has to take
            // back the limit of the previous call.
            EXPECT_TRUE(calls.ProcessSDP(c.fmtp)) << c.fmtp;
            calls.SetBandwidthLimit(c.bandwidth);
            EXPECT_EQ(calls.GetBitRateSetting(), c.bitRate) << c.fmtp << " b=" << c.bandwidth;
        }
    }
    H264RTPStack stack("h264", 0, "", 0, W, H);
    // An empty fmtp has nothing to read and is reported as false, while one holding just the
    // parameter sets counts as read. Their text is kept as it came until the stack is activated.
    EXPECT_FALSE(stack.ProcessSDP(""));
    EXPECT_TRUE(stack.ProcessSDP("sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg=="));
    EXPECT_EQ(stack.GetParameterSetText(), "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==");
}

TEST(h264Stack, NalUnitsGoOutWholeOrAsFuAFragments)
{
    // A fragment leaves out the NAL header and adds two bytes of its own. Of 3001 bytes 3000
    // remain, cut into 1400, 1400 and 200, which makes packets of 1402, 1402 and 202. Of 1401
    // bytes 1400 remain and would fit one fragment, so they are halved into 700 and 700. With nine
    // slices even 3000 bytes go out whole.
    struct row {
        int slices, size;
        std::vector<size_t> packetSizes;
    } rows[] = {
        {1, 3001, {1402, 1402, 202}},
        {1, 1400, {1400}},
        // One fragment would carry both start and end: two instead.
        {1, 1401, {702, 702}},
        {9, 3000, {3000}},
    };
    for (const row& r : rows) {
        cifStack s;
        ASSERT_TRUE(s.active);
        s.stack.SetSlices(r.slices);
        VBytes nal(size_t(r.size));
        // The running pattern gives neighbouring bytes different values, so bytes lost, doubled or
        // moved at a cut show in the comparison with the rebuilt unit. The first byte is then
        // replaced by the header of a key picture slice.
        for (size_t i = 0; i < nal.size(); ++i) nal[i] = uint8_t(i * 7 + 1);
        nal[0] = 0x65;
        s.stack.SendNALUnit(nal.data(), int(nal.size()), 0, true);
        const auto& packets = s.sent.packets;
        ASSERT_EQ(packets.size(), r.packetSizes.size()) << r.size;
        VBytes rebuilt;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size() - 12, r.packetSizes[i]) << r.size << " " << i;
            EXPECT_EQ(test::markerOf(packets[i]), i + 1 == packets.size());
            if (packets.size() > 1) {
                EXPECT_EQ(packets[i][12], 0x60 | 28);
                // The FU header has the start bit on the first fragment, the end bit on the last,
                // neither in between, and type 5 from the original 0x65 throughout. The indicator
                // checked before it keeps that byte's upper bits, 0x60, with type 28.
                EXPECT_EQ(packets[i][13], (i == 0 ? 0x80 : 0) | (i + 1 == packets.size() ? 0x40 : 0) | 5);
            }
        }
        EXPECT_EQ(joinRfc6184(packets), VBytes({0, 0, 0, 1}) + nal) << r.size;
    }
}

TEST(h264Stack, AccessUnitNalUnitsEachGoOutAloneWithTheMarkerOnTheLast)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    // A short SPS, a PPS and a slice, with three- and four-byte start codes.
    const VBytes unit = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                         0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
    s.stack.SendFrame(unit.data(), int(unit.size()));
    const auto& p = s.sent.packets;
    ASSERT_EQ(p.size(), 3u);
    // The start codes serve as separators and are not sent. The expected bytes end exactly where
    // the next start code begins, so a zero byte of a four-byte code that stayed with the unit
    // before it would fail here.
    EXPECT_EQ(VBytes(p[0].begin() + 12, p[0].end()), VBytes({0x67, 0x42, 0xC0, 0x1E, 0xD9}));
    EXPECT_EQ(VBytes(p[1].begin() + 12, p[1].end()), VBytes({0x68, 0xCE, 0x3C, 0x80}));
    EXPECT_EQ(VBytes(p[2].begin() + 12, p[2].end()), VBytes({0x65, 0x88, 0x84, 0x21, 0xA0}));
    EXPECT_FALSE(test::markerOf(p[0]) || test::markerOf(p[1]));
    EXPECT_TRUE(test::markerOf(p[2]));
    // The three packets belong to one picture and so share its timestamp; the marker on the last
    // alone tells the receiver that the picture is complete.
    EXPECT_EQ(test::timestampOf(p[0]), test::timestampOf(p[2]));
    // Sending the unit also makes the stack remember its parameter sets: the SPS and the PPS from
    // above in base64, without start codes and with a comma between them, the form an SDP carries.
    EXPECT_EQ(s.stack.GetSpropParameterSets(), "Z0LAHtk=,aM48gA==");
}

// The parameter picks the encoder, so the two tests below run once for each value listed in the
// instantiation. The extended engine is not among them; it cuts its pictures differently and has a
// test of its own.
class h264Engines : public ::testing::TestWithParam<engine> {};

TEST_P(h264Engines, OwnPacketsDecodeInFfmpegAndInOwnStack)
{
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    cifStack s(GetParam());
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    ASSERT_GT(packets.size(), size_t(FRAMES));
    std::vector<uint32_t> stamps;
    bool fragmented = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        const VBytes& p = packets[i];
        EXPECT_EQ(p[1] & 0x7F, 96);
        // The payload limit counts the data of a fragment without its two leading bytes, hence the
        // 2 added.
        EXPECT_LE(p.size() - 12, size_t(s.stack.GetPayloadLimit()) + 2) << i;
        fragmented = fragmented || nalType(p) == 28;
        const bool lastOfPicture = i + 1 == packets.size() || test::timestampOf(packets[i + 1]) != test::timestampOf(p);
        EXPECT_EQ(test::markerOf(p), lastOfPicture) << i;
        if (stamps.empty() || stamps.back() != test::timestampOf(p)) stamps.push_back(test::timestampOf(p));
    }
    EXPECT_TRUE(fragmented) << "key pictures of one slice need FU-A fragments";
    EXPECT_EQ(stamps.size(), size_t(FRAMES));
    EXPECT_FALSE(s.stack.GetSpropParameterSets().empty());

    test::tempDir dir;
    const std::string stream = dir / "joined.h264";
    test::writeBytesFile(stream, joinRfc6184(packets));
    EXPECT_EQ(test::commandOutput("ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " + stream),
              "h264,352,288\n");
    EXPECT_EQ(ffmpegQuiet("-f h264 -i " + stream + " -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);

    // The receiver is built with the default engine whichever encoder is under test, so both
    // encoders' streams go through the same decoder.
    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    // The 40 dB hold between two decodings of one stream, where the coder's loss is the same on
    // both sides. Against the source pictures 30 dB are asked.
    EXPECT_GE(worstPsnr(theirs, ours), 40.0);
}

// Without fragments a NAL unit has to travel in one packet, so the coder must cut the picture into
// slices. The test checks both halves of this: no packet of type 28, and more than one slice
// packet in the first picture.
TEST_P(h264Engines, SingleNalModeCutsPicturesIntoSlicesOfOnePacketEach)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    cifStack s(GetParam(), true);
    ASSERT_TRUE(s.active);
    EXPECT_EQ(s.stack.GetSlices(), 18);
    const auto reference = s.encodeAll(10);
    size_t slicesOfFirst = 0;
    for (const VBytes& p : s.sent.packets) {
        EXPECT_NE(nalType(p), 28) << "no fragments in single NAL unit mode";
        // The first picture is found by the timestamp of the first packet. Types 5 and 1 are
        // slices of key and other pictures; parameter sets share the timestamp but must not be
        // counted, or a single slice with its SPS and PPS would pass.
        if (test::timestampOf(p) == test::timestampOf(s.sent.packets[0]) && (nalType(p) == 5 || nalType(p) == 1))
            ++slicesOfFirst;
    }
    EXPECT_GT(slicesOfFirst, 1u);
    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(s.sent.packets);
    ASSERT_EQ(ours.size(), 10u);
    EXPECT_GE(worstPsnr(reference, ours), 30.0);
}

// The last argument gives the test names a readable ending. gtest requires these endings to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(h264Stack, h264Engines, ::testing::Values(engine::ffmpeg, engine::x264),
                         [](const auto& info) { return info.param == engine::x264 ? "x264" : "ffmpeg"; });

TEST(h264Stack, LostFragmentDropsItsNalUnitAndNothingLeaksIntoTheNext)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll(1);
    const std::vector<VBytes> unit = firstAccessUnit(s.sent.packets);
    std::vector<size_t> fragments;
    for (size_t i = 0; i < unit.size(); ++i)
        if (nalType(unit[i]) == 28) fragments.push_back(i);
    // Three fragments are the least at which the first, the second and the last are different
    // packets, so the three rows below cover three separate cases.
    ASSERT_GE(fragments.size(), 3u);
    struct row {
        const char* name;
        size_t dropped;
    } rows[] = {{"start", fragments.front()}, {"middle", fragments[1]}, {"end", fragments.back()}};
    for (const row& r : rows) {
        // Each row starts with a new receiver, which has seen no other picture. Within the row the
        // same receiver gets the damaged unit and then the whole one, so remains of the broken NAL
        // unit would spoil the second decoding.
        cifStack receiver;
        ASSERT_TRUE(receiver.active);
        std::vector<VBytes> damaged;
        for (size_t i = 0; i < unit.size(); ++i)
            if (i != r.dropped) damaged.push_back(unit[i]);
        // Nothing may come out, since the only slice data of the picture lacks a fragment. A
        // picture here would mean that an incomplete NAL unit had reached the decoder.
        EXPECT_TRUE(receiver.decode(damaged).empty()) << r.name;
        // The whole unit again (the same timestamp): exactly the sent picture.
        const auto pictures = receiver.decode(unit);
        ASSERT_EQ(pictures.size(), 1u) << r.name;
        EXPECT_GE(test::lumaPsnr(pictures[0].data(), reference[0].data(), W, H), 30.0) << r.name;
    }
}

TEST(h264Stack, CodecLibraryMessagesAboutTheStackGoToItsOwnLog)
{
    struct loggingStack : H264RTPStack {
        loggingStack() : H264RTPStack("h264log", 0, "", 0, W, H, 96, 2, 0) {}
        // The mutex guards the vector in the callback and again where the test reads it, so a line
        // may also be written from a thread other than the test's own.
        void WriteLogLine(const std::string& line) override
        {
            std::lock_guard<std::mutex> g(linesMutex);
            lines.push_back(line);
        }
        std::mutex linesMutex;
        std::vector<std::string> lines;
    };
    cifStack s;
    ASSERT_TRUE(s.active);
    s.encodeAll(1);
    const std::vector<VBytes> unit = firstAccessUnit(s.sent.packets);
    loggingStack receiver;
    test::engineMode(receiver);
    ASSERT_TRUE(receiver.Activate());
    // A picture without its parameter sets is refused by the library, which says why.
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    for (const VBytes& p : unit) {
        int w = 0, h = 0;
        // Types 7 and 8 are the SPS and the PPS, and a packet of type 24 could carry them packed
        // together. With these held back the slice refers to parameter sets that the decoder never
        // got.
        if (nalType(p) != 7 && nalType(p) != 8 && nalType(p) != 24)
            receiver.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h);
    }
    receiver.Deactivate();
    std::lock_guard<std::mutex> g(receiver.linesMutex);
    // The text searched for is the codec library's own wording, so a library that phrases it
    // differently fails this test although the passing on of messages still works. One matching
    // line is enough.
    EXPECT_TRUE(std::any_of(receiver.lines.begin(), receiver.lines.end(),
                            [](const std::string& line) { return line.find("non-existing PPS") != std::string::npos; }));
}

TEST(h264Stack, AggregationPacketsCarryParameterSetsAndMalformedOnesAreIgnored)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll(1);
    const std::vector<VBytes> unit = firstAccessUnit(s.sent.packets);
    // The single NAL units before the slice become one STAP-A packet.
    VBytes stap(unit[0].begin(), unit[0].begin() + 12);
    // 0x78 is 0x60 | 24, the STAP-A type with the upper header bits of the units it carries. The
    // twelve bytes before it are the RTP header of the first packet, so the new packet has the
    // timestamp of the picture.
    stap.push_back(0x78);
    std::vector<VBytes> rest;
    for (const VBytes& p : unit) {
        // Fragments stay as they are and in their order; a whole unit goes into the STAP-A behind
        // its length in two bytes, highest first. When several units are merged, their sequence
        // numbers but the first are missing from the result.
        if (nalType(p) == 28) {
            rest.push_back(p);
            continue;
        }
        stap.push_back(uint8_t((p.size() - 12) >> 8));
        stap.push_back(uint8_t(p.size() - 12));
        stap.insert(stap.end(), p.begin() + 12, p.end());
    }
    ASSERT_FALSE(rest.empty());
    struct row {
        const char* name;
        VBytes first;
        bool decodes;
    } rows[] = {
        {"whole", stap, true},
        // A size beyond the payload: the parameter sets are not there.
        {"cut short", VBytes(stap.begin(), stap.begin() + 12) + VBytes({0x78, 0x00, 0x04, 0x67, 0x42, 0xFF, 0xFF}), false},
    };
    // Both rows use the same fragments, and just the packet in front of them differs. Whether a
    // picture comes out therefore depends on whether the decoder got its parameter sets from that
    // packet.
    for (const row& r : rows) {
        cifStack receiver;
        ASSERT_TRUE(receiver.active);
        std::vector<VBytes> packets{r.first};
        packets.insert(packets.end(), rest.begin(), rest.end());
        const auto pictures = receiver.decode(packets);
        ASSERT_EQ(pictures.size(), r.decodes ? 1u : 0u) << r.name;
        if (r.decodes) {
            EXPECT_GE(test::lumaPsnr(pictures[0].data(), reference[0].data(), W, H), 30.0);
        }
    }
}

// The extended mode codes with our own codec: slices of at most 1400 bytes, one packet each,
// that ffmpeg decodes picture for picture and our own decoder as well.
TEST(h264Stack, ExtendedModePacketsDecodeInFfmpegAndInOwnStack)
{
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    cifStack s(engine::extended);
    ASSERT_TRUE(s.active);
    // In this mode the encoder offers a single input format; the comparison of the whole list
    // would also fail on an additional one.
    EXPECT_EQ(s.stack.GetEncoderFormats(), std::vector<uint32_t>{0x30323449});
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    ASSERT_GT(packets.size(), size_t(FRAMES));
    std::vector<uint32_t> stamps;
    for (size_t i = 0; i < packets.size(); ++i) {
        const VBytes& p = packets[i];
        // No 2 is added to the limit, unlike in the test of the other engines: this codec keeps
        // its slices small enough to go out whole, so there are no fragment headers to allow for.
        EXPECT_LE(p.size() - 12, 1400u) << i;
        EXPECT_NE(nalType(p), 28) << i;
        const bool lastOfPicture = i + 1 == packets.size() || test::timestampOf(packets[i + 1]) != test::timestampOf(p);
        EXPECT_EQ(test::markerOf(p), lastOfPicture) << i;
        if (stamps.empty() || stamps.back() != test::timestampOf(p)) stamps.push_back(test::timestampOf(p));
    }
    EXPECT_EQ(stamps.size(), size_t(FRAMES));
    // The stream has to open with its SPS, type 7. ffprobe and the receiver below get nothing but
    // these packets, so without it they could not start.
    EXPECT_EQ(nalType(packets[0]), 7);
    EXPECT_FALSE(s.stack.GetSpropParameterSets().empty());

    test::tempDir dir;
    const std::string stream = dir / "joined.h264";
    test::writeBytesFile(stream, joinRfc6184(packets));
    EXPECT_EQ(test::commandOutput("ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " + stream),
              "h264,352,288\n");
    EXPECT_EQ(ffmpegQuiet("-f h264 -i " + stream + " -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);

    // The receiver uses the extended mode too, so our codec decodes its own stream, while ffmpeg's
    // result above serves as an independent measure for it.
    cifStack receiver(engine::extended);
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(theirs, ours), 40.0);
}

// A High-profile stream (libx264 through ffmpeg) reaches the extended decoder, which reads only
// the parameter sets of Baseline, Main and Extended: it is refused with a trace instead of
// decoding into pictures of a wrong size; a Baseline stream afterwards decodes again.
TEST(h264Stack, ExtendedModeRefusesHighProfileStreamsWithATrace)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    test::tempDir dir;
    const std::string high = dir / "high.h264";
    ASSERT_EQ(ffmpegQuiet("-f lavfi -i testsrc=size=176x144:rate=10 -frames:v 5 -c:v libx264 -profile:v high "
                          "-pix_fmt yuv420p -bf 0 -x264-params cabac=0 -f h264 " + high),
              "");
    const VBytes stream = test::readBytesFile(high);
    ASSERT_FALSE(stream.empty());
    struct loggingStack : H264RTPStack {
        loggingStack() : H264RTPStack("h264high", 0, "", 0, W, H, 96, 2, 0) {}
        void WriteLogLine(const std::string& line) override
        {
            std::lock_guard<std::mutex> g(linesMutex);
            lines.push_back(line);
        }
        std::mutex linesMutex;
        std::vector<std::string> lines;
    };
    loggingStack receiver;
    test::engineMode(receiver);
    receiver.SetExtendedMode(true);
    ASSERT_TRUE(receiver.Activate());
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    int w = 0, h = 0;
    // The whole file goes in as one piece in Annex B form, past the RTP unpacking, so the refusal
    // has to come from the decoder's reading of the parameter sets.
    EXPECT_FALSE(receiver.DecodeAccessUnit(stream.data(), int(stream.size()), picture.data(), true, &w, &h));
    {
        std::lock_guard<std::mutex> g(receiver.linesMutex);
        // Exactly one line is expected: none would leave the refusal unexplained. The 100 is the
        // profile number of High, 0x64 in the SPS.
        EXPECT_EQ(std::count_if(receiver.lines.begin(), receiver.lines.end(),
                                [](const std::string& line) {
                                    return line.find("H.264 profile 100 not supported") != std::string::npos;
                                }),
                  1);
    }
    // The same receiver goes on with a stream that the codec can read, and with another picture
    // size, to show that the refusal does not last. Two pictures out of three are enough.
    cifStack sender(engine::extended);
    ASSERT_TRUE(sender.active);
    sender.encodeAll(3);
    int pictures = 0;
    for (const VBytes& p : sender.sent.packets)
        pictures += receiver.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h) ? 1 : 0;
    EXPECT_GE(pictures, 2);
    receiver.Deactivate();
}

// A camera's 640 x 480 pictures, 40 a second, to far ends that offered a lower level or less
// bandwidth (b=TIAS, or b=AS less the packets' headers): what goes out keeps within the level's
// picture size, macroblock rate and bit rate and within the bandwidth once the picture rate is
// measured (ffprobe reads the stream), and the level in its SPS is the one the answer repeats.
TEST(h264Stack, StreamKeepsWithinTheOfferedLevel)
{
    if (!test::haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
    // The camera's picture is 40 x 30 = 1200 macroblocks. The levels up to 2 allow 396 a picture,
    // so the codec has to scale down; the two higher ones allow the size.
    constexpr int CW = 640, CH = 480;
    const struct {
        const char* fmtp;
        int level, frameSize, macroblockRate, bitRate, bandwidth;
    } cases[] = {{"packetization-mode=1;profile-level-id=42e00b;max-mbps=3000", 11, 396, 3000, 192000, 0},
                 {"packetization-mode=1;profile-level-id=42e00c", 12, 396, 6000, 384000, 0},
                 {"packetization-mode=1;profile-level-id=42e014", 20, 396, 11880, 2000000, 0},
                 {"packetization-mode=1;profile-level-id=42e01e", 30, 1620, 40500, 10000000, 0},
                 {"packetization-mode=1;profile-level-id=42e01f", 31, 3600, 108000, 14000000, 384000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        // This test goes through the codec object and not the stack, since the answer and the
        // choice of size are made there. The stack is created before the offer is processed, and
        // the offer comes before start, in the order of a call.
        auto codec = makeCodecByClassName("h264");
        ASSERT_TRUE(codec && codec->createStack());
        codec->processSdp(c.fmtp, "H264/90000", 0);
        codec->setRemoteBandwidth(c.bandwidth);
        const std::string answer = codec->getFmtp(0);
        // The comparison takes 23 characters, the 17 of the name with its equals sign and the 6
        // hex digits. Cutting there leaves out further parameters such as max-mbps, which the
        // answer need not repeat at that place.
        const std::string offered = std::strstr(c.fmtp, "profile-level-id=");
        EXPECT_NE(answer.find(offered.substr(0, 23)), std::string::npos) << answer;
        ASSERT_TRUE(codec->start());
        VBytes stream;
        const uint8_t start[4] = {0, 0, 0, 1};
        const auto begin = std::chrono::steady_clock::now();
        auto next = begin;
        // The rate after the first picture-rate measurement, from 1.5 s on.
        const auto settled = begin + std::chrono::milliseconds(1500);
        size_t settledBytes = 0;
        // With a bandwidth the run is longer, so that 2.5 seconds remain after the first 1.5 to
        // measure the settled rate.
        const auto length = std::chrono::milliseconds(c.bandwidth ? 4000 : 2500);
        for (int n = 0; std::chrono::steady_clock::now() - begin < length; ++n) {
            // The first pass after 1.5 seconds notes how much has been sent so far. Zero means not
            // yet noted, so at least 1 is stored; otherwise an empty stream would be noted again
            // in later rounds.
            if (settledBytes == 0 && std::chrono::steady_clock::now() >= settled) settledBytes = std::max<size_t>(stream.size(), 1);
            VBytes picture = test::movingPicture(n, CW, CH);
            codecFrame in, out;
            in.data = picture.data();
            in.length = int32_t(picture.size());
            in.width = CW;
            in.height = CH;
            uint8_t unused[16];
            out.data = unused;
            codec->encode(in, out);
            // The packets of a picture hang in a chain that starts at out and ends at a null
            // pointer or at an entry without length. A picture that the codec leaves out gives
            // length 0 at once and adds nothing to the stream.
            for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
                const uint8_t* d = f->data;
                // The data are RTP payloads without the twelve-byte header, so type and FU header
                // stand at 0 and 1; otherwise the join is that of joinRfc6184.
                if ((d[0] & 0x1F) == 28) {
                    if (d[1] & 0x80) {
                        stream.insert(stream.end(), start, start + 4);
                        stream.push_back(uint8_t((d[0] & 0xE0) | (d[1] & 0x1F)));
                    }
                    stream.insert(stream.end(), d + 2, d + f->length);
                } else {
                    stream.insert(stream.end(), start, start + 4);
                    stream.insert(stream.end(), d, d + f->length);
                }
            }
            // The deadlines are fixed points 25 ms apart, which gives 40 pictures a second. The
            // time spent on coding is taken out of the pause, and after a slow picture the
            // following ones catch up.
            next += std::chrono::milliseconds(25);
            std::this_thread::sleep_until(next);
        }
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - begin).count();
        const double settledRate = double(stream.size() - settledBytes) * 8 /
                                   std::chrono::duration<double>(end - settled).count();
        codec->stop();
        test::tempDir dir;
        const std::string file = dir / "level.h264";
        test::writeBytesFile(file, stream);
        const std::string probe = test::commandOutput(
            "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
            "stream=width,height,level,nb_read_frames -of default=noprint_wrappers=1 " + file);
        // The probe prints one name=value per line, and atoi stops at the line's end. A name that
        // is missing gives -1, which cannot pass as a level.
        auto field = [&](const std::string& name) {
            const size_t at = probe.find(name + "=");
            return at == std::string::npos ? -1 : std::atoi(probe.c_str() + at + name.size() + 1);
        };
        const int width = field("width"), height = field("height"), pictures = field("nb_read_frames");
        ASSERT_GT(pictures, 0) << probe;
        EXPECT_EQ(field("level"), c.level) << probe;
        // Sizes are rounded up to whole macroblocks of 16 x 16: 352 x 288 gives 22 * 18 = 396,
        // exactly the limit of the lower levels.
        const int macroblocks = (width + 15) / 16 * ((height + 15) / 16);
        EXPECT_LE(macroblocks, c.frameSize) << probe;
        // The allowances of a tenth and of 15 % cover a short measurement that includes the start,
        // when the picture rate is not yet known to the codec.
        EXPECT_LE(pictures * macroblocks / seconds, c.macroblockRate * 1.1) << probe;
        EXPECT_LE(double(stream.size()) * 8 / seconds, c.bitRate * 1.15) << probe;
        if (c.bandwidth) {
            EXPECT_LE(settledRate, c.bandwidth * 1.15);
            // The lower bound matters as much as the upper one: a codec that sent almost nothing
            // would keep within any bandwidth.
            EXPECT_GE(settledRate, c.bandwidth * 0.5) << "the rate is held at the bandwidth, not far below";
        }
        std::printf("level %d: %dx%d, %.1f pictures/s, %.0f bit/s, %.0f bit/s from 1.5 s\n", c.level, width, height,
                    pictures / seconds, double(stream.size()) * 8 / seconds, settledRate);
    }
}

// Sizes the coder cannot take (odd, or beyond 1408 x 1152) become the nearest it takes: a
// camera's 641 x 481 pictures go out as 640 x 480, and the codec's Width and Height settings
// are rounded the same way.
TEST(h264Stack, PictureSizesTheCoderCannotTakeAreRounded)
{
    if (!test::haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
    auto codec = makeCodecByClassName("h264");
    ASSERT_TRUE(codec && codec->createStack());
    auto* h = static_cast<h264*>(codec.get());
    // The rows act on one codec in turn, so each expectation includes the size left by the row
    // before: after Width 641 the height is still 144, and after Height 481 the width is still
    // 640.
    const struct {
        const char* name;
        const char* value;
        int width, height;
    } settings[] = {{"Width", "641", 640, 144}, {"Height", "481", 640, 480}, {"Width", "2000", 1408, 480},
                    {"Height", "1153", 1408, 1152}};
    for (const auto& s : settings) {
        EXPECT_TRUE(codec->set(s.name, s.value)) << s.name << " " << s.value;
        EXPECT_EQ(h->getWidth(), s.width) << s.name << " " << s.value;
        EXPECT_EQ(h->getHeight(), s.height) << s.name << " " << s.value;
    }
    ASSERT_TRUE(codec->start());
    // The settings above leave 1408 x 1152, yet the stream is expected at 640 x 480: the size sent
    // follows the pictures that come in, rounded down to even numbers.
    constexpr int CW = 641, CH = 481;
    VBytes stream;
    const uint8_t start[4] = {0, 0, 0, 1};
    for (int n = 0; n < 5; ++n) {
        // With 641 pixels a row has 641 * 3 = 1923 bytes and follows the one before without
        // filling. The test passes the data like this, so a reader that assumed even or padded
        // rows would go wrong.
        VBytes picture(size_t(CW) * CH * 3);
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7 + size_t(n) * 13);
        codecFrame in, out;
        in.data = picture.data();
        in.length = int32_t(picture.size());
        in.width = CW;
        in.height = CH;
        uint8_t unused[16];
        out.data = unused;
        codec->encode(in, out);
        for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
            const uint8_t* d = f->data;
            if ((d[0] & 0x1F) == 28) {
                if (d[1] & 0x80) {
                    stream.insert(stream.end(), start, start + 4);
                    stream.push_back(uint8_t((d[0] & 0xE0) | (d[1] & 0x1F)));
                }
                stream.insert(stream.end(), d + 2, d + f->length);
            } else {
                stream.insert(stream.end(), start, start + 4);
                stream.insert(stream.end(), d, d + f->length);
            }
        }
    }
    codec->stop();
    test::tempDir dir;
    const std::string file = dir / "odd.h264";
    test::writeBytesFile(file, stream);
    // The size is read from the stream that was sent and not from the codec's getters, so it shows
    // what a receiver would see.
    EXPECT_EQ(test::commandOutput("ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=width,height "
                                  "-of csv=p=0 " + file),
              "640,480\n");
}

// The offered-call tests further down derive from this fixture as well, so they share its skips
// and get a namespace and a folder of their own for each parameter.
class h264Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveTool("ffmpeg") || !test::haveTool("tshark") || !test::haveTool("tcpdump"))
            GTEST_SKIP() << "ffmpeg, tcpdump and tshark are needed";
        if (!ns.ok) GTEST_SKIP() << "a network namespace with a veth pair cannot be made here (root needed)";
    }
    test::videoNamespace ns;
    test::tempDir dir;
};

TEST_F(h264Wire, OwnPacketsOverUdpDecodeInFfmpegAndDissectCleanly)
{
    cifStack s(engine::x264);
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    test::ffmpegReceiver peer(ns, dir, "H264/90000", 96);
    ASSERT_TRUE(peer.ready) << test::readWholeFile(dir / "ffmpeg.log");
    // The packets were coded before the receiver started and are sent from the list, so a loss
    // would be one of the way and not of the coder. All 30 pictures are expected back.
    const auto decoded = peer.runWhole(s.sent.packets, FRAMES);
    ASSERT_EQ(decoded.size(), size_t(FRAMES)) << test::readWholeFile(dir / "ffmpeg.log");
    EXPECT_GE(worstPsnr(reference, decoded), 30.0);
    // 96 is a dynamic payload type that says nothing about its content, so the dissector needs two
    // rules: the port is RTP, and type 96 in it is H.264.
    const std::string decodeAs = "-d udp.port==" + std::to_string(peer.port) + ",rtp -d rtp.pt==96,h264";
    const test::dissection d = test::dissect(*peer.trace, decodeAs, "h264");
    EXPECT_EQ(d.rtp, s.sent.packets.size());
    EXPECT_EQ(d.payload, s.sent.packets.size());
    EXPECT_EQ(d.faulty, 0u);
}

TEST_F(h264Wire, FfmpegPacketsDecodeWithTheirParameterSetsFromTheSdp)
{
    std::vector<VBytes> reference;
    // The global_header flag makes the encoder hand its parameter sets to ffmpeg apart from the
    // pictures, and they end up in the SDP file written next to the stream. The receiver can
    // therefore start only if the fmtp from that file is used.
    test::ffmpegSender sender(ns, dir, "-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -flags +global_header -sdp_file " + dir / "out.sdp",
                              reference);
    ASSERT_GT(sender.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
    const std::string sdp = test::readWholeFile(dir / "out.sdp");
    const size_t at = sdp.find("a=fmtp:");
    ASSERT_NE(at, std::string::npos) << sdp;
    // The parameters begin after the first space behind a=fmtp: and end before the line break.
    // From "a=fmtp:96 packetization-mode=1" this takes "packetization-mode=1"; the 1 subtracted
    // stands for the space itself.
    const std::string fmtp = sdp.substr(sdp.find(' ', at) + 1, sdp.find('\n', at) - sdp.find(' ', at) - 1);
    ASSERT_NE(fmtp.find("sprop-parameter-sets"), std::string::npos) << fmtp;

    cifStack receiver(engine::ffmpeg, false, fmtp.c_str());
    ASSERT_TRUE(receiver.active);
    EXPECT_TRUE(receiver.stack.GetParameterSetText().empty()) << "consumed at activation";
    const auto ours = receiver.decode(sender.packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, ours), 30.0);
}

// ffmpeg's stream (Baseline, its key picture in FU-A fragments, its parameter sets only in the
// SDP) decodes through our own decoder.
TEST_F(h264Wire, FfmpegPacketsDecodeInTheExtendedMode)
{
    std::vector<VBytes> reference;
    test::ffmpegSender sender(ns, dir, "-c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -pix_fmt yuv420p -flags +global_header -sdp_file " + dir / "out.sdp",
                              reference);
    ASSERT_GT(sender.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
    // The two checks make sure that the stream is the one this test is meant for: at least one
    // fragment is present, and no SPS travels as a packet of its own. If ffmpeg behaved
    // differently, the decoding below could succeed without using the SDP.
    EXPECT_TRUE(std::any_of(sender.packets.begin(), sender.packets.end(), [](const VBytes& p) { return nalType(p) == 28; }));
    EXPECT_FALSE(std::any_of(sender.packets.begin(), sender.packets.end(), [](const VBytes& p) { return nalType(p) == 7; }));
    const std::string sdp = test::readWholeFile(dir / "out.sdp");
    const size_t at = sdp.find("a=fmtp:");
    ASSERT_NE(at, std::string::npos) << sdp;
    const std::string fmtp = sdp.substr(sdp.find(' ', at) + 1, sdp.find('\n', at) - sdp.find(' ', at) - 1);
    cifStack receiver(engine::extended, false, fmtp.c_str());
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(sender.packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, ours), 30.0);
}

// A camera's 640 x 480 pictures, 40 a second, in calls whose offer named a lower level or a
// bandwidth (b=AS, which the call hands the codec less 5 % for the packets' headers), sent live
// as RTP over the veth pair to ffmpeg, which records what it receives as it is (-c copy). ffprobe
// of the recording: the SPS's level is the one the answer repeats, the picture size and
// macroblock rate keep within the level, and neither the stream's first second (its IDR picture
// included) nor any two seconds in a row go 15 % beyond the bandwidth asked or the level's rate,
// nor a quarter beyond the stack's own 352 kbit/s where that is lower (it ran at twice that in the
// first second); with a bandwidth the rate is held near it, not far below. 10 s a call: the
// rate settles within 2 s.
struct offeredCall {
    // bandwidthAs is in kbit/s, as in a b=AS line, and 0 stands for an offer without one; bitRate
    // is the level's limit in bit/s, frameSize is in macroblocks and macroblockRate in macroblocks
    // a second.
    const char* fmtp;
    int level, frameSize, macroblockRate, bitRate, bandwidthAs;
};
class h264OfferedCall : public h264Wire, public ::testing::WithParamInterface<offeredCall> {};

TEST_P(h264OfferedCall, StreamAsFfmpegReceivesItKeepsTheLevelAndBandwidthOffered)
{
    if (!test::haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
    constexpr int CW = 640, CH = 480, SECONDS = 10, OWN_RATE = 352000;
    const offeredCall& c = GetParam();
    {
        SCOPED_TRACE(std::string(c.fmtp) + " b=AS:" + std::to_string(c.bandwidthAs));
        auto codec = makeCodecByClassName("h264");
        ASSERT_TRUE(codec && codec->createStack());
        codec->processSdp(c.fmtp, "H264/90000", 0);
        // The value is 1000 bits for each kbit less the 5 % for headers: 128 becomes 121600 bit/s.
        // The limits checked at the end are taken from the full 128000.
        codec->setRemoteBandwidth(c.bandwidthAs * 950);
        const std::string answer = codec->getFmtp(0);
        const std::string offered = std::strstr(c.fmtp, "profile-level-id=");
        EXPECT_NE(answer.find(offered.substr(0, 23)), std::string::npos) << answer;

        // The division and multiplication by 2 make the port even, as is usual for RTP, with the
        // odd one above it left for RTCP. The result lies between 20000 and 39998 and depends on
        // the process number, so test runs side by side rarely meet.
        const int port = 20000 + int(getpid() % 20000) / 2 * 2;
        test::writeFile(dir / "in.sdp", "v=0\no=- 0 0 IN IP4 " + ns.there + "\ns=video\nc=IN IP4 " + ns.there +
                                            "\nt=0 0\nm=video " + std::to_string(port) +
                                            " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 " + answer + "\n");
        const std::string recording = dir / "received.ts";
        std::filesystem::remove(recording);
        // The whitelist lets ffmpeg open the network protocols that a local SDP file names.
        // Copying without coding keeps the SPS and the size of each picture as received, which is
        // what the measurements below rely on.
        test::shellChild ffmpeg(ns.inNs("ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file,udp,rtp "
                                        "-reorder_queue_size 0 -i " + (dir / "in.sdp") + " -c copy -f mpegts " + recording +
                                        " 2>" + (dir / "ffmpeg.log")));
        // Sending waits until the port is open. Packets sent earlier would be lost, and with them
        // the first parameter sets and key picture that the recording needs.
        ASSERT_TRUE(test::within(10000, [&] { return ns.udpListening(port); })) << test::readWholeFile(dir / "ffmpeg.log");

        ASSERT_TRUE(codec->start());
        test::udpSocket out(ns.here);
        uint16_t sequence = 1;
        const auto begin = std::chrono::steady_clock::now();
        auto next = begin;
        for (int n = 0; std::chrono::steady_clock::now() - begin < std::chrono::seconds(SECONDS); ++n) {
            // The time is taken once before coding and serves all packets of the picture: whole
            // milliseconds times 90 give the 90 kHz clock of H.264 over RTP.
            const uint32_t timestamp = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - begin).count() * 90);
            VBytes picture = test::movingPicture(n, CW, CH);
            codecFrame in, coded;
            in.data = picture.data();
            in.length = int32_t(picture.size());
            in.width = CW;
            in.height = CH;
            uint8_t unused[16];
            coded.data = unused;
            codec->encode(in, coded);
            for (codecFrame* f = &coded; f && f->length > 0; f = f->next.get()) {
                // The marker goes on the last packet, and the test for it repeats the loop's end
                // condition: no next entry, or one without length. If the two differed, a picture
                // could go out without a marker.
                const bool last = !f->next || f->next->length <= 0;
                // The header is written by hand, as the codec returns payloads without it: version
                // 2, marker and type 96, then sequence number and timestamp with the highest byte
                // first, and a fixed SSRC.
                VBytes packet = {0x80, uint8_t(96 | (last ? 0x80 : 0)), uint8_t(sequence >> 8), uint8_t(sequence),
                                 uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                                 uint8_t(timestamp), 0x12, 0x34, 0x56, 0x78};
                packet.insert(packet.end(), f->data, f->data + f->length);
                out.sendTo(ns.there, port, packet);
                ++sequence;
            }
            next += std::chrono::milliseconds(25);
            std::this_thread::sleep_until(next);
        }
        codec->stop();
        // The half second lets the last packets arrive and be written before ffmpeg is stopped.
        // The recording is read only after the stop, when nothing more is added to it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ffmpeg.stop();

        const std::string stream = test::commandOutput(
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,level -of default=noprint_wrappers=1 " +
            recording);
        auto field = [&](const std::string& name) {
            const size_t at = stream.find(name + "=");
            return at == std::string::npos ? -1 : std::atoi(stream.c_str() + at + name.size() + 1);
        };
        EXPECT_EQ(field("level"), c.level) << stream << test::readWholeFile(dir / "ffmpeg.log");
        const int width = field("width"), height = field("height");
        const int macroblocks = (width + 15) / 16 * ((height + 15) / 16);
        // If ffprobe finds no stream, width and height are -1, and (-1 + 15) / 16 is 0. This check
        // turns that into a failure, which the upper limit below would let pass.
        EXPECT_GT(macroblocks, 0) << stream;
        EXPECT_LE(macroblocks, c.frameSize) << stream;

        // Each picture's time and size as received.
        std::vector<std::pair<double, int>> pictures;
        // ffprobe prints a line of time and size per picture. Lines without a comma are passed
        // over, and atof stops at the comma, so one line serves both conversions.
        std::istringstream lines(test::commandOutput("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                                     "-of csv=p=0 " + recording));
        for (std::string line; std::getline(lines, line);)
            if (const size_t comma = line.find(','); comma != std::string::npos)
                pictures.emplace_back(std::atof(line.c_str()), std::atoi(line.c_str() + comma + 1));
        ASSERT_GT(pictures.size(), size_t(SECONDS * 5)) << test::readWholeFile(dir / "ffmpeg.log");
        // Times are counted from the first picture received, and between n pictures lie n - 1
        // intervals, which is why the rate below uses one picture less.
        const double first = pictures.front().first, length = pictures.back().first - first;
        EXPECT_GT(length, SECONDS - 1.5);
        EXPECT_LE((pictures.size() - 1) * macroblocks / length, c.macroblockRate * 1.1)
            << pictures.size() << " pictures of " << width << "x" << height << " in " << length << " s";
        // With b=AS 128 both values are 128000. With 1000 the ceiling is 1000000, but the stack
        // still asks for no more than its own 352000, and without a bandwidth the level's rate is
        // the ceiling.
        const int ceiling = c.bandwidthAs ? std::min(c.bitRate, c.bandwidthAs * 1000) : c.bitRate;
        const int asked = std::min(ceiling, OWN_RATE);
        // The bits are added up by second. A recording of 9.9 seconds has ten entries, of which
        // the last covers 0.9 seconds and is taken away, as it would look too low. The index is
        // held at the last entry.
        std::vector<double> seconds(size_t(length) + 1);
        for (const auto& [time, size] : pictures) seconds[std::min(size_t(time - first), seconds.size() - 1)] += size * 8.0;
        seconds.pop_back(); // the last, partial second
        std::string rates;
        for (double bits : seconds) rates += std::to_string(int(bits / 1000)) + " ";
        // The first second alone, then every two seconds (the encoder's buffer of an eighth of a
        // second lets a second take an eighth more).
        // The far end's ceiling within 15 %, the stack's own rate (no headroom below it) within a
        // quarter.
        const double most = std::min(ceiling * 1.15, OWN_RATE * 1.25);
        // Two whole seconds are needed, one for the first-second check and a pair for the loop
        // below it.
        ASSERT_GE(seconds.size(), 2u) << rates;
        // At level 1.1 the limit is 192000 * 1.15 = 220800, below 352000 * 1.25 = 440000. For b=AS
        // 384 the first product is 441600, so there the stack's own rate decides.
        EXPECT_LE(seconds[0], most) << "the first second: " << rates;
        // Averaging neighbouring seconds lets a burst at the edge of one second be balanced by the
        // next, while a rate that stays too high still shows. Each second but the first and last
        // is counted in two pairs.
        for (size_t s = 0; s + 1 < seconds.size(); ++s)
            EXPECT_LE((seconds[s] + seconds[s + 1]) / 2, most) << "seconds " << s << " and " << s + 1 << ": " << rates;
        if (c.bandwidthAs && seconds.size() > 3) {
            // The first two seconds are left out because the rate is still settling. With b=AS 128
            // the average of the rest has to reach 128000 * 0.75 = 96000.
            const double settled = std::accumulate(seconds.begin() + 2, seconds.end(), 0.0) / double(seconds.size() - 2);
            EXPECT_GE(settled, asked * 0.75) << "kbit/s: " << rates;
        }
        std::printf("level %d b=AS:%d: %dx%d, %.1f pictures/s, kbit/s by second: %s\n", c.level, c.bandwidthAs, width,
                    height, double(pictures.size() - 1) / length, rates.c_str());
    }
}

// Each row takes about ten seconds of sending. Level 3.1 appears four times, without a bandwidth
// and with one below, near and far above the stack's own rate, so the level, the bandwidth and the
// own rate each get to be the limit that holds.
INSTANTIATE_TEST_SUITE_P(
    h264Stack, h264OfferedCall,
    ::testing::Values(offeredCall{"packetization-mode=1;profile-level-id=42e00b;max-mbps=3000", 11, 396, 3000, 192000, 0},
                      offeredCall{"packetization-mode=1;profile-level-id=42e00c", 12, 396, 6000, 384000, 0},
                      offeredCall{"packetization-mode=1;profile-level-id=42e00d", 13, 396, 11880, 768000, 0},
                      offeredCall{"packetization-mode=1;profile-level-id=42e014", 20, 396, 11880, 2000000, 0},
                      offeredCall{"packetization-mode=1;profile-level-id=42e01e", 30, 1620, 40500, 10000000, 0},
                      offeredCall{"packetization-mode=1;profile-level-id=42e01f", 31, 3600, 108000, 14000000, 0},
                      offeredCall{"packetization-mode=1;profile-level-id=42e01f", 31, 3600, 108000, 14000000, 128},
                      offeredCall{"packetization-mode=1;profile-level-id=42e01f", 31, 3600, 108000, 14000000, 384},
                      offeredCall{"packetization-mode=1;profile-level-id=42e01f", 31, 3600, 108000, 14000000, 1000}),
    [](const ::testing::TestParamInfo<offeredCall>& info) {
        // The level alone would give four tests the same name, which gtest refuses, so the
        // bandwidth is added: Level31As128.
        return "Level" + std::to_string(info.param.level) + "As" + std::to_string(info.param.bandwidthAs);
    });

} // namespace
} // namespace vq
