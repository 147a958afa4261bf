// The MPEG-1/2 (RFC 2250) and MPEG-4 part 2 (RFC 3016) stacks against ffmpeg: our packets
// joined into an elementary stream and over UDP from a network namespace decode in ffmpeg,
// ffmpeg's RTP packets decode in ours; the cutting of pictures at start codes, the RFC 2250
// header and the handling of lost packets.
#include "media/MPEG4VideoRTPStack.h"
#include "media/MPEGVideoRTPStack.h"
#include "media/RTPData.h"
#include "media/codec/videoCodecs.h"
#include "media/mpegVideoPackets.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace vq {
namespace {

using test::VBytes;
using test::ffmpegQuiet;
using test::framesOf;
using test::worstPsnr;
constexpr int W = 352, H = 288, FRAMES = 30;

// The bytes behind the RTP header, and behind the RFC 2250 header for MPEG-1/2.
VBytes payloadOf(const VBytes& packet, int skip)
{
    return VBytes(packet.begin() + 12 + skip, packet.end());
}

template <class Stack>
struct cifStack {
    cifStack()
    {
        test::engineMode(stack);
        sent.attach(stack);
        active = stack.Activate() && stack.OpenEncoder(W, H);
    }
    ~cifStack() { stack.Deactivate(); }
    std::vector<VBytes> encodeAll(int frames = FRAMES)
    {
        std::vector<VBytes> reference;
        for (int n = 0; n < frames; ++n) {
            VBytes picture = test::movingPicture(n);
            reference.push_back(test::yuvOf(picture, W, H));
            EXPECT_GT(stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return reference;
    }
    std::vector<VBytes> decode(const std::vector<VBytes>& packets)
    {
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
    Stack stack{"mpeg", 0, "", 0, W, H, std::is_same_v<Stack, MPEGVideoRTPStack> ? 32 : 96, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// Both stacks: the joined payloads are the elementary stream ffmpeg decodes; our packets have
// one timestamp per picture, the marker on each picture's last packet and stay within the
// payload limit; our own stack decodes them as ffmpeg does.
template <class Stack>
void ownPacketsDecodeInFfmpegAndInOwnStack(int headerLength, const std::string& streamName)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    cifStack<Stack> s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    VBytes stream;
    size_t pictures = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const VBytes& p = packets[i];
        ASSERT_GT(p.size(), size_t(12 + headerLength));
        EXPECT_LE(p.size() - 12, 1024u) << i;
        const bool lastOfPicture = i + 1 == packets.size() || test::timestampOf(packets[i + 1]) != test::timestampOf(p);
        EXPECT_EQ(test::markerOf(p), lastOfPicture) << i;
        if (lastOfPicture) ++pictures;
        const VBytes data = payloadOf(p, headerLength);
        stream.insert(stream.end(), data.begin(), data.end());
    }
    EXPECT_EQ(pictures, size_t(FRAMES));
    EXPECT_GT(packets.size(), size_t(FRAMES)) << "a CIF key picture takes several packets";

    test::tempDir dir;
    test::writeBytesFile(dir / streamName, stream);
    ASSERT_EQ(ffmpegQuiet("-i " + dir / streamName + " -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);

    cifStack<Stack> receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(theirs, ours), 40.0);
    EXPECT_TRUE(receiver.stack.KeyPictureSeen());
}

TEST(mpeg4Stack, OwnPacketsDecodeInFfmpegAndInOwnStack)
{
    ownPacketsDecodeInFfmpegAndInOwnStack<MPEG4VideoRTPStack>(0, "s.m4v");
}

TEST(mpegStack, OwnPacketsDecodeInFfmpegAndInOwnStack)
{
    ownPacketsDecodeInFfmpegAndInOwnStack<MPEGVideoRTPStack>(4, "s.m2v");
}

// With the MPEG-1 flag the stack codes MPEG-1 video; without it MPEG-2. ffprobe names the
// joined stream, and ffmpeg decodes each picture of it, the first as soon as it was sent.
TEST(mpegStack, Mpeg1FlagSelectsMpeg1Video)
{
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    for (const bool mpeg1 : {false, true}) {
        cifStack<MPEGVideoRTPStack> s;
        s.stack.Deactivate();
        s.stack.SetMPEG1(mpeg1);
        ASSERT_TRUE(s.stack.Activate() && s.stack.OpenEncoder(W, H));
        s.sent.packets.clear();
        const auto reference = s.encodeAll(5);
        VBytes stream;
        for (const VBytes& p : s.sent.packets) {
            const VBytes data = payloadOf(p, 4);
            stream.insert(stream.end(), data.begin(), data.end());
        }
        test::tempDir dir;
        test::writeBytesFile(dir / "s.mpg", stream);
        EXPECT_EQ(test::commandOutput("ffprobe -v error -f mpegvideo -show_entries stream=codec_name,width,height -of csv=p=0 " + dir / "s.mpg").rfind(std::string(mpeg1 ? "mpeg1video" : "mpeg2video") + ",352,288", 0), 0u);
        // ffmpeg's MPEG-1 decoder warns of motion vectors it lacks on these pictures, and
        // decodes them all the same.
        const std::string messages = ffmpegQuiet("-f mpegvideo -i " + dir / "s.mpg -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv");
        if (!mpeg1) {
            EXPECT_EQ(messages, "");
        }
        const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
        EXPECT_EQ(theirs.size(), 5u) << mpeg1;
        EXPECT_GE(worstPsnr(reference, theirs), 30.0) << mpeg1;
    }
}

// A picture that lost its first, a middle or its last packet: the first two give no picture;
// the third is decoded from what arrived once the next picture shows up. The whole picture
// sent again decodes.
template <class Stack>
void lostPackets(int headerLength)
{
    cifStack<Stack> s;
    ASSERT_TRUE(s.active);
    s.encodeAll(2);
    std::vector<VBytes> first, second;
    for (const VBytes& p : s.sent.packets)
        (test::timestampOf(p) == test::timestampOf(s.sent.packets[0]) ? first : second).push_back(p);
    ASSERT_GE(first.size(), 3u);
    struct row {
        const char* name;
        size_t dropped;
        size_t pictures;
    } rows[] = {{"first", 0, 0}, {"middle", 1, 0}, {"last", first.size() - 1, 1}};
    for (const row& r : rows) {
        cifStack<Stack> receiver;
        ASSERT_TRUE(receiver.active);
        std::vector<VBytes> damaged;
        for (size_t i = 0; i < first.size(); ++i)
            if (i != r.dropped) damaged.push_back(first[i]);
        EXPECT_TRUE(receiver.decode(damaged).empty()) << r.name;
        // A packet of the next picture's timestamp (without data) closes the damaged one.
        VBytes next(second[0].begin(), second[0].begin() + 12 + headerLength);
        next[1] &= 0x7F;
        EXPECT_EQ(receiver.decode({next}).size(), r.pictures) << r.name;
        EXPECT_EQ(receiver.decode(first).size(), 1u) << r.name;
    }
}

TEST(mpeg4Stack, PictureThatLostAPacketIsDroppedOrDecodedFromWhatArrived) { lostPackets<MPEG4VideoRTPStack>(0); }
TEST(mpegStack, PictureThatLostAPacketIsDroppedOrDecodedFromWhatArrived) { lostPackets<MPEGVideoRTPStack>(4); }

TEST(mpegVideoPackets, PicturesAreCutAtStartCodesWithinTheLimit)
{
    // Start codes at 0, 8 and 20 (0, 0, 1), two zero bytes without a 1 at 14.
    VBytes s(40, 0x55);
    for (int at : {0, 8, 20}) s[size_t(at)] = 0, s[size_t(at) + 1] = 0, s[size_t(at) + 2] = 1;
    s[14] = 0, s[15] = 0, s[16] = 0x80;
    struct row {
        const char* name;
        int limit;
        bool twoZeros;
        std::vector<std::pair<int, int>> runs;
        std::vector<std::pair<bool, bool>> flags;
    } rows[] = {
        {"all fits", 64, false, {{0, 40}}, {{true, true}}},
        {"pieces joined up to the limit", 20, false, {{0, 20}, {20, 20}}, {{true, true}, {true, true}}},
        {"one piece per packet", 12, false, {{0, 8}, {8, 12}, {20, 12}, {32, 8}}, {{true, true}, {true, true}, {true, false}, {false, true}}},
        {"resynchronisation markers cut too", 7, true, {{0, 7}, {7, 1}, {8, 6}, {14, 6}, {20, 7}, {27, 7}, {34, 6}},
         {{true, false}, {false, true}, {true, true}, {true, true}, {true, false}, {false, false}, {false, true}}},
    };
    for (const row& r : rows) {
        const auto runs = mpegvideo::packRuns(s.data(), int(s.size()), r.limit, r.twoZeros);
        ASSERT_EQ(runs.size(), r.runs.size()) << r.name;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(std::make_pair(runs[i].offset, runs[i].length), r.runs[i]) << r.name << " " << i;
            EXPECT_EQ(std::make_pair(runs[i].begins, runs[i].ends), r.flags[i]) << r.name << " " << i;
        }
    }
}

// A small coded MPEG-2 picture: sequence header, picture header (temporal reference 5, type P)
// and three slices of the given lengths.
VBytes mpegPicture(const std::vector<int>& slices, int type = 2)
{
    VBytes p = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    p.insert(p.end(), {0, 0, 1, 0, uint8_t(5 >> 2), uint8_t((5 & 3) << 6 | type << 3), 0xFF, 0xF8});
    for (size_t i = 0; i < slices.size(); ++i) {
        p.insert(p.end(), {0, 0, 1, uint8_t(1 + i)});
        p.insert(p.end(), size_t(slices[i]) - 4, 0x5A);
    }
    return p;
}

TEST(mpegStack, Rfc2250HeaderAndPictureCutting)
{
    cifStack<MPEGVideoRTPStack> s;
    ASSERT_TRUE(s.active);
    // Sequence and picture headers with the first slice, then one packet per slice; the second
    // slice too long for one packet goes in two fragments.
    const VBytes picture = mpegPicture({900, 1500, 600});
    s.sent.packets.clear();
    s.stack.SendFrame(picture.data(), int(picture.size()));
    const auto& p = s.sent.packets;
    ASSERT_EQ(p.size(), 4u);
    const size_t lengths[] = {20 + 900, 1020, 1500 - 1020, 600};
    // S B E, picture type 2 in the low bits.
    const uint8_t flags[] = {0x20 | 0x10 | 0x08 | 2, 0x10 | 2, 0x08 | 2, 0x10 | 0x08 | 2};
    VBytes joined;
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].size() - 16, lengths[i]) << i;
        EXPECT_EQ(p[i][12], 0) << "MBZ, T and the upper TR bits";
        EXPECT_EQ(p[i][13], 0) << "TR of the first picture";
        EXPECT_EQ(p[i][14], flags[i]) << i;
        EXPECT_EQ(p[i][15], 0) << i;
        EXPECT_EQ(test::markerOf(p[i]), i == 3) << i;
        EXPECT_EQ(test::timestampOf(p[i]), test::timestampOf(p[0]));
        const VBytes data = payloadOf(p[i], 4);
        joined.insert(joined.end(), data.begin(), data.end());
    }
    EXPECT_EQ(joined, picture);

