// The H.261 stack: GOB runs cut at any bit, and interworking with ffmpeg both ways over UDP
// with a network namespace (QCIF and CIF).
#include "media/H261RTPStack.h"
#include "framework/util/mediaSamples.h"

#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>

#include <thread>

namespace vq {
namespace {

using test::VBytes;

// Writes bits most significant first.
struct bitWriter {
    VBytes bytes;
    int64_t bits = 0;
    void put(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
            ++bits;
        }
    }
};

TEST(h261Packets, GobRunsAreCutAtTheirBitsAndJoinBack)
{
    // A picture start, then GOBs of 300, 700 and 900 bytes whose starts fall at bits 3, 6 and 1.
    bitWriter w;
    w.put(0x00010, 20);
    for (int i = 0; i < 300 * 8 - 20 + 3; ++i) w.put(i % 3 == 0, 1);
    const int64_t gob1 = w.bits;
    w.put(0x0001, 16);
    w.put(1, 4);
    for (int i = 0; i < 700 * 8 - 20 + 3; ++i) w.put(i % 5 != 0, 1);
    const int64_t gob2 = w.bits;
    w.put(0x0001, 16);
    w.put(3, 4);
    for (int i = 0; i < 900 * 8 - 20 + 3; ++i) w.put(i % 7 == 1, 1);
    const VBytes stream = w.bytes;

    std::vector<VBytes> packets;
    std::vector<bool> lasts;
    H261RTPStack::PacketiseRFC4587(stream.data(), int(stream.size()), 1024, true,
                                   [&](const uint8_t* data, int length, const uint8_t* header, bool last) {
                                       VBytes p(header, header + 4);
                                       p.insert(p.end(), data, data + length);
                                       packets.push_back(p);
                                       lasts.push_back(last);
                                   });
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(lasts, (std::vector<bool>{false, true}));
    // The first run holds the picture start and GOB 1; the second starts at GOB 3's bit.
    EXPECT_EQ(packets[0][0] >> 5, 0);
    EXPECT_EQ(packets[0][0] >> 2 & 7, int((8 - gob2 % 8) % 8));
    EXPECT_EQ(packets[1][0] >> 5, int(gob2 % 8));
    EXPECT_EQ(packets[1][0] >> 2 & 7, 0);
    for (const VBytes& p : packets) {
        EXPECT_LE(p.size(), 1024u);
        EXPECT_EQ(p[0] & 3, 3) << "intra, motion vectors in use";
        EXPECT_EQ(p[1] | p[2] | p[3], 0) << "a packet at a GOB start carries no predictors";
    }
    (void)gob1;
    // Joined by the shared byte, the packets give the picture back.
    VBytes joined(packets[0].begin() + 4, packets[0].end());
    const uint8_t low = uint8_t((1 << (8 - gob2 % 8)) - 1);
    joined.back() = uint8_t((joined.back() & ~low) | (packets[1][4] & low));
    joined.insert(joined.end(), packets[1].begin() + 5, packets[1].end());
    EXPECT_EQ(joined, stream);
}

class h261Wire : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
        if (!ns.ok) GTEST_SKIP() << "a network namespace with a veth pair cannot be made here (root needed)";
    }
    test::videoNamespace ns;
    test::tempDir dir;
};

TEST_P(h261Wire, OurPacketsDecodeInFfmpegAndFfmpegsInOurs)
{
    const int format = GetParam();
    const int w = videoFormatWidth(format), h = videoFormatHeight(format);
    constexpr int frames = 20;
    H261RTPStack sender("h261", 0, "", 0, format, 31, 0, 0);
    test::engineMode(sender);
    test::videoPackets sent;
    sent.attach(sender);
    ASSERT_TRUE(sender.Activate());
    ASSERT_TRUE(sender.OpenEncoder(w, h));
    std::vector<VBytes> reference;
    for (int n = 0; n < frames; ++n) {
        const VBytes picture = test::movingPicture(n, w, h);
        reference.push_back(test::yuvOf(picture, w, h));
        EXPECT_GT(sender.EncodeFrame(picture.data(), int(picture.size())), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sender.Deactivate();
    for (const VBytes& p : sent.packets) EXPECT_EQ(p[1] & 0x7F, 31);

    test::ffmpegReceiver peer(ns, dir, "H261/90000", 31, w, h);
    ASSERT_TRUE(peer.ready) << test::readWholeFile(dir / "ffmpeg.log");
    const auto decoded = peer.runWhole(sent.packets, frames);
    ASSERT_EQ(decoded.size(), size_t(frames)) << test::readWholeFile(dir / "ffmpeg.log");
    EXPECT_GE(test::worstPsnr(reference, decoded, w, h), 30.0);

    std::vector<VBytes> theirsReference;
    test::ffmpegSender theirs(ns, dir, "-c:v h261 -f_strict experimental", theirsReference, frames, w, h);
    ASSERT_GT(theirs.packets.size(), size_t(frames)) << test::readWholeFile(dir / "send.log");
    H261RTPStack receiver("h261", 0, "", 0, format, 31, 0, 0);
    test::engineMode(receiver);
    ASSERT_TRUE(receiver.Activate());
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    std::vector<VBytes> ours;
    for (const VBytes& p : theirs.packets) {
        int pw = 0, ph = 0;
        if (receiver.DecodeBuffer(p.data(), int(p.size()), picture.data(), &pw, &ph)) {
            ASSERT_EQ(pw, w);
            ASSERT_EQ(ph, h);
            ours.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + w * h * 3), w, h));
        }
    }
    EXPECT_EQ(ours.size(), size_t(frames));
    EXPECT_GE(test::worstPsnr(theirsReference, ours, w, h), 30.0);
    receiver.Deactivate();
}

INSTANTIATE_TEST_SUITE_P(formats, h261Wire, ::testing::Values(2, 3));

} // namespace
} // namespace vq
