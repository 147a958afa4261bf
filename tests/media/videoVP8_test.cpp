// The VP8 stack against ffmpeg: our RFC 7741 packets decode in ffmpeg (joined into an IVF file
// and over UDP from a network namespace), ffmpeg's libvpx RTP packets decode in ours, and the
// payload descriptors and losses of received packets.
#include "media/VP8VideoRTPStack.h"
#include "media/RTPData.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>

#include <thread>

namespace vq {
namespace {

using test::VBytes;
using test::ffmpegQuiet;
using test::framesOf;
using test::worstPsnr;
constexpr int W = 352, H = 288, FRAMES = 30;

// The VP8 counterpart of the Theora fixture, with the recording again attached before the stack is
// activated. The unnamed namespace keeps the two types of the same name apart.
struct cifStack {
    cifStack()
    {
        test::engineMode(stack);
        sent.attach(stack);
        active = stack.Activate() && stack.OpenEncoder(W, H);
    }
    ~cifStack() { stack.Deactivate(); }
    // A test that needs just a key picture asks for one frame. Packets add up in sent over
    // repeated calls.
    std::vector<VBytes> encodeAll(int frames = FRAMES)
    {
        std::vector<VBytes> reference;
        for (int n = 0; n < frames; ++n) {
            VBytes picture = test::movingPicture(n);
            reference.push_back(test::yuvOf(picture, W, H));
            EXPECT_EQ(stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return reference;
    }
    // The stack keeps its state between calls, which the loss test uses to send a damaged picture
    // and then the whole one to the same receiver.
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
    VP8VideoRTPStack stack{"vp8", 0, "", 0, W, H, 96, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// Appends the low bytes of v, lowest first: 352 in two bytes becomes 60 01.
void putLe(VBytes& b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The IVF file of RFC 7741 packets: the data behind each descriptor, one frame per marker.
VBytes ivfOf(const std::vector<VBytes>& packets)
{
    // The last element is the frame being filled. A marker closes it by adding an empty one behind
    // it.
    std::vector<VBytes> frames(1);
    for (const VBytes& p : packets) {
        const uint8_t* d = p.data() + 12;
        size_t n = 1;
        // The X bit announces an extension byte, whose bits tell which fields follow: a picture ID
        // of one or two bytes, then one byte for 0x40 and one shared by the two bits of 0x30. For
        // 90 80 05, n becomes 3.
        if (d[0] & 0x80) {
            n = 2;
            if (d[1] & 0x80) n += (d[2] & 0x80) ? 2 : 1;
            if (d[1] & 0x40) ++n;
            if (d[1] & 0x30) ++n;
        }
        frames.back().insert(frames.back().end(), p.begin() + 12 + ptrdiff_t(n), p.end());
        if (test::markerOf(p)) frames.emplace_back();
    }
    // Removes the empty frame behind the last marker, or a last picture whose marker never came.
    frames.pop_back();
    VBytes out = {'D', 'K', 'I', 'F'};
    putLe(out, 0, 2);
    // The length of the IVF file header, which is what the fields up to the frame loop add up to.
    putLe(out, 32, 2);
    out.insert(out.end(), {'V', 'P', '8', '0'});
    putLe(out, W, 2);
    putLe(out, H, 2);
    // Rate 30 and scale 1 make the time unit 1/30 second, so the frame index can serve as the
    // timestamp below.
    putLe(out, 30, 4);
    putLe(out, 1, 4);
    putLe(out, frames.size(), 4);
    putLe(out, 0, 4);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each frame is preceded by 12 bytes: its size in four and its timestamp in eight.
        putLe(out, frames[i].size(), 4);
        putLe(out, i, 8);
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
    return out;
}

TEST(vp8Stack, DescriptorLengths)
{
    // A length of 0 means that the descriptor runs past the given bytes. In the last row two bytes
    // of flags, a two byte picture ID and two more fields need 6 bytes, but only 5 are there.
    struct row {
        VBytes bytes;
        int length;
    } rows[] = {
        {{0x10}, 1},
        {{0x90, 0x80, 0x05}, 3},
        {{0x90, 0xE0, 0x05, 0x11, 0x22}, 5},
        // A 15-bit picture ID (M set) takes two bytes.
        {{0x90, 0x80, 0x85, 0x05}, 4},
        {{0x90, 0x80}, 0},
        {{0x90, 0xF0, 0x85, 0x05, 0x11}, 0},
    };
    for (const row& r : rows) EXPECT_EQ(VP8VideoRTPStack::DescriptorLength(r.bytes.data(), int(r.bytes.size())), r.length);
}

TEST(vp8Stack, OwnPacketsDecodeInFfmpegAndInOwnStack)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    std::vector<uint32_t> stamps;
    for (size_t i = 0; i < packets.size(); ++i) {
        const VBytes& p = packets[i];
        // 12 bytes of RTP header, 3 of descriptor and at least one of VP8 data.
        ASSERT_GE(p.size(), 16u);
        // With the 3 byte descriptor this leaves at most 1400 bytes of VP8 data in a packet.
        EXPECT_LE(p.size() - 12, 1403u);
        EXPECT_EQ(p[12] & 0xE0, 0x80) << "X set, no N";
        EXPECT_EQ(p[13], 0x80);
        // The end of a picture is found from the change of timestamp, independently of the marker
        // that is being checked.
        const bool lastOfPicture = i + 1 == packets.size() || test::timestampOf(packets[i + 1]) != test::timestampOf(p);
        EXPECT_EQ(test::markerOf(p), lastOfPicture) << i;
        if (stamps.empty() || stamps.back() != test::timestampOf(p)) {
            EXPECT_EQ(p[12] & 0x1F, 0x10) << "a picture starts with S and partition 0";
            // Checked before the new stamp is added, so the first picture must carry ID 0. The
            // mask keeps the ID in seven bits, the one byte form.
            EXPECT_EQ(p[14], stamps.size() & 0x7F) << "the picture ID counts pictures";
            stamps.push_back(test::timestampOf(p));
        }
    }
    EXPECT_EQ(stamps.size(), size_t(FRAMES));

    test::tempDir dir;
    test::writeBytesFile(dir / "s.ivf", ivfOf(packets));
    // The / binds tighter than the +, so the options after s.ivf are part of its right operand and
    // reach the command as joined text.
    ASSERT_EQ(ffmpegQuiet("-i " + dir / "s.ivf -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);

    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    // Both sides decode the same VP8 data, so the bound is stricter than the 30 dB against the
    // source, which also has to allow for coding loss.
    EXPECT_GE(worstPsnr(theirs, ours), 40.0);
    EXPECT_TRUE(receiver.stack.KeyPictureSeen());
}

TEST(vp8Stack, PictureWithLostPacketIsDroppedUpToTheNextPictureStart)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll(1);
    const auto& unit = s.sent.packets;
    // With three packets or more, the first, the second and the last are different ones.
    ASSERT_GE(unit.size(), 3u) << "a CIF key picture takes several packets";
    struct row {
        const char* name;
        size_t dropped;
    } rows[] = {{"first", 0}, {"middle", 1}, {"last", unit.size() - 1}};
    for (const row& r : rows) {
        cifStack receiver;
        ASSERT_TRUE(receiver.active);
        std::vector<VBytes> damaged;
        for (size_t i = 0; i < unit.size(); ++i)
            if (i != r.dropped) damaged.push_back(unit[i]);
        EXPECT_TRUE(receiver.decode(damaged).empty()) << r.name;
        // The same receiver now gets the whole picture. In the row that lost the last packet no
        // marker ended the first attempt, so the new picture start has to discard what was
        // collected.
        const auto pictures = receiver.decode(unit);
        ASSERT_EQ(pictures.size(), 1u) << r.name;
        EXPECT_GE(test::lumaPsnr(pictures[0].data(), reference[0].data(), W, H), 30.0) << r.name;
    }
}

// The members are built before SetUp runs, so ns.ok is already known there. A skip in SetUp keeps
// the test body from running.
class vp8Wire : public ::testing::Test {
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

TEST_F(vp8Wire, OwnPacketsOverUdpDecodeInFfmpegAndDissectCleanly)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    // Payload type 96 has to agree between the stack, this receiver and the tshark options below.
    test::ffmpegReceiver peer(ns, dir, "VP8/90000", 96);
    ASSERT_TRUE(peer.ready) << test::readWholeFile(dir / "ffmpeg.log");
    const auto decoded = peer.runWhole(s.sent.packets, FRAMES);
    ASSERT_EQ(decoded.size(), size_t(FRAMES)) << test::readWholeFile(dir / "ffmpeg.log");
    EXPECT_GE(worstPsnr(reference, decoded), 30.0);
    // tshark sees no call setup, so it has to be told that this port carries RTP and that type 96
    // is VP8.
    const std::string decodeAs = "-d udp.port==" + std::to_string(peer.port) + ",rtp -d rtp.pt==96,vp8";
    const test::dissection d = test::dissect(*peer.trace, decodeAs, "vp8");
    EXPECT_EQ(d.rtp, s.sent.packets.size());
    EXPECT_EQ(d.payload, s.sent.packets.size());
    // tshark's VP8 dissector reads past a packet that holds exactly the first partition of an
    // inter picture, as the encoder's partition output gives it; no other packet is marked.
    EXPECT_LE(d.faulty, size_t(FRAMES - 1));
}

TEST_F(vp8Wire, FfmpegPacketsDecodeInOwnStack)
{
    std::vector<VBytes> reference;
    // reference starts empty and is filled through this constructor, with the pictures ffmpeg
    // encodes.
    test::ffmpegSender sender(ns, dir, "-c:v libvpx -deadline realtime -b:v 1M", reference);
    // More packets than pictures means that at least one picture is split, so joining is tested
    // too.
    ASSERT_GT(sender.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(sender.packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, ours), 30.0);
}

} // namespace
} // namespace vq
