// The H.263 stack against ffmpeg: our RFC 2190 and RFC 2429 packets decode in ffmpeg (from the
// joined payloads and over UDP from a network namespace), ffmpeg's RTP packets decode in ours,
// and the cutting and joining of pictures at GOB and macroblock boundaries.
#include "media/H263RTPStack.h"
#include "media/RTPData.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

namespace vq {
namespace {

using test::VBytes;
using test::ffmpegQuiet;
using test::ffmpegReceiver;
using test::ffmpegSender;
using test::framesOf;
using test::worstPsnr;
// A picture of this size holds 352 * 288 * 3 = 304128 bytes at three bytes a pixel, the part of
// the large decode buffers that the tests turn into YUV. FRAMES is the number of pictures
// encodeAll sends and also the number the whole-stream tests expect back, so both sides move
// together when it changes.
constexpr int W = 352, H = 288, FRAMES = 30;

// A stack as the codec object sets it up: engine mode, CIF encoder, packets to the collector.
struct cifStack {
    // The settings and the collector come before Activate and OpenEncoder, so the stack starts
    // with them and its first packet is already collected. OpenEncoder is not tried when Activate
    // fails. A constructor cannot use gtest's ASSERT macros, so the outcome is kept in active and
    // the test that builds the object has to check it.
    explicit cifStack(bool rfc2429 = false, bool plus = false)
    {
        test::engineMode(stack);
        stack.SetRFC2429Support(rfc2429);
        stack.SetH263Plus(plus);
        stack.SelectCodecLibrary(false, false);
        sent.attach(stack);
        active = stack.Activate() && stack.OpenEncoder(W, H);
    }
    // The stack is deactivated in the destructor's body because sent is declared after stack and
    // so is destroyed first; here both members still exist. It also runs when an ASSERT leaves a
    // test early or when the activation failed.
    ~cifStack() { stack.Deactivate(); }
    // Encodes the 30 test pictures; their YUV forms (the reference) in order.
    std::vector<VBytes> encodeAll()
    {
        // The reference is made from the source pictures before coding, so a comparison with
        // decoded pictures includes the loss of the coder itself.
        std::vector<VBytes> reference;
        for (int n = 0; n < FRAMES; ++n) {
            VBytes picture = test::movingPicture(n);
            reference.push_back(test::yuvOf(picture, W, H));
            // EXPECT is used because ASSERT compiles only in functions that return void. A failed
            // picture is reported with its number and the loop goes on, so the reference still
            // holds 30 entries.
            EXPECT_GT(stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
            // The RTP timestamps follow the milliseconds between pictures. Without the pause two
            // quick pictures could share one timestamp, and the packet test, which counts distinct
            // timestamps, would find fewer than 30. Three milliseconds are 270 ticks at 90 kHz.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return reference;
    }
    // The 34 is the payload type that the first test finds in the RTP headers; the RFC 2429 test
    // replaces it by 96 after the activation.
    H263RTPStack stack{"h263", 0, "", 0, 3, 34, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// The test works in two stages. It first checks the RTP headers packet by packet, which tells
// where a fault lies, then joins the payloads into one H.263 stream and lets ffprobe and ffmpeg
// judge the content against the source pictures.
TEST(h263Stack, Rfc2190PacketsCarryWholePicturesThatFfmpegDecodes)
{
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<VBytes> reference = s.encodeAll();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const auto& packets = s.sent.packets;
    // More packets than pictures means that at least one picture was cut, without which the checks
    // of cutting and markers below would prove little.
    ASSERT_GT(packets.size(), size_t(FRAMES));

    std::vector<uint32_t> stamps;
    bool sawModeB = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        const VBytes& p = packets[i];
        // Twelve bytes of RTP header and four of the mode A payload header are the least an RFC
        // 2190 packet can have. The assertion also keeps the reads of p[0], p[1] and p[12] below
        // within the packet.
        ASSERT_GE(p.size(), size_t(12 + 4));
        EXPECT_EQ(p[0] >> 6, 2);
        EXPECT_EQ(p[1] & 0x7F, 34);
        EXPECT_LE(p.size() - 12, size_t(s.stack.GetPayloadLimit())) << i;
        // The top bit of the payload header is clear in mode A, whose packets start at a GOB or
        // picture boundary, and set in the longer modes that can start at a macroblock. One such
        // packet in the whole stream is enough.
        sawModeB = sawModeB || (p[12] & 0x80);
        // A picture ends where the next packet has another timestamp, or at the end of the list;
        // the index test stands first so that packets[i + 1] is not read past the end. Comparing
        // for equality catches a missing marker as well as one set too early.
        const bool lastOfPicture = i + 1 == packets.size() || test::timestampOf(packets[i + 1]) != test::timestampOf(p);
        EXPECT_EQ(test::markerOf(p), lastOfPicture) << i;
        // A run of equal timestamps is entered once. Two neighbouring pictures with the same
        // timestamp would merge into one entry and make the count below fall short of 30.
        if (stamps.empty() || stamps.back() != test::timestampOf(p)) stamps.push_back(test::timestampOf(p));
    }
    EXPECT_TRUE(sawModeB) << "intra CIF pictures need GOBs split at macroblocks";
    ASSERT_EQ(stamps.size(), size_t(FRAMES));
    // 90 kHz from the milliseconds between pictures: the advances add up to at most the elapsed time.
    const uint32_t span = stamps.back() - stamps.front();
    // The subtraction is done in 32 bits without sign, so the span stays right when the timestamp
    // passes its top between the first and the last picture. A multiple of 90 shows that the clock
    // advances in whole milliseconds.
    EXPECT_EQ(span % 90, 0u);
    EXPECT_GT(span, 0u);
    // The elapsed time is cut down to whole milliseconds, hence the one added: 120.9 ms measured
    // counts as 120, while timestamps from a millisecond clock may lie 121 apart.
    EXPECT_LE(span / 90, uint32_t(elapsedMs) + 1);

    test::tempDir dir;
    const std::string stream = dir / "joined.h263";
    test::writeBytesFile(stream, test::joinRfc2190(packets));
    EXPECT_EQ(test::commandOutput("ffprobe -v error -f h263 -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + stream),
              "352,288\n");
    // The division binds tighter than the additions, so dir / "out.yuv" is a complete path before
    // it is appended to the command. The empty string expected back means that ffmpeg had nothing
    // to complain about.
    EXPECT_EQ(ffmpegQuiet("-f h263 -i " + stream + " -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv"), "");
    const auto decoded = framesOf(test::readBytesFile(dir / "out.yuv"));
    ASSERT_EQ(decoded.size(), size_t(FRAMES));
    // The floor of 30 dB is measured against the uncoded source and leaves room for the coder's
    // loss. The comparison of two decoders of one stream, in the next test, can ask for 40.
    EXPECT_GE(worstPsnr(reference, decoded), 30.0);
}

// Both decoders get the same packets, ours one at a time and ffmpeg as a joined stream. Comparing
// their outputs with each other takes the coder's loss out of the result, so a difference points
// to our unpacking or decoding.
TEST(h263Stack, OwnPacketsDecodeInOwnStackAsFfmpegDecodesTheStream)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    cifStack sender;
    ASSERT_TRUE(sender.active);
    sender.encodeAll();
    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    std::vector<VBytes> ours;
    // DecodeBuffer is given no buffer size, so the caller has to provide room for the largest
    // picture whatever size it expects.
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    for (const VBytes& p : sender.sent.packets) {
        int w = 0, h = 0;
        // A false result is normal here: a picture spans several packets and comes out with one of
        // them. The size is asserted before W * H * 3 bytes are taken from the buffer, since that
        // length is right for CIF alone.
        if (receiver.stack.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h)) {
            ASSERT_EQ(w, W);
            ASSERT_EQ(h, H);
            ours.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
        }
    }
    test::tempDir dir;
    test::writeBytesFile(dir / "s.h263", test::joinRfc2190(sender.sent.packets));
    ASSERT_EQ(ffmpegQuiet("-f h263 -i " + dir / "s.h263 -f rawvideo -pix_fmt yuv420p " + dir / "f.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "f.yuv"));
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    // The same pictures, apart from the round trip of our output through RGB.
    EXPECT_GE(worstPsnr(theirs, ours), 40.0);
    EXPECT_TRUE(receiver.stack.KeyPictureSeen());
}


// gtest builds a new fixture for each test, so the namespace and the folder are not shared between
// tests. The members exist before SetUp runs, which is why it can already read ns.ok.
class h263Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test's body from running, so the bodies need no tool
        // checks of their own. The tools are looked for first, so a machine lacking both tools and
        // rights reports the tools.
        if (!test::haveTool("ffmpeg") || !test::haveTool("tshark") || !test::haveTool("tcpdump"))
            GTEST_SKIP() << "ffmpeg, tcpdump and tshark are needed";
        if (!ns.ok) GTEST_SKIP() << "a network namespace with a veth pair cannot be made here (root needed)";
    }
    test::videoNamespace ns;
    test::tempDir dir;
};

TEST_F(h263Wire, Rfc2190PacketsOverUdpDecodeInFfmpegAndDissectCleanly)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    // The pictures are coded before the receiver is started and the collected packets are sent
    // afterwards. The coder's speed therefore has no effect on the network part, and the same
    // packet list serves as the count for the trace.
    const auto reference = s.encodeAll();
    ffmpegReceiver peer(ns, dir, "H263/90000", 34);
    ASSERT_TRUE(peer.ready) << test::readWholeFile(dir / "ffmpeg.log");
    const auto decoded = peer.runWhole(s.sent.packets, FRAMES);
    ASSERT_EQ(decoded.size(), size_t(FRAMES)) << test::readWholeFile(dir / "ffmpeg.log");
    EXPECT_GE(worstPsnr(reference, decoded), 30.0);

    // The trace holds no signalling from which tshark could learn what the port carries, so the
    // port is declared to be RTP. Payload type 34 is assigned to H.263 and needs no further rule,
    // unlike the dynamic type 96 in the next test.
    const std::string decodeAs = "-d udp.port==" + std::to_string(peer.port) + ",rtp";
    const test::dissection d = test::dissect(*peer.trace, decodeAs, "h263");
    // Both counts have to equal the number of packets sent: the first shows that none was missed
    // as RTP, the second that each was also recognised as H.263. Decoding alone would not show a
    // header field that ffmpeg overlooks.
    EXPECT_EQ(d.rtp, s.sent.packets.size());
    EXPECT_EQ(d.payload, s.sent.packets.size());
    EXPECT_EQ(d.faulty, 0u);
}

TEST_F(h263Wire, Rfc2429PacketsOverUdpDecodeInFfmpeg)
{
    cifStack s(true);
    ASSERT_TRUE(s.active);
    // RFC 2429 has no payload type of its own, so a dynamic one is used. It has to agree with the
    // 96 given to the receiver and to the dissector below, or neither would connect the packets
    // with H263-1998.
    s.stack.SetPayloadType(96);
    const auto reference = s.encodeAll();
    for (const VBytes& p : s.sent.packets) {
        ASSERT_LE(p.size() - 12, size_t(s.stack.GetPayloadLimit()));
        // The RFC 2429 header takes bytes 12 and 13. In its first byte 0x04 is the P bit, which
        // marks a packet that starts at a start code, and 0x00 marks a continuation; the test
        // accepts no other bits, so no redundancy byte or extra picture header may appear. The
        // data starts at byte 14.
        EXPECT_TRUE(p[12] == 0x04 || p[12] == 0x00) << int(p[12]);
        if (p[12] == 0x04) {
            EXPECT_FALSE(p[14] == 0 && p[15] == 0) << "the start code's zero bytes are left out";
        }
    }
    ffmpegReceiver peer(ns, dir, "H263-1998/90000", 96);
    ASSERT_TRUE(peer.ready) << test::readWholeFile(dir / "ffmpeg.log");
    const auto decoded = peer.runWhole(s.sent.packets, FRAMES);
    ASSERT_EQ(decoded.size(), size_t(FRAMES)) << test::readWholeFile(dir / "ffmpeg.log");
    EXPECT_GE(worstPsnr(reference, decoded), 30.0);
    const std::string decodeAs = "-d udp.port==" + std::to_string(peer.port) + ",rtp -d rtp.pt==96,h263p";
    const test::dissection d = test::dissect(*peer.trace, decodeAs, "h263p");
    EXPECT_EQ(d.rtp, s.sent.packets.size());
    EXPECT_EQ(d.payload, s.sent.packets.size());
    EXPECT_EQ(d.faulty, 0u);
}

std::vector<VBytes> decodeWithStack(const std::vector<VBytes>& packets, bool rfc2429, int dropEvery)
{
    cifStack receiver(rfc2429);
    EXPECT_TRUE(receiver.active);
    std::vector<VBytes> out;
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    for (size_t i = 0; i < packets.size(); ++i) {
        // With dropEvery 10 the packets at 9, 19, 29 and so on are left out, as 9 % 10 == 9; the
        // first packet is kept. With 0 nothing is dropped, and the first condition also keeps the
        // modulo from dividing by zero.
        if (dropEvery > 0 && i % size_t(dropEvery) == size_t(dropEvery) - 1) continue;
        int w = 0, h = 0;
        if (receiver.stack.DecodeBuffer(packets[i].data(), int(packets[i].size()), picture.data(), &w, &h)) {
            EXPECT_EQ(w, W);
            EXPECT_EQ(h, H);
            out.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
        }
    }
    return out;
}

TEST_F(h263Wire, FfmpegRtpDecodesInOwnStackAlsoWithLosses)
{
    struct wireCase {
        const char* arguments;
        bool rfc2429;
    };
    // The two rows take the two packet forms in turn, and the flag of the receiving stack has to
    // match the form that the ffmpeg arguments produce.
    for (const wireCase c : {wireCase{"-c:v h263 -rtpflags rfc2190", false}, wireCase{"-c:v h263p", true}}) {
        SCOPED_TRACE(c.arguments);
        std::vector<VBytes> reference;
        // The reference goes in empty and is filled while the sender is built, so it belongs to
        // this row's stream and has to be declared inside the loop.
        ffmpegSender peer(ns, dir, c.arguments, reference);
        ASSERT_GT(peer.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
        const auto whole = decodeWithStack(peer.packets, c.rfc2429, 0);
        EXPECT_EQ(whole.size(), size_t(FRAMES));
        EXPECT_GE(worstPsnr(reference, whole), 30.0);
        // Losses: the decoder conceals and goes on to the end of the sequence.
        const auto lossy = decodeWithStack(peer.packets, c.rfc2429, 10);
        // With 30 pictures the bound is 30 * 2 / 3 = 20. The quality is not measured here, because
        // after a loss the pictures no longer line up one to one with the reference.
        EXPECT_GE(lossy.size(), size_t(FRAMES) * 2 / 3);
    }
}

} // namespace
} // namespace vq

namespace vq {
namespace {

TEST(h263Stack, DuplicatesAndPlainChunksKeepTheNumbering)
{
    struct sendCase {
        bool duplicate, fixed;
    };
    for (const sendCase c : {sendCase{true, false}, sendCase{false, true}}) {
        SCOPED_TRACE(c.duplicate ? "duplicates" : "plain chunks");
        cifStack s;
        ASSERT_TRUE(s.active);
        s.stack.SetDuplicateSending(c.duplicate);
        s.stack.SetFixedFragmentation(c.fixed);
        // Starting two below the top makes the 16-bit number wrap within the first picture's
        // packets or soon after: 65534, 65535, 0. The variable expected has the same width, so its
        // increment wraps in step.
        s.stack.SetSequenceNumber(65534);
        for (int n = 0; n < 3; ++n) {
            const VBytes picture = test::movingPicture(n);
            ASSERT_GT(s.stack.EncodeFrame(picture.data(), int(picture.size())), 0);
        }
        uint16_t expected = 65534;
        VBytes joined;
        for (size_t i = 0; i < s.sent.packets.size(); ++i) {
            const VBytes& p = s.sent.packets[i];
            EXPECT_LE(p.size() - 12, size_t(s.stack.GetPayloadLimit()));
            // With duplicates on, the packets come in pairs, and the odd index holds the copy. It
            // carries the number 5000 and takes none from the running count, so expected is left
            // alone. The comparison starts at byte 4, behind the sequence number, and covers
            // timestamp, SSRC and payload.
            if (c.duplicate && i % 2 == 1) {
                EXPECT_EQ(test::seqOf(p), 5000);
                EXPECT_EQ(VBytes(p.begin() + 4, p.end()), VBytes(s.sent.packets[i - 1].begin() + 4, s.sent.packets[i - 1].end()));
                continue;
            }
            EXPECT_EQ(test::seqOf(p), expected++);
            if (c.fixed) {
                // In the first byte of the RFC 2190 header the two top bits are F and P, and the
                // lower six count the unused bits at the start and the end of the data. Plain
                // chunks are cut at byte boundaries, so both counts are zero.
                EXPECT_EQ(p[12] & 0xC0, 0) << "mode A";
                EXPECT_EQ(p[12] & 0x3F, 0) << "whole bytes";
            }
        }
        if (c.fixed) {
            // The chunks joined are the coded pictures: ffmpeg reads three of them.
            test::tempDir dir;
            std::vector<VBytes> chunks;
            for (const VBytes& p : s.sent.packets) chunks.push_back(p);
            test::writeBytesFile(dir / "c.h263", test::joinRfc2190(chunks));
            EXPECT_EQ(ffmpegQuiet("-f h263 -i " + (dir / "c.h263") + " -f rawvideo -pix_fmt yuv420p " + (dir / "c.yuv")), "");
            EXPECT_EQ(framesOf(test::readBytesFile(dir / "c.yuv")).size(), 3u);
        }
    }
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A stream that changes from QCIF to CIF: the receiver follows the source format of the packets,
// reopening its decoder at the new size, and gives whole pictures of each size.
TEST(h263Receive, ChangedSourceFormatReopensTheDecoderAtTheNewSize)
{
    cifStack sender;
    ASSERT_TRUE(sender.active);
    struct phase {
        int width, height, format;
    };
    // The last number is the source format code of the H.263 picture header, 2 for QCIF and 3 for
    // CIF. Going back to QCIF at the end covers the change to a smaller picture as well as to a
    // larger one.
    const phase phases[] = {{176, 144, 2}, {352, 288, 3}, {176, 144, 2}};
    std::vector<VBytes> reference;
    std::vector<size_t> firstPacket;
    for (const phase& p : phases) {
        ASSERT_TRUE(sender.stack.OpenEncoder(p.width, p.height));
        // firstPacket holds where each phase starts, and the entry added after the loop closes the
        // last one. Phase k is thus the range from firstPacket[k] up to but without firstPacket[k
        // + 1], with four entries for three phases.
        firstPacket.push_back(sender.sent.packets.size());
        for (int n = 0; n < 3; ++n) {
            const VBytes picture = test::movingPicture(n, p.width, p.height);
            reference.push_back(test::yuvOf(picture, p.width, p.height));
            ASSERT_GT(sender.stack.EncodeFrame(picture.data(), int(picture.size())), 0);
        }
    }
    firstPacket.push_back(sender.sent.packets.size());

    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    EXPECT_EQ(receiver.stack.GetSourceFormat(), 0);
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    size_t decoded = 0;
    for (size_t k = 0; k < std::size(phases); ++k) {
        SCOPED_TRACE(phases[k].width);
        for (size_t i = firstPacket[k]; i < firstPacket[k + 1]; ++i) {
            const VBytes& p = sender.sent.packets[i];
            int w = 0, h = 0;
            if (!receiver.stack.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h)) continue;
            ASSERT_EQ(w, phases[k].width);
            ASSERT_EQ(h, phases[k].height);
            // A decoder that gave a picture too many would lead to a read past the reference; the
            // test stops here instead.
            ASSERT_LT(decoded, reference.size());
            const VBytes yuv = test::yuvOf(VBytes(picture.begin(), picture.begin() + w * h * 3), w, h);
            EXPECT_GE(test::lumaPsnr(yuv.data(), reference[decoded].data(), w, h), 30.0) << decoded;
            ++decoded;
        }
        EXPECT_EQ(receiver.stack.GetSourceFormat(), phases[k].format);
        // After the phases 3, 6 and 9 pictures must be out. A picture held back until the next
        // phase's packets would be noticed here, even if it came out later.
        EXPECT_EQ(decoded, 3 * (k + 1));
    }
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A stack that records what its spare-bit channel reports.
struct spareBitStack : H263RTPStack {
    spareBitStack() : H263RTPStack("h263", 0, "", 0, 3, 34, 0, 0) {}
    void OnSpareBitFrameSent() override { ++sent; }
    // The bytes are copied into a vector, so the test can compare them after the callback has
    // returned and the receiver is deactivated.
    void OnSpareBitFrame(const uint8_t* data, int length) override { frames.emplace_back(data, data + length); }
    void OnSpareBitFrameError() override { ++errors; }
    int sent = 0, errors = 0;
    std::vector<VBytes> frames;
};

VBytes bytesOf(const std::string& text) { return VBytes(text.begin(), text.end()); }

TEST(h263SpareBits, AFrameRidesInTheSpareBitsAndThePicturesStayWhole)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    spareBitStack sender;
    test::engineMode(sender);
    sender.SelectCodecLibrary(false, false);
    sender.SetSpareBitChannel(true);
    // Small packets: many cuts inside bytes, whose spare bits carry the frame.
    sender.SetPayloadLimit(300);
    test::videoPackets packets;
    packets.attach(sender);
    ASSERT_TRUE(sender.Activate() && sender.OpenEncoder(W, H));
    // The text holds a tilde, 0x7E, which is also the marker around a frame, so the way through
    // the channel includes its escaping.
    const VBytes side = bytesOf("side data ~ 0123456789");
    sender.SendSpareBitFrame(side.data(), int(side.size()), 0x10, 0x22);
    std::vector<VBytes> reference;
    for (int n = 0; n < FRAMES; ++n) {
        const VBytes picture = test::movingPicture(n);
        reference.push_back(test::yuvOf(picture, W, H));
        ASSERT_GT(sender.EncodeFrame(picture.data(), int(picture.size())), 0);
    }
    sender.Deactivate();
    EXPECT_EQ(sender.sent, 1) << "the frame went out within 30 pictures";

    spareBitStack receiver;
    test::engineMode(receiver);
    receiver.SelectCodecLibrary(false, false);
    receiver.SetSpareBitChannel(true);
    // The receiver opens no encoder: activation alone is enough to decode and to collect the spare
    // bits.
    ASSERT_TRUE(receiver.Activate());
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    std::vector<VBytes> ours;
    for (const VBytes& p : packets.packets) {
        int w = 0, h = 0;
        if (receiver.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h))
            ours.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
    }
    receiver.Deactivate();
    // This has to be an ASSERT, since frames[0] is read next and an empty list would have no such
    // entry.
    ASSERT_EQ(receiver.frames.size(), 1u);
    EXPECT_EQ(receiver.frames[0], side);
    EXPECT_EQ(receiver.errors, 0);
    // The spare bits are those a receiver ignores: our pictures and ffmpeg's are intact.
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, ours), 30.0);
    test::tempDir dir;
    test::writeBytesFile(dir / "spare.h263", test::joinRfc2190(packets.packets));
    ASSERT_EQ(ffmpegQuiet("-f h263 -i " + dir / "spare.h263 -f rawvideo -pix_fmt yuv420p " + dir / "spare.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "spare.yuv"));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);
}

// Mode-A packets of two data bytes whose 7 start and 7 end spare bits carry the given bytes.
std::vector<VBytes> carrierPackets(const VBytes& bytes)
{
    // The bits are laid out with the highest of each byte first, the order in which the packets
    // below take them.
    std::vector<int> bits;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) bits.push_back(b >> i & 1);
    std::vector<VBytes> packets;
    uint16_t seq = 100;
    // A packet takes 14 bits, seven for each end, and missing bits at the end become zeros. Eight
    // bytes are 64 bits and need five packets, the last six bit places being filled with zeros. An
    // empty input gives no packet.
    for (size_t at = 0; at < bits.size(); ++seq) {
        int start = 0, end = 0;
        for (int i = 0; i < 7; ++i) start = start << 1 | (at < bits.size() ? bits[at++] : 0);
        for (int i = 0; i < 7; ++i) end = end << 1 | (at < bits.size() ? bits[at++] : 0);
        // The header byte 7 << 3 | 7 says that seven bits are unused at the start and seven at the
        // end, and 3 << 5 names CIF. In the first data byte the carried bits lie above one picture
        // bit, in the second below one. The marker is never set and the timestamp stays at 9.
        packets.push_back({0x80, 34, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 9, 1, 2, 3, 4,
                           uint8_t(7 << 3 | 7), 3 << 5, 0, 0, uint8_t(start << 1 | 1), uint8_t(0x80 | end)});
    }
    return packets;
}

VBytes frameBytes(const VBytes& data, bool spoil)
{
    // The CRC covers the data alone, not the two bytes in front of it, and is appended highest
    // byte first. Spoiling flips one bit, in the third CRC byte sent, and leaves the data as they
    // are.
    VBytes body = {0x11, 0x22};
    body.insert(body.end(), data.begin(), data.end());
    uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), uInt(data.size()));
    if (spoil) crc ^= 0x100;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(uint8_t(crc >> shift));
    VBytes f = {0x7E};
    for (uint8_t b : body) {
        // Escaping comes after the CRC is computed, so the receiver has to undo it before
        // checking. A 0x7E inside the body goes out as 0x7D 0x5E and a 0x7D as 0x7D 0x5D, which
        // leaves a bare 0x7E to the two ends of the frame.
        if (b == 0x7E || b == 0x7D) {
            f.push_back(0x7D);
            f.push_back(uint8_t(b ^ 0x20));
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0x7E);
    return f;
}

TEST(h263SpareBits, ReceivedFramesAreTakenOnlyWithTheirCrc)
{
    // The CRC of the second text holds a marker byte; the third text holds both escaped bytes.
    const VBytes one = bytesOf("A"), two = bytesOf("second frame"), three = bytesOf("x~}y");
    struct receiveCase {
        const char* what;
        VBytes bits;
        std::vector<VBytes> frames;
        int errors;
    };
    // The 1500 zero bytes are 12000 bits, spread over more than 850 packets, through which the
    // receiver has to go on looking for the marker.
    VBytes idle(1500, 0);
    auto join = [](std::initializer_list<VBytes> parts) {
        VBytes all;
        for (const VBytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The last row has a matching CRC, since that of no data is zero; it has to be dropped for its
    // length, without a frame and without an error. The row before it shows that a bad frame costs
    // one error and does not spoil the good one that follows.
    const receiveCase cases[] = {
        {"one frame, a marker byte in its crc", frameBytes(two, false), {two}, 0},
        {"marker and escape bytes in the data", frameBytes(three, false), {three}, 0},
        {"a bad crc", frameBytes(two, true), {}, 1},
        {"after long idle, one data byte", join({idle, frameBytes(one, false)}), {one}, 0},
        {"bad then good", join({frameBytes(one, true), VBytes(3, 0), frameBytes(three, false)}), {three}, 1},
        {"too short to hold data", VBytes{0x7E, 0x11, 0x22, 0, 0, 0, 0, 0x7E}, {}, 0},
    };
    for (const receiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        spareBitStack receiver;
        test::engineMode(receiver);
        receiver.SelectCodecLibrary(false, false);
        receiver.SetSpareBitChannel(true);
        ASSERT_TRUE(receiver.Activate());
        VBytes picture(VIDEO_MAX_PICTURE_BYTES);
        for (const VBytes& p : carrierPackets(c.bits)) {
            int w = 0, h = 0;
            // The result is ignored because the two picture bits of a packet make no picture; the
            // test is about the callbacks alone.
            receiver.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h);
        }
        receiver.Deactivate();
        EXPECT_EQ(receiver.frames, c.frames);
        EXPECT_EQ(receiver.errors, c.errors);
    }
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A stack whose socket is a queue of datagrams; it counts what ReceiveAndPlay shows.
struct socketStack : H263RTPStack {
    socketStack() : H263RTPStack("rx", 0, "", 0, 3, 34, 0, 0) {}
    // The wait returns at once in either case, so the receiving loop runs as fast as the test
    // calls it and ends when the queue is empty.
    int WaitForData() override { return arrived.empty() ? 0 : TRANSPORT_UDP; }
    int ReceiveRaw(std::string& address, int& port, int) override
    {
        if (arrived.empty()) return 0;
        address = "192.0.2.9";
        port = 5004;
        SetData(arrived.front().data(), uint32_t(arrived.front().size()));
        arrived.erase(arrived.begin());
        return int(GetDataLength());
    }
    // A negative height marks a flipped picture. The sign is passed on to yuvOf, but the number of
    // bytes needs the plain value: -288 gives 352 * 288 * 3 bytes.
    void OnNewFrame(const uint8_t* picture, int width, int height) override
    {
        sizes.emplace_back(width, height);
        const int h = height < 0 ? -height : height;
        shown.push_back(test::yuvOf(VBytes(picture, picture + width * h * 3), width, h));
    }
    std::vector<VBytes> arrived;
    std::vector<std::pair<int, int>> sizes;
    std::vector<VBytes> shown;
};

TEST(h263Receive, DatagramsOfTheSocketArePlayedInOrder)
{
    cifStack sender;
    ASSERT_TRUE(sender.active);
    const std::vector<VBytes> reference = sender.encodeAll();
    // Neighbouring packets swapped: the reorder slots put them back.
    std::vector<VBytes> packets = sender.sent.packets;
    ASSERT_GT(packets.size(), size_t(8));
    // The swapped pairs are 1 and 2, 8 and 9, 15 and 16. The step of seven keeps them apart, so no
    // packet is ever more than one place from its own.
    for (size_t i = 1; i + 1 < packets.size(); i += 7) std::swap(packets[i], packets[i + 1]);

    socketStack receiver;
    test::engineMode(receiver);
    receiver.SelectCodecLibrary(false, false);
    receiver.SetFlip(true);
    ASSERT_TRUE(receiver.Activate());
    EXPECT_FALSE(receiver.ReceiveAndPlay()) << "nothing has arrived";
    int played = 0;
    for (size_t i = 0; i < packets.size(); i += 2) {
        // Two datagrams per round, the socket drained five at a time.
        receiver.arrived.insert(receiver.arrived.end(), packets.begin() + i, packets.begin() + std::min(i + 2, packets.size()));
        played += receiver.ReceiveAndPlay() ? 1 : 0;
    }
    while (receiver.ReceiveAndPlay()) ++played;
    receiver.Deactivate();
    // The last three packets wait in the slots for packets that would follow them.
    EXPECT_GE(played, FRAMES - 2);
    // A true result of ReceiveAndPlay has to go with exactly one call of OnNewFrame; a round that
    // showed two pictures would break the equality.
    ASSERT_EQ(size_t(played), receiver.sizes.size());
    for (const auto& [w, h] : receiver.sizes) {
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, -H) << "flipped";
    }
    // The comparison goes by position, so a picture lost in the middle would shift the later ones
    // against the reference. Missing pictures can thus pass at the end alone, as far as the bound
    // above allows.
    for (size_t n = 0; n < receiver.shown.size(); ++n)
        EXPECT_GE(test::lumaPsnr(receiver.shown[n].data(), reference[n].data(), W, H), 30.0) << n;
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// The pictures of a media file go out at the pace of the partner stack's playback.
TEST(h263Stack, FilePlaybackSendsThePicturesDueAtThePartnersPosition)
{
    if (!test::haveTool("ffmpeg") || !test::haveTool("sox")) GTEST_SKIP() << "ffmpeg and sox are needed";
    test::tempDir dir;
    const std::string clip = dir / "clip.mp4", sound = dir / "sound.wav";
    // At 25 pictures a second the clip has one every 40 ms. The sound lasts 1.5 seconds, longer
    // than the one second played below, so the partner does not reach its end during the test.
    ASSERT_EQ(ffmpegQuiet("-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -c:v mpeg4 -q:v 2 " + clip), "");
    ASSERT_EQ(test::commandOutput("sox -n -r 8000 -c 1 -b 16 " + sound + " synth 1.5 sine 400 2>&1"), "");

    cifStack video;
    ASSERT_TRUE(video.active);
    ASSERT_TRUE(video.stack.OpenPlayBackFile(clip.c_str()));
    RTPStack partner("partner", 0, "", 0, 0, 20, 0, 0);
    test::engineMode(partner);
    ASSERT_TRUE(partner.OpenPlayBackFile(sound.c_str()));
    video.stack.PlayFileFrame();
    EXPECT_TRUE(video.sent.packets.empty()) << "no partner, no picture";

    video.stack.SetPartnerStack(&partner);
    // One second of the partner's 20-ms blocks.
    for (int tick = 0; tick < 50; ++tick) {
        partner.PlayFileFrame();
        video.stack.PlayFileFrame();
    }
    EXPECT_EQ(partner.GetPlaybackPosition(), 1000);
    // The encoder was opened at 352 x 288 by cifStack; playing the file has to bring the stack to
    // the size of the clip.
    EXPECT_EQ(video.stack.GetWidth(), 176);
    EXPECT_EQ(video.stack.GetHeight(), 144);
    size_t pictures = 0;
    for (const VBytes& p : video.sent.packets) pictures += test::markerOf(p) ? 1 : 0;
    // The pictures at 0 to 960 ms are due before 1000 ms.
    EXPECT_EQ(pictures, 25u);
    test::writeBytesFile(dir / "sent.h263", test::joinRfc2190(video.sent.packets));
    ASSERT_EQ(ffmpegQuiet("-f h263 -i " + dir / "sent.h263 -f rawvideo -pix_fmt yuv420p " + dir / "sent.yuv"), "");
    // The number of markers has to match the number of pictures that ffmpeg finds in the data, so
    // a marker without a whole picture behind it would show. The size is given because the clip is
    // not CIF.
    EXPECT_EQ(framesOf(test::readBytesFile(dir / "sent.yuv"), 176, 144).size(), pictures);
}

} // namespace
} // namespace vq
