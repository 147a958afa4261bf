// The H.265 stack against ffmpeg: our RFC 7798 packets (single NAL units, aggregation packets,
// fragmentation units) decode in ffmpeg and in ours, ffmpeg's libx265 RTP packets decode in
// ours, the parameter sets repeat at most every 10 seconds, and the fmtp it reads.
#include "media/H265RTPStack.h"
#include "media/RTPData.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>

#include <thread>

// x265 3.5 keeps a block of every encoder it opened after the encoder was closed.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer drops a report when a module, file or function in the allocation's stack
    // matches this pattern, so leaks whose stacks stay outside the library are still reported.
    return "leak:libx265.so\n";
}

namespace vq {
namespace {

using test::VBytes;
using test::ffmpegQuiet;
using test::framesOf;
using test::worstPsnr;
// With a key picture every 10 pictures, 30 pictures hold three of them: 0, 10 and 20. The checks
// for at least 3 IRAP pictures and for the last FRAMES - 10 pictures rest on this.
constexpr int W = 352, H = 288, FRAMES = 30;

// One stack that serves as sender (encodeAll, its packets kept in sent) or as receiver (decode).
struct cifStack {
    // The transport shapes what is sent: 0 whole NAL units, 1 aggregation, 2 fragmentation.
    // Receivers keep the default of 2 and still have to decode packets of the other two.
    explicit cifStack(int transport = 2)
    {
        test::engineMode(stack);
        stack.SetTransport(transport);
        sent.attach(stack);
        // ASSERT_TRUE cannot be used in a constructor, so the result is kept here and a test
        // asserts it before it goes on.
        active = stack.Activate() && stack.OpenEncoder(W, H);
    }
    // The body runs before the members are destroyed, so the stack is stopped while sent still
    // exists.
    ~cifStack() { stack.Deactivate(); }
    std::vector<VBytes> encodeAll(int frames = FRAMES)
    {
        std::vector<VBytes> reference;
        for (int n = 0; n < frames; ++n) {
            VBytes picture = test::movingPicture(n);
            // The reference is taken before the encoder gets the writable buffer.
            reference.push_back(test::yuvOf(picture, W, H));
            EXPECT_EQ(stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return reference;
    }
    std::vector<VBytes> decode(const std::vector<VBytes>& packets)
    {
        std::vector<VBytes> out;
        // One buffer of the largest picture size serves all packets, because the size is known
        // only after a picture has been decoded.
        VBytes picture(VIDEO_MAX_PICTURE_BYTES);
        for (const VBytes& p : packets) {
            int w = 0, h = 0;
            // A packet that completes no picture adds nothing to the result, so out holds
            // pictures, not packets.
            if (stack.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h)) {
                EXPECT_EQ(w, W);
                EXPECT_EQ(h, H);
                // Only the first 352 * 288 * 3 = 304128 bytes belong to the picture. They are
                // copied out before the next call can write over them.
                out.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
            }
        }
        return out;
    }
    H265RTPStack stack{"h265", 0, "", 0, W, H, 96, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// The payload starts behind a 12-byte RTP header without extensions. The type is the six bits
// above the lowest one: 0x40 gives 32 (VPS), 0x62 gives 49 (fragment).
int typeOf(const VBytes& p) { return p[12] >> 1 & 0x3F; }

// The Annex B stream of RFC 7798 packets.
VBytes joinRfc7798(const std::vector<VBytes>& packets)
{
    VBytes out;
    const uint8_t start[4] = {0, 0, 0, 1};
    for (const VBytes& p : packets) {
        // From here d and n cover the payload alone, with its two-byte payload header still in
        // front.
        const uint8_t* d = p.data() + 12;
        const size_t n = p.size() - 12;
        const int type = d[0] >> 1 & 0x3F;
        if (type == 49) {
            if (d[2] & 0x80) {
                out.insert(out.end(), start, start + 4);
                // The NAL unit header is not sent in fragments and is rebuilt from the first one:
                // the outer bits come from the payload header, the type from the fragment header.
                // With 0x62 and 0x81 this gives 0 | 1 << 1 = 0x02, type 1.
                out.push_back(uint8_t((d[0] & 0x81) | (d[2] & 0x3F) << 1));
                out.push_back(d[1]);
            }
            // Two payload header bytes and the fragment header are skipped. Later fragments get no
            // start code and simply continue the unit, so the packets must be in sending order.
            out.insert(out.end(), d + 3, d + n);
        } else if (type == 48) {
            // Behind the two-byte payload header come pairs of a 16-bit big-endian size and a NAL
            // unit. A size of 00 18 is 24 bytes and moves the position from 2 to 28.
            for (size_t at = 2; at + 2 <= n;) {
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

TEST(h265Stack, FmtpSetsProfileLevelAndTier)
{
    H265RTPStack stack("h265", 0, "", 0, W, H);
    EXPECT_FALSE(stack.ProcessSDP(""));
    EXPECT_TRUE(stack.ProcessSDP("profile-id=7;level-id=93;tier-flag=1"));
    // Profile 7 is not taken over: the profile reads 1, while the 2 below is accepted.
    EXPECT_EQ(stack.GetProfileId(), 1);
    EXPECT_EQ(stack.GetLevelId(), 93);
    EXPECT_TRUE(stack.GetHighTier());
    // The space after the semicolon must not hide tier-flag, and the 0 must clear the tier set by
    // the call before.
    EXPECT_TRUE(stack.ProcessSDP("profile-id=2; tier-flag=0"));
    EXPECT_EQ(stack.GetProfileId(), 2);
    EXPECT_FALSE(stack.GetHighTier());
}

TEST(h265Stack, NalUnitsGoOutWholeAggregatedOrFragmented)
{
    // Fragments drop the two-byte NAL header and add three bytes. 4000 leaves 3998 = 1400 + 1400 +
    // 1198. 1401 leaves 1399, which would fit one packet, but a fragment may not be both first and
    // last, so it is halved into 700 and 699. The aggregation row is one packet of 2 + 26 + 42 +
    // 10 = 80 bytes.
    struct row {
        int transport;
        std::vector<int> sizes;
        std::vector<size_t> packetSizes;
        std::vector<int> types;
    } rows[] = {
        {2, {1400}, {1400}, {1}},
        {2, {1401}, {3 + 700, 3 + 699}, {49, 49}},
        {2, {4000}, {1403, 1403, 3 + 1198}, {49, 49, 49}},
        {1, {24, 40, 8}, {2 + 2 + 24 + 2 + 40 + 2 + 8}, {48}},
        {0, {24, 3000}, {24, 3000}, {1, 1}},
    };
    for (const row& r : rows) {
        cifStack s(r.transport);
        ASSERT_TRUE(s.active);
        std::vector<VBytes> nals;
        for (int size : r.sizes) {
            VBytes nal(static_cast<size_t>(size));
            // Neighbouring bytes differ, so a lost, doubled or shifted byte shows in the
            // comparison of the joined stream.
            for (size_t i = 0; i < nal.size(); ++i) nal[i] = uint8_t(i * 5 + 3);
            // These two bytes are the header of a type 1 NAL unit; the fragment header check below
            // expects that type in its low bits.
            nal[0] = 1 << 1;
            nal[1] = 1;
            nals.push_back(nal);
        }
        std::vector<std::pair<const uint8_t*, int>> list;
        // The list points into nals, which must not change until the units are sent.
        for (const VBytes& n : nals) list.emplace_back(n.data(), int(n.size()));
        s.stack.SendNALUnits(list, true);
        const auto& packets = s.sent.packets;
        ASSERT_EQ(packets.size(), r.packetSizes.size()) << r.transport << " " << r.sizes[0];
        VBytes expected;
        for (const VBytes& n : nals) {
            expected.insert(expected.end(), {0, 0, 0, 1});
            expected.insert(expected.end(), n.begin(), n.end());
        }
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].size() - 12, r.packetSizes[i]) << r.sizes[0] << " " << i;
            EXPECT_EQ(typeOf(packets[i]), r.types[i]);
            EXPECT_EQ(test::markerOf(packets[i]), i + 1 == packets.size());
            if (r.types[i] == 49) {
                // Start bit on the first fragment, end bit on the last: the 4000-byte unit gives
                // 0x81, 0x01 and 0x41.
                EXPECT_EQ(packets[i][14], (i == 0 ? 0x80 : 0) | (i + 1 == packets.size() ? 0x40 : 0) | 1);
            }
        }
        EXPECT_EQ(joinRfc7798(packets), expected) << r.transport << " " << r.sizes[0];
    }
}

class h265Transports : public ::testing::TestWithParam<int> {};

TEST_P(h265Transports, OwnPacketsDecodeInFfmpegAndInOwnStack)
{
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    cifStack s(GetParam());
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    std::vector<uint32_t> stamps;
    size_t parameterSets = 0, aggregates = 0, fragments = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const VBytes& p = packets[i];
        parameterSets += typeOf(p) >= 32 && typeOf(p) <= 34;
        aggregates += typeOf(p) == 48;
        fragments += typeOf(p) == 49;
        // The test for the last packet comes first, so packets[i + 1] is never read past the end.
        const bool lastOfPicture = i + 1 == packets.size() || test::timestampOf(packets[i + 1]) != test::timestampOf(p);
        EXPECT_EQ(test::markerOf(p), lastOfPicture) << i;
        // A stamp is added whenever it differs from the one before, so packets of two pictures
        // mixed together would raise the count above 30.
        if (stamps.empty() || stamps.back() != test::timestampOf(p)) stamps.push_back(test::timestampOf(p));
    }
    EXPECT_EQ(stamps.size(), size_t(FRAMES));
    if (GetParam() == 1) {
        EXPECT_EQ(typeOf(packets[0]), 48) << "VPS, SPS and PPS in one aggregation packet";
        // The sets travel inside the aggregation packet, whose own type is 48, so none may appear
        // as a packet by itself.
        EXPECT_EQ(parameterSets, 0u);
    } else {
        // VPS, SPS and PPS lead the stream and come again before every IRAP picture.
        EXPECT_EQ(typeOf(packets[0]), 32);
        // The type of the NAL unit a packet carries whole or in fragments.
        auto carried = [](const VBytes& p) { return typeOf(p) == 49 ? p[14] & 0x3F : typeOf(p); };
        size_t iraps = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const int type = carried(packets[i]);
            // A unit in several fragments counts once, at the fragment with the start bit.
            const bool first = typeOf(packets[i]) != 49 || (packets[i][14] & 0x80);
            // Types 16 to 23 are the IRAP range of H.265.
            if (type < 16 || type > 23 || !first) continue;
            ++iraps;
            // Behind VPS, SPS and PPS only SEI messages (39) may come before the picture.
            size_t at = i;
            while (at > 0 && carried(packets[at - 1]) == 39) --at;
            // The index is unsigned: below 3, the subtractions that follow would wrap around, so
            // this has to end the test.
            ASSERT_GE(at, 3u) << i;
            EXPECT_EQ(typeOf(packets[at - 3]), 32) << i;
            EXPECT_EQ(typeOf(packets[at - 2]), 33) << i;
            EXPECT_EQ(typeOf(packets[at - 1]), 34) << i;
        }
        EXPECT_GE(iraps, 3u) << "a key picture every 10 pictures";
        EXPECT_GE(parameterSets, 3 * iraps);
    }
    if (GetParam() == 2) {
        EXPECT_GT(fragments, 0u);
    }

    test::tempDir dir;
    const std::string stream = dir / "joined.hevc";
    test::writeBytesFile(stream, joinRfc7798(packets));
    EXPECT_EQ(test::commandOutput("ffprobe -v error -f hevc -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " + stream),
              "hevc,352,288\n");
    // An empty string means that ffmpeg had nothing to complain about.
    EXPECT_EQ(ffmpegQuiet("-f hevc -i " + stream + " -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv"), "");
    const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);

    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    // Both sides decoded the same coded pictures, so the bound is tighter than the 30 dB against
    // the source, which includes the coding loss.
    EXPECT_GE(worstPsnr(theirs, ours), 40.0);
}

// A receiver that joins once the stream runs (its first pictures and parameter sets missed)
// decodes from the next IRAP picture on.
TEST_P(h265Transports, ReceiverJoiningLateDecodesFromTheNextKeyPicture)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    cifStack s(GetParam());
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    // From the first packet of the fifth picture on.
    size_t from = 0;
    // The count rises at each change of timestamp, so the loop stops at picture 5 counted from 0,
    // ahead of the key picture 10.
    for (int pictures = 0; from < packets.size(); ++from) {
        if (from > 0 && test::timestampOf(packets[from]) != test::timestampOf(packets[from - 1])) ++pictures;
        if (pictures == 5) break;
    }
    ASSERT_LT(from, packets.size());
    test::tempDir dir;
    const std::string stream = dir / "late.hevc";
    test::writeBytesFile(stream, joinRfc7798(std::vector<VBytes>(packets.begin() + long(from), packets.end())));
    // The messages are ignored here, since ffmpeg may complain about pictures 5 to 9, whose
    // parameter sets it never got.
    ffmpegQuiet("-f hevc -i " + stream + " -f rawvideo -pix_fmt yuv420p " + dir / "out.yuv");
    const auto theirs = framesOf(test::readBytesFile(dir / "out.yuv"));
    // Key pictures every 10 pictures: the ones from picture 10 on.
    ASSERT_GE(theirs.size(), size_t(FRAMES - 10));
    // What ffmpeg makes of the pictures before it (without their parameter sets) may come out
    // too; the ones from the key picture on are the pictures sent.
    const std::vector<VBytes> tail(reference.end() - (FRAMES - 10), reference.end());
    // Counting from the end lines up pictures 10 to 29 however many earlier ones ffmpeg put out.
    const std::vector<VBytes> lastOnes(theirs.end() - (FRAMES - 10), theirs.end());
    EXPECT_GE(worstPsnr(tail, lastOnes), 30.0);
}

INSTANTIATE_TEST_SUITE_P(h265Stack, h265Transports, ::testing::Values(0, 1, 2));

class h265Wire : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running.
    void SetUp() override
    {
        if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
        if (!ns.ok) GTEST_SKIP() << "a network namespace with a veth pair cannot be made here (root needed)";
    }
    test::videoNamespace ns;
    test::tempDir dir;
};

TEST_F(h265Wire, FfmpegPacketsDecodeInOwnStack)
{
    std::vector<VBytes> reference;
    // The zerolatency tuning codes without B pictures, so pictures arrive in display order and can
    // be compared one by one with the reference, which the sender fills.
    test::ffmpegSender sender(ns, dir, "-c:v libx265 -preset veryfast -tune zerolatency -x265-params log-level=error -b:v 1M", reference);
    ASSERT_GT(sender.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(sender.packets);
    // Nothing follows the last packet, so the last picture has to come out without a later one
    // pushing it.
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, ours), 30.0);
}

} // namespace
} // namespace vq