    // The temporal reference counts pictures and wraps at 256; each picture gets its own
    // timestamp.
    const VBytes small = mpegPicture({100});
    for (int n = 1; n <= 256; ++n) {
        s.sent.packets.clear();
        s.stack.SendFrame(small.data(), int(small.size()));
        ASSERT_EQ(s.sent.packets.size(), 1u);
        EXPECT_EQ(s.sent.packets[0][13], n & 0xFF) << n;
        EXPECT_TRUE(test::markerOf(s.sent.packets[0]));
    }

    // Without the header the payload is the picture itself.
    s.stack.SetRFC2250(false);
    s.sent.packets.clear();
    s.stack.SendFrame(small.data(), int(small.size()));
    ASSERT_EQ(s.sent.packets.size(), 1u);
    EXPECT_EQ(payloadOf(s.sent.packets[0], 0), small);
}

TEST(mpegStack, ReceivedHeadersAreSkippedIncludingTheMpeg2Extension)
{
    cifStack<MPEGVideoRTPStack> s;
    ASSERT_TRUE(s.active);
    s.encodeAll(1);
    const std::vector<VBytes> plain = s.sent.packets;
    // T set: four more header bytes follow the first four.
    std::vector<VBytes> extended;
    for (VBytes p : plain) {
        p[12] |= 0x04;
        p.insert(p.begin() + 16, {0x01, 0x23, 0x45, 0x67});
        extended.push_back(p);
    }
    // Packets too short for the header they announce give nothing and harm nothing.
    std::vector<VBytes> truncated;
    for (const VBytes& p : extended) truncated.emplace_back(p.begin(), p.begin() + 12 + 6);
    struct row {
        const char* name;
        const std::vector<VBytes>* packets;
        size_t pictures;
    } rows[] = {{"plain", &plain, 1}, {"extension header", &extended, 1}, {"truncated", &truncated, 0}};
    for (const row& r : rows) {
        cifStack<MPEGVideoRTPStack> receiver;
        ASSERT_TRUE(receiver.active);
        EXPECT_EQ(receiver.decode(*r.packets).size(), r.pictures) << r.name;
    }
}

TEST(mpeg4Stack, ProfileLevelIdOfTheSessionDescription)
{
    struct row {
        const char* fmtp;
        bool result;
        int level;
    } rows[] = {
        {"", false, 1},
        {"profile-level-id=4", true, 4},
        {"config=000001B0; PROFILE-LEVEL-ID = 245", true, 245 & 15},
        {"config=000001B0", true, 1},
    };
    for (const row& r : rows) {
        MPEG4VideoRTPStack stack("m", 0, "", 0, W, H, 96, 0, 0);
        stack.SetProfile(3);
        EXPECT_EQ(stack.ProcessSDP(r.fmtp), r.result) << r.fmtp;
        EXPECT_EQ(stack.GetLevel(), r.level) << r.fmtp;
        EXPECT_EQ(stack.GetProfile(), r.level == 1 ? 3 : 0) << r.fmtp;
    }
}

TEST(mpegCodecObjects, PicturesTravelFromOneCodecObjectToAnother)
{
    test::picturesTravelFromOneCodecObjectToAnother<mpegVideo>();
    test::picturesTravelFromOneCodecObjectToAnother<mpeg4Video>();
}

class mpegWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveTool("ffmpeg") || !test::haveTool("tshark") || !test::haveTool("tcpdump"))
            GTEST_SKIP() << "ffmpeg, tcpdump and tshark are needed";
        if (!ns.ok) GTEST_SKIP() << "a network namespace with a veth pair cannot be made here (root needed)";
    }
    template <class Stack>
    void ownPacketsDecodeInFfmpeg(const std::string& rtpmap, int pt, const std::string& dissector)
    {
        cifStack<Stack> s;
        ASSERT_TRUE(s.active);
        const auto reference = s.encodeAll();
        test::ffmpegReceiver peer(ns, dir, rtpmap, pt);
        ASSERT_TRUE(peer.ready) << test::readWholeFile(dir / "ffmpeg.log");
        const auto decoded = peer.runWhole(s.sent.packets, FRAMES);
        ASSERT_EQ(decoded.size(), size_t(FRAMES)) << test::readWholeFile(dir / "ffmpeg.log");
        EXPECT_GE(worstPsnr(reference, decoded), 30.0);
        std::string decodeAs = "-d udp.port==" + std::to_string(peer.port) + ",rtp";
        if (pt >= 96) decodeAs += " -d rtp.pt==" + std::to_string(pt) + "," + dissector;
        const test::dissection d = test::dissect(*peer.trace, decodeAs, dissector);
        EXPECT_EQ(d.rtp, s.sent.packets.size());
        EXPECT_EQ(d.payload, s.sent.packets.size());
        EXPECT_EQ(d.faulty, 0u);
    }
    template <class Stack>
    void ffmpegPacketsDecodeInOwnStack(const std::string& codec)
    {
        std::vector<VBytes> reference;
        test::ffmpegSender sender(ns, dir, codec, reference);
        ASSERT_GT(sender.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
        cifStack<Stack> receiver;
        ASSERT_TRUE(receiver.active);
        const auto ours = receiver.decode(sender.packets);
        ASSERT_EQ(ours.size(), size_t(FRAMES));
        EXPECT_GE(worstPsnr(reference, ours), 30.0);
    }
    test::videoNamespace ns;
    test::tempDir dir;
};

TEST_F(mpegWire, Mpeg4PacketsOverUdpDecodeInFfmpegAndDissectCleanly)
{
    ownPacketsDecodeInFfmpeg<MPEG4VideoRTPStack>("MP4V-ES/90000", 96, "mp4v-es");
}

TEST_F(mpegWire, MpegPacketsOverUdpDecodeInFfmpegAndDissectCleanly)
{
    ownPacketsDecodeInFfmpeg<MPEGVideoRTPStack>("MPV/90000", 32, "mpeg1");
}

TEST_F(mpegWire, FfmpegMpeg4PacketsDecodeInOwnStack)
{
    ffmpegPacketsDecodeInOwnStack<MPEG4VideoRTPStack>("-c:v mpeg4");
}

TEST_F(mpegWire, FfmpegMpeg2PacketsDecodeInOwnStack)
{
    ffmpegPacketsDecodeInOwnStack<MPEGVideoRTPStack>("-c:v mpeg2video -flags +low_delay");
}

} // namespace
} // namespace vq
