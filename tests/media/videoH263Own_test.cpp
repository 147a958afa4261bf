// The H.263 stack with its own picture decoder and with the built-in libavcodec engine: RFC 2190
// packets of our stack and of ffmpeg decode as ffmpeg decodes their joined payloads, also with
// lost packets; the built-in engine's packets decode in ffmpeg.
#include "media/H263RTPStack.h"
#include "media/h263dec.h"
#include "media/lavcEngine.h"

#include "common/tempFolder.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <thread>

namespace vq {
namespace {

using test::VBytes;
using test::ffmpegQuiet;
using test::framesOf;
using test::worstPsnr;
// 352x288 is what H.263 calls source format 3, the value the own decoder's state is checked for
// below. The tests cut their pictures with W and H, so the pictures of the moving sequence must
// have this size.
constexpr int W = 352, H = 288, FRAMES = 30;

// A stack as the codec object drives it, with the own decoder or the built-in engine.
struct stackUnder {
    explicit stackUnder(bool own, bool builtIn = false, bool whole = true)
    {
        // The engine and decoder choices are all made before Activate, and the packet sink is
        // attached before any picture can be encoded.
        test::engineMode(stack);
        stack.SelectCodecLibrary(false, false);
        stack.SetOwnDecoder(own);
        stack.SetWholePictureAssembly(whole);
        stack.SetBuiltInCodec(builtIn);
        sent.attach(stack);
        // A constructor cannot report failure, so the outcome goes into active, which a test
        // checks before it uses the stack. With the own decoder OpenEncoder is skipped, as that
        // mode has no encoder; otherwise both calls must succeed.
        active = stack.Activate() && (own || stack.OpenEncoder(W, H));
    }
    // The body runs before the members are destroyed, so sent still exists while the stack
    // deactivates.
    ~stackUnder() { stack.Deactivate(); }
    // The pictures of the packets (every dropEvery-th left out), as YUV.
    std::vector<VBytes> decode(const std::vector<VBytes>& packets, int dropEvery = 0)
    {
        std::vector<VBytes> out;
        VBytes picture(VIDEO_MAX_PICTURE_BYTES);
        for (size_t i = 0; i < packets.size(); ++i) {
            // With dropEvery 10 the packets at index 9, 19, 29 and so on are left out, so the
            // first packet always arrives. The test for 0 comes first and keeps the modulo from
            // dividing by zero.
            if (dropEvery > 0 && i % size_t(dropEvery) == size_t(dropEvery) - 1) continue;
            int w = 0, h = 0;
            // A picture spans several packets, so a call that completes none adds nothing to out.
            // The same buffer serves each call; its first W * H * 3 bytes, 304128, are the
            // finished picture, converted here to planar 4:2:0 for the comparison.
            if (stack.DecodeBuffer(packets[i].data(), int(packets[i].size()), picture.data(), &w, &h)) {
                EXPECT_EQ(w, W);
                EXPECT_EQ(h, H);
                out.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
            }
        }
        return out;
    }
    H263RTPStack stack{"h263", 0, "", 0, 3, 34, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// Our stack's packets of the 30 test pictures (libavcodec behind the run-time binding).
std::vector<VBytes> ourPackets()
{
    stackUnder sender(false);
    EXPECT_TRUE(sender.active);
    for (int n = 0; n < FRAMES; ++n) {
        VBytes picture = test::movingPicture(n);
        EXPECT_GT(sender.stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
    }
    return sender.sent.packets;
}

// ffmpeg's decode of the payloads joined.
std::vector<VBytes> ffmpegDecode(const std::vector<VBytes>& packets, test::tempDir& dir)
{
    test::writeBytesFile(dir / "joined.h263", test::joinRfc2190(packets));
    // The / operator binds tighter than +, so each path is put together before it joins the
    // command string.
    EXPECT_EQ(ffmpegQuiet("-f h263 -i " + dir / "joined.h263 -f rawvideo -pix_fmt yuv420p " + dir / "ffmpeg.yuv"), "");
    return framesOf(test::readBytesFile(dir / "ffmpeg.yuv"));
}

// Receivers of the same packets: the own decoder collecting whole pictures or GOB by GOB, the
// built-in engine.
struct receiverCase {
    const char* name;
    bool own, builtIn, whole;
};
const receiverCase receivers[] = {
    {"own decoder, whole pictures", true, false, true},
    {"own decoder, GOB by GOB", true, false, false},
    {"built-in engine", false, true, true},
};

// All pictures as ffmpeg decodes them; with every 10th packet lost the decoder conceals and goes
// on to the end of the sequence.
void checkReceivers(const std::vector<VBytes>& packets, const std::vector<VBytes>& theirs)
{
    // ASSERT_EQ leaves only this function, which therefore has to return void; the size check also
    // keeps back() below from meeting an empty list.
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    for (const receiverCase& c : receivers) {
        SCOPED_TRACE(c.name);
        stackUnder receiver(c.own, c.builtIn, c.whole);
        ASSERT_TRUE(receiver.active);
        const auto whole = receiver.decode(packets);
        ASSERT_EQ(whole.size(), size_t(FRAMES));
        // A PSNR bound is used instead of equality because decoders may round the inverse
        // transform differently.
        EXPECT_GE(worstPsnr(theirs, whole), 30.0);
        EXPECT_TRUE(receiver.stack.KeyPictureSeen());
        // The lossy run gets a stack of its own, so no reference picture from the complete run can
        // hide a loss.
        stackUnder lossy(c.own, c.builtIn, c.whole);
        ASSERT_TRUE(lossy.active);
        const auto concealed = lossy.decode(packets, 10);
        // At least 20 of the 30 pictures must still come out.
        EXPECT_GE(concealed.size(), size_t(FRAMES) * 2 / 3);
        // The pictures after the losses still show the sequence.
        ASSERT_FALSE(concealed.empty());
        // Losses can shift the indices, so the two last pictures are compared with each other
        // rather than pictures of equal index.
        EXPECT_GE(test::lumaPsnr(concealed.back().data(), theirs.back().data(), W, H), 30.0);
    }
}

TEST(h263Own, OurPacketsDecodeAsFfmpegDecodesThem)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    const std::vector<VBytes> packets = ourPackets();
    test::tempDir dir;
    checkReceivers(packets, ffmpegDecode(packets, dir));
}

TEST(h263Own, OwnDecoderHasNoEncoderAndReleasesItsStateAtDeactivation)
{
    stackUnder s(true);
    ASSERT_TRUE(s.active);
    EXPECT_EQ(s.stack.GetLibraryModule(), nullptr) << "the own decoder loads no codec library";
    const std::vector<VBytes> packets = ourPackets();
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    int w = 0, h = 0, got = 0;
    // The loop ends at the first completed picture, since the state is only needed once it exists.
    for (size_t i = 0; i < packets.size() && !got; ++i) got += s.stack.DecodeBuffer(packets[i].data(), int(packets[i].size()), picture.data(), &w, &h);
    ASSERT_TRUE(got);
    ASSERT_NE(s.stack.GetOwnDecoderState(), nullptr);
    EXPECT_EQ(s.stack.GetOwnDecoderState()->sourceFormat, 3);
    const VBytes local = test::movingPicture(0);
    // No encoder was opened for this stack, so the call reports 0 and no packet leaves.
    EXPECT_EQ(s.stack.EncodeFrame(local.data(), int(local.size())), 0);
    EXPECT_TRUE(s.sent.packets.empty());
    s.stack.Deactivate();
    EXPECT_EQ(s.stack.GetOwnDecoderState(), nullptr);
    ASSERT_TRUE(s.stack.Activate());
    // Activation alone creates no decoder state; above, it was there after packets had been
    // decoded.
    EXPECT_EQ(s.stack.GetOwnDecoderState(), nullptr);
}

class h263OwnWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running. The members are constructed earlier,
        // so ns.ok can already be read.
        if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
        if (!ns.ok) GTEST_SKIP() << "a network namespace with a veth pair cannot be made here (root needed)";
    }
    test::videoNamespace ns;
    test::tempDir dir;
};

TEST_F(h263OwnWire, FfmpegRfc2190PacketsDecodeAsFfmpegDecodesThem)
{
    std::vector<VBytes> reference;
    test::ffmpegSender peer(ns, dir, "-c:v h263 -rtpflags rfc2190", reference);
    ASSERT_GT(peer.packets.size(), size_t(FRAMES)) << test::readWholeFile(dir / "send.log");
    checkReceivers(peer.packets, ffmpegDecode(peer.packets, dir));
}

TEST(h263BuiltIn, PicturesEncodedByTheBuiltInEngineDecodeInFfmpeg)
{
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    stackUnder s(false, true);
    ASSERT_TRUE(s.active);
    std::vector<VBytes> reference;
    for (int n = 0; n < FRAMES; ++n) {
        VBytes picture = test::movingPicture(n);
        // The reference is the source picture, so the PSNR at the end measures the loss of coding,
        // not a difference between decoders.
        reference.push_back(test::yuvOf(picture, W, H));
        EXPECT_GT(s.stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
        EXPECT_GT(s.stack.GetPieceCount(), 0) << n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto& packets = s.sent.packets;
    ASSERT_GT(packets.size(), size_t(FRAMES));
    int markers = 0;
    for (const VBytes& p : packets) {
        // The 12 bytes are the fixed RTP header. The subtraction is unsigned, so a shorter packet
        // would wrap to a huge value and fail as well.
        EXPECT_LE(p.size() - 12, size_t(s.stack.GetPayloadLimit()));
        markers += test::markerOf(p);
    }
    // One marker per picture, 30 in all: RFC 2190 sets it on the packet that ends a picture.
    EXPECT_EQ(markers, FRAMES);
    test::tempDir dir;
    const auto decoded = ffmpegDecode(packets, dir);
    ASSERT_EQ(decoded.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, decoded), 30.0);
}

TEST(h263BuiltIn, EngineAsksForPiecesOf1024BytesAndReleasesOnlyWhatItOpened)
{
    LavcCodec empty;
    EXPECT_EQ(lavcRelease(&empty), 0);
    // Setup with false succeeds yet leaves codec null, and opening an encoder on that object is
    // then refused with 0.
    EXPECT_EQ(lavcSetupH263(&empty, false), 1);
    EXPECT_EQ(empty.codec, nullptr);
    EXPECT_EQ(lavcOpenEncoder(&empty, nullptr, nullptr, 20, 10, 352000, W, H), 0);

    struct pieces {
        std::vector<VBytes> list;
        // Being static, it fits a plain function pointer; self is the &got given to
        // lavcOpenEncoder. The bytes are copied, so they outlast the call.
        static void* take(void* self, const uint8_t* data, int size)
        {
            static_cast<pieces*>(self)->list.emplace_back(data, data + size);
            return self;
        }
    } got;
    LavcCodec encoder, decoder;
    ASSERT_EQ(lavcSetupH263(&encoder, true), 1);
    ASSERT_EQ(lavcOpenEncoder(&encoder, pieces::take, &got, 20, 10, 352000, W, H), 1);
    uint8_t* value = nullptr;
    // The option belongs to the encoder's private data, hence the search through children. The
    // value comes as a newly allocated string, which the caller must free.
    ASSERT_GE(av_opt_get(encoder.context, "ps", AV_OPT_SEARCH_CHILDREN, &value), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(value), "1024");
    av_free(value);
    ASSERT_EQ(lavcSetup(&decoder, true), 1);
    ASSERT_EQ(lavcOpenDecoder(&decoder), 1);
    const VBytes yuv = test::yuvOf(test::movingPicture(0), W, H);
    VBytes coded(W * H * 3);
    const int n = lavcEncodeFrame(&encoder, yuv.data(), W, H, coded.data(), int(coded.size()));
    // More than 2048 bytes in pieces of at most 1024 need at least three pieces, for example 2049
    // = 1024 + 1024 + 1, which the count below relies on.
    ASSERT_GT(n, 2048);
    EXPECT_TRUE(encoder.key);
    // The pieces are the picture, each at most 1024 bytes.
    VBytes joined;
    for (const VBytes& p : got.list) {
        EXPECT_LE(p.size(), 1024u);
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_GT(got.list.size(), 2u);
    EXPECT_EQ(joined, VBytes(coded.begin(), coded.begin() + n));
    VBytes out(W * H * 3 / 2);
    // The picture takes 352 * 288 * 3 / 2 = 152064 bytes, and the first call offers one less. The
    // same data can be decoded again afterwards because it is a key picture and needs no earlier
    // one.
    int w = 0, h = 0, key = 0;
    EXPECT_EQ(lavcDecodeFrame(&decoder, coded.data(), n, out.data(), int(out.size()) - 1, &w, &h, &key), 0)
        << "a picture beyond the buffer is not copied";
    ASSERT_EQ(lavcDecodeFrame(&decoder, coded.data(), n, out.data(), int(out.size()), &w, &h, &key), 1);
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    EXPECT_EQ(key, 1);
    EXPECT_GE(test::lumaPsnr(out.data(), yuv.data(), W, H), 30.0);
    EXPECT_EQ(lavcRelease(&encoder), 1);
    EXPECT_EQ(encoder.context, nullptr);
    // The first release cleared context, so a second one finds nothing to close and returns 0.
    EXPECT_EQ(lavcRelease(&encoder), 0);
    EXPECT_EQ(lavcRelease(&decoder), 1);
}

} // namespace
} // namespace vq
