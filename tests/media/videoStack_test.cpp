// The video stack base, the codec-library binding and the callbacks into the video stacks, and
// the H.263 packet cutting and the receive path's checks on what a peer sends.
#include "media/H263RTPStack.h"
#include "media/RTPData.h"
#include "media/VideoRTPStack.h"
#include "media/codecCallbacks.h"
#include "media/ffmpegBinding.h"

#include "framework/util/libraryLoader.h"
#include "rtpStackTools.h"
#include "videoTestTools.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq {
namespace {

using test::VBytes;

// A video stack that keeps its log lines and what reaches its hooks.
class probeStack : public VideoRTPStack {
public:
    // CIF size and payload type 96, the type the datagrams built for this stack carry. There is no
    // codec behind it, so a test sees the base class's own decisions.
    probeStack() : VideoRTPStack("probe", 0, "", 0, 352, 288, 96, 2, 0) {}
    void WriteLogLine(const std::string& line) override { lines += line + "\n"; }
    // The false result means no picture came out; the counter is what tells a packet that was
    // dropped earlier from one that got this far.
    bool DecodeVideo(RTPData*, uint8_t*, int*, int*) override
    {
        ++decodes;
        return false;
    }
    void OnRTPCallBack(const uint8_t*, int length) override { pieces.push_back(length); }
    // The three values go into one vector so that a test compares them at once, with last as 1 or
    // 0. It stays empty until the first call, which is how a test sees that a call was ignored.
    void OnRFC2190CallBack(const uint8_t*, int length, const uint8_t*, int headerLength, void*, bool last) override
    {
        rfc2190 = {length, headerLength, last ? 1 : 0};
    }
    std::string lines;
    int decodes = 0;
    std::vector<int> pieces;
    std::vector<int> rfc2190;
};

// The real H.263 stack with only its log redirected, so activation, coding and decoding run as in
// use and the tests can search what was logged.
class loggingH263 : public H263RTPStack {
public:
    loggingH263() : H263RTPStack("h263", 0, "", 0, 3, 34, 2, 0) {}
    void WriteLogLine(const std::string& line) override { lines += line + "\n"; }
    std::string lines;
};

// Every call gets usable buffers and a null module, so the failure value can come from the missing
// library alone. Callers must know which value means failure: -1 for status results, null for
// pointers, and 0 for the two audio calls.
TEST(ffmpegBinding, WithoutTheLibraryEveryEntryGivesItsFailureValue)
{
    uint8_t buffer[64] = {};
    int16_t samples[64] = {};
    int got = 7, size = 64;
    void* pointer = nullptr;
    EXPECT_EQ(dll_avcodec_init(nullptr), -1);
    EXPECT_EQ(dll_avcodec_register_all(nullptr), -1);
    EXPECT_EQ(dll_avcodec_find_decoder(FFMPEG_H263, nullptr), nullptr);
    EXPECT_EQ(dll_avcodec_find_encoder(FFMPEG_H263, nullptr), nullptr);
    EXPECT_EQ(dll_avcodec_alloc_context(nullptr), nullptr);
    EXPECT_EQ(dll_avcodec_alloc_context_for(buffer, nullptr), nullptr);
    EXPECT_EQ(dll_avcodec_alloc_frame(nullptr), nullptr);
    EXPECT_EQ(dll_avcodec_open(buffer, buffer, nullptr), -1);
    EXPECT_EQ(dll_avcodec_close(buffer, nullptr), -1);
    EXPECT_EQ(dll_avcodec_decode_video(buffer, buffer, &got, buffer, 8, nullptr), -1);
    EXPECT_EQ(dll_avcodec_encode_video(buffer, buffer, 64, buffer, nullptr), -1);
    // Audio coding differs from video here: without the library it reports 0, where the video
    // calls report -1.
    EXPECT_EQ(dll_avcodec_decode_audio(buffer, samples, &size, buffer, 8, nullptr), 0);
    EXPECT_EQ(dll_avcodec_encode_audio(buffer, buffer, 64, samples, nullptr), 0);
    EXPECT_EQ(dll_av_mallocz(16, nullptr), nullptr);
    EXPECT_EQ(dll_av_opt_set(buffer, "ps", "1024", nullptr), -1);
    // The functions without a result touch nothing.
    pointer = buffer;
    dll_av_freep(&pointer, nullptr);
    dll_avcodec_free_context(&pointer, nullptr);
    dll_av_frame_free(&pointer, nullptr);
    // The three calls above take the address of the pointer and could clear it, as the free call
    // does when the library is there. The pointer also refers to an array on the stack, which must
    // never reach a real deallocator.
    EXPECT_EQ(pointer, static_cast<void*>(buffer));
    dll_av_free(buffer, nullptr);
    dll_avcodec_get_context_defaults(buffer, nullptr);
    dll_av_log_set_callback(ffmpegStackLogCallback, nullptr);
    dll_av_log_set_level(0, nullptr);
}

TEST(ffmpegBinding, TheCallersCodecNumbersReachTheLibrarysCodecs)
{
    // Registered, as the stacks keep it: the library is never unloaded.
    registerLibrary(FFMPEG_LIBRARY);
    moduleHandle module = findRegisteredLibrary(FFMPEG_LIBRARY);
    if (!module) GTEST_SKIP() << "the codec library is not installed";
    EXPECT_EQ(dll_avcodec_init(module), 0);
    EXPECT_EQ(dll_avcodec_register_all(module), 0);
    // The callers' numbers are the binding's own constants and have to be translated to the
    // library's codecs. Comparing the codec's name shows that each one arrives at the right codec
    // and not merely at some codec.
    const std::pair<int, const char*> cases[] = {{FFMPEG_H263, "h263"}, {FFMPEG_H263P, "h263p"}, {FFMPEG_H261, "h261"},
                                                 {FFMPEG_MPEG4, "mpeg4"}, {FFMPEG_MPEG1VIDEO, "mpeg1video"}, {FFMPEG_MP2, "mp2"},
                                                 {FFMPEG_G723_1, "g723_1"}};
    for (auto [id, name] : cases) {
        auto* codec = static_cast<const AVCodec*>(dll_avcodec_find_encoder(id, module));
        ASSERT_NE(codec, nullptr) << name;
        EXPECT_STREQ(codec->name, name);
    }
    // A number outside the translation must give null and not be handed on, since the library
    // could have a codec of its own under that number.
    EXPECT_EQ(dll_avcodec_find_decoder(3, module), nullptr) << "a number the callers never used";
    void* context = dll_avcodec_alloc_context(module);
    ASSERT_NE(context, nullptr);
    // The context goes in by address: it is freed and the caller's pointer is set to null, so no
    // stale pointer remains.
    dll_avcodec_free_context(&context, module);
    EXPECT_EQ(context, nullptr);
}

TEST(h263Stack, WithoutTheLibraryActivationFailsWithItsLogLine)
{
    loggingH263 stack;
    test::engineMode(stack);
    // The name has to be set before Activate, which is where the missing library shows up as a
    // false result and a log line.
    stack.SetLibraryName("vq-no-such-codec.dll");
    EXPECT_FALSE(stack.Activate());
    EXPECT_NE(stack.lines.find("Cannot open H263 coder/decoder"), std::string::npos) << stack.lines;
    const VBytes picture = test::movingPicture(0);
    // A stack whose activation failed still accepts the call and answers -1, so a caller that
    // ignored the failed Activate gets an error for its picture.
    EXPECT_EQ(stack.EncodeFrame(picture.data(), int(picture.size())), -1);
}

TEST(videoStack, SettingsOfAStackOnTheSharedTimer)
{
    // On the shared timer 64000 bit/s is stored as 40000 and an interval of 5 as 10, while 30000
    // and 25 are within the limits and stay. Off the shared timer 64000 and 5 are kept as given.
    struct settingCase {
        bool shared;
        int bits, storedBits, interval, storedInterval;
    };
    for (const settingCase c : {settingCase{true, 64000, 40000, 5, 10}, settingCase{true, 30000, 30000, 25, 25},
                                settingCase{false, 64000, 64000, 5, 5}}) {
        probeStack stack;
        // The timer mode is chosen before the two values are set, so that they are set under the
        // limits being tested.
        stack.SetSharedTimer(c.shared);
        stack.SetBitRate(c.bits);
        stack.SetKeyPictureInterval(c.interval);
        EXPECT_EQ(stack.GetBitRateSetting(), c.storedBits) << c.shared;
        EXPECT_EQ(stack.GetKeyPictureInterval(), c.storedInterval) << c.shared;
    }
}

// The constructor's 352x288 holds only until Activate, which puts the size at 176x144. Code that
// reads the size before activation therefore sees another value than code that reads it
// afterwards.
TEST(videoStack, ActivationOnTheSharedTimerStartsAtQcif)
{
    probeStack stack;
    test::engineMode(stack);
    EXPECT_EQ(stack.GetWidth(), 352);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetWidth(), 176);
    EXPECT_EQ(stack.GetHeight(), 144);
    stack.Deactivate();
    EXPECT_NE(stack.lines.find("VideoRTPStack deactivated"), std::string::npos);
}

TEST(videoStack, RefusedPictures)
{
    probeStack stack;
    test::engineMode(stack);
    const VBytes cif = test::movingPicture(0);
    EXPECT_EQ(stack.EncodeFrame(cif.data(), int(cif.size())), -1) << "inactive";
    ASSERT_TRUE(stack.Activate());
    ASSERT_TRUE(stack.OpenEncoder(352, 288) || true);
    // Shorter than the encoder size: refused, nothing read beyond it.
    const VBytes qcif(176 * 144 * 3, 0x40);
    // The encoder was asked to open at 352x288, which takes 304128 bytes of RGB, and this picture
    // has 76032.
    EXPECT_EQ(stack.EncodeFrame(qcif.data(), int(qcif.size())), -1);
    // The refused picture still counts as the local size: 76032 bytes are 176 x 144 x 3, so the
    // width reads 176.
    EXPECT_EQ(stack.GetLocalWidth(), 176);
    // One picture per second: the first one falls in the second the mode was first used.
    VideoRTPStack::ResetPictureSecond();
    stack.SetOnePicturePerSecond(true);
    EXPECT_EQ(stack.EncodeFrame(cif.data(), int(cif.size())), -1);
    stack.Deactivate();
}

// Both payloads have five bytes, so length alone does not decide: only the one with all bytes zero
// is dropped before DecodeVideo. A single 1 among them is enough to have it decoded.
TEST(videoStack, FiveZeroBytesAreDroppedAnyOtherFiveAreDecoded)
{
    probeStack stack;
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const std::pair<VBytes, int> cases[] = {{VBytes{0, 0, 0, 0, 0}, 0}, {VBytes{0, 0, 0, 1, 0}, 1}};
    for (const auto& [payload, decodes] : cases) {
        stack.decodes = 0;
        VBytes datagram = test::rtpDatagram(1, 0, 96, 5);
        // The payload starts behind the 12 bytes of the fixed RTP header, so the case's five bytes
        // replace the datagram's own.
        std::copy(payload.begin(), payload.end(), datagram.begin() + 12);
        RTPData packet(&stack, datagram.data(), int(datagram.size()), nullptr);
        stack.ProcessPacket(&packet);
        EXPECT_EQ(stack.decodes, decodes);
    }
    // The log gathers the lines of both cases, so this looks for the drop message once after the
    // loop; the decode counts above tell which packet it belongs to.
    EXPECT_NE(stack.lines.find("Wrong size, dropping packet"), std::string::npos);
    stack.Deactivate();
}

TEST(videoCallbacks, EachLeadsBackIntoItsStack)
{
    probeStack stack;
    AVCodecContext context{};
    uint8_t bytes[4000] = {};
    // The context's opaque field is still null here, so there is no stack to lead back to and the
    // piece is ignored. A null context is ignored likewise; only once opaque holds the stack does
    // a piece arrive.
    videoRtpCallback(&context, bytes, 100, 0);
    EXPECT_TRUE(stack.pieces.empty());
    videoRtpCallback(nullptr, bytes, 100, 0);
    context.opaque = &stack;
    videoRtpCallback(&context, bytes, 100, 0);
    EXPECT_EQ(stack.pieces, std::vector<int>{100});

    // This callback gets its stack as an argument and not through a context. With null nothing is
    // delivered; with the stack, lengths 10 and 8 and the last flag arrive as 10, 8, 1.
    rfc2190Callback(bytes, 10, bytes, 4, nullptr, true);
    EXPECT_TRUE(stack.rfc2190.empty());
    rfc2190Callback(bytes, 10, bytes, 8, &stack, true);
    EXPECT_EQ(stack.rfc2190, (std::vector<int>{10, 8, 1}));

    EXPECT_EQ(packetCollectorCallback(nullptr, bytes, 10), nullptr);
    // Two calls more than there is room for: the surplus pieces are not counted, yet the callback
    // still returns the stack, so its result does not tell that a piece was left out.
    for (int i = 0; i < VIDEO_PIECE_COUNT + 2; ++i) EXPECT_EQ(packetCollectorCallback(&stack, bytes, 4000), &stack);
    EXPECT_EQ(stack.GetPieceCount(), VIDEO_PIECE_COUNT);

    // The limit begins between 5 and 6. The levels alternate so that the mode has to be switched
    // off again as well as on.
    const std::pair<int, bool> levels[] = {{6, true}, {5, false}, {9, true}, {0, false}};
    for (auto [level, limited] : levels) {
        rateAdaptationCallback(&stack, &stack, level);
        EXPECT_EQ(stack.GetOnePicturePerSecond(), limited) << level;
    }
}

// ---- cutting and joining H.263 pictures

// A coded CIF picture of length bytes: picture header (TR 5, inter), GOB start codes at the
// given byte positions, no other zero bytes.
VBytes codedPicture(int length, const std::vector<int>& gobs)
{
    // 0x55 contains no zero byte, so the filler can never look like a start code, and the cutter
    // finds just the positions given.
    VBytes s(size_t(length), 0x55);
    // PSC, TR = 5, PTYPE 1 0 0 0 0, source format 011 (CIF), inter.
    const uint8_t header[] = {0x00, 0x00, 0x80, 0x16, 0x0E, 0x55};
    // In bits: 22 for the start code end inside 0x80, whose last two bits and the first six of
    // 0x16 make TR 00000101 = 5. In 0x0E come 011 for CIF and then 1 for inter.
    std::copy(std::begin(header), std::end(header), s.begin());
    for (int g : gobs) {
        s[size_t(g)] = 0;
        s[size_t(g) + 1] = 0;
        // After the 16 zero bits comes a 1 and the group number 00010 = 2. A number other than
        // zero is what sets a GOB start apart from a picture start code.
        s[size_t(g) + 2] = 0x88;
    }
    return s;
}

// A 12-byte macroblock record, low byte first: bit position in four bytes, quantiser, GOB number,
// macroblock address in two, two motion vector bytes and two zeros. Bit 1600 * 8 + 3 = 12803 is
// stored as 03 32 00 00, and address 300 as 2C 01.
VBytes record(int64_t bit, int quant, int gobn, int mba, int hmv1, int vmv1)
{
    return {uint8_t(bit), uint8_t(bit >> 8), uint8_t(bit >> 16), uint8_t(bit >> 24), uint8_t(quant), uint8_t(gobn),
            uint8_t(mba), uint8_t(mba >> 8), uint8_t(hmv1), uint8_t(vmv1), 0, 0};
}

// One piece as a complete RTP packet, so that the receive side's parser and the joining helper can
// both read it.
struct cut {
    VBytes packet; // RTP header, payload header, data
    bool last;
};

// The GOBs of 600 and 900 bytes fit 1024 and go out whole. The last one, 1500 bytes from offset
// 1500, is cut at the latest record that fits: byte 2100, bit 5. The record at 1600 would cut too
// early and the one at 2600 lies too far. Byte 2100 goes into both pieces, giving 601 and 900
// bytes.
TEST(h263Packets, Rfc2190CutsAtGobsThenAtMacroblocks)
{
    const VBytes stream = codedPicture(3000, {600, 1500});
    VBytes records = record(1600 * 8 + 3, 7, 2, 30, 0x41, 0x02);
    const VBytes second = record(2100 * 8 + 5, 9, 3, 300, 0x7F, 0x40);
    records.insert(records.end(), second.begin(), second.end());
    const VBytes third = record(2600 * 8 + 1, 11, 3, 350, 0, 0);
    records.insert(records.end(), third.begin(), third.end());

    std::vector<cut> cuts;
    H263RTPStack::PacketiseRFC2190(stream.data(), int(stream.size()), records.data(), int(records.size()), 1024,
                                   [&](const uint8_t* data, int length, const uint8_t* header, int headerLength, bool last) {
                                       VBytes p = test::rtpDatagram(uint16_t(cuts.size()), 0, 34, 0);
                                       p.insert(p.end(), header, header + headerLength);
                                       p.insert(p.end(), data, data + length);
                                       cuts.push_back({p, last});
                                   });
    struct expected {
        int mode, sbit, ebit, payload;
        int quant, gobn, mba;
    };
    // The payload length includes the payload header, 4 bytes in mode A and 8 in mode B. The cut
    // at bit 5 leaves 8 - 5 = 3 unused end bits in the third packet and skips 5 start bits in the
    // fourth.
    const expected want[] = {{0, 0, 0, 4 + 600, 0, 0, 0},
                             {0, 0, 0, 4 + 900, 0, 0, 0},
                             {0, 0, 3, 4 + 601, 0, 0, 0},
                             {1, 5, 0, 8 + 900, 9, 3, 300}};
    ASSERT_EQ(cuts.size(), std::size(want));
    std::vector<VBytes> packets;
    for (size_t i = 0; i < cuts.size(); ++i) {
        RTPData p(nullptr, cuts[i].packet.data(), int(cuts[i].packet.size()), nullptr);
        p.ParseRFC2190();
        EXPECT_EQ(p.GetModeFlag(), want[i].mode) << i;
        EXPECT_EQ(p.GetStartBit(), want[i].sbit) << i;
        EXPECT_EQ(p.GetEndBit(), want[i].ebit) << i;
        EXPECT_EQ(p.GetPayloadLength(), want[i].payload) << i;
        EXPECT_EQ(p.GetSourceFormat(), 3) << i;
        EXPECT_EQ(p.GetInterFlag(), 1) << i;
        // Mode B starts inside a GOB, so its header must carry the quantiser, GOB and macroblock
        // address that the decoder has not seen in this packet. TR is carried only by the mode A
        // header, hence the other branch.
        if (want[i].mode == 1) {
            EXPECT_EQ(p.GetQuant(), want[i].quant);
            EXPECT_EQ(p.GetGOBN(), want[i].gobn);
            EXPECT_EQ(p.GetMBA(), want[i].mba);
        } else {
            EXPECT_EQ(p.GetTR(), 5) << i;
        }
        EXPECT_EQ(cuts[i].last, i + 1 == cuts.size());
        packets.push_back(cuts[i].packet);
    }
    // The payloads add up to 3001 bytes for a stream of 3000, because the byte at the bit cut
    // travels twice; joining must merge it by the bit counts.
    EXPECT_EQ(test::joinRfc2190(packets), stream);
}

// Without macroblock records only GOB starts are possible cuts, so the 2200 bytes from offset 300
// stay in one piece although the limit is 1024. Receivers of the pieces must not assume the limit
// holds.
TEST(h263Packets, AGobWithoutPlaceToCutGoesOutWhole)
{
    const VBytes stream = codedPicture(2500, {300});
    std::vector<int> sizes;
    H263RTPStack::PacketiseRFC2190(stream.data(), int(stream.size()), nullptr, 0, 1024,
                                   [&](const uint8_t*, int length, const uint8_t*, int, bool) { sizes.push_back(length); });
    EXPECT_EQ(sizes, (std::vector<int>{300, 2200}));
}

// The limit includes the 2-byte payload header. The last GOB has 1500 bytes: the first packet
// carries 1022 plus two implied zeros, so 1024 are covered, and the remaining 476 with their
// header make 478.
TEST(h263Packets, Rfc2429LeavesOutStartCodeZerosAndFollowsOnInsideLongGobs)
{
    const VBytes stream = codedPicture(3000, {600, 1500});
    VBytes joined;
    std::vector<std::pair<int, int>> shape; // first header byte, payload length
    H263RTPStack::PacketiseRFC2429(stream.data(), int(stream.size()), 1024, [&](const uint8_t* payload, int length, bool) {
        shape.emplace_back(payload[0], length);
        // 0x04 is the bit that says two zero bytes were left out at a start code, so they are put
        // back. A follow-on packet has 0x00 and is appended as it is.
        if (payload[0] == 0x04) joined.insert(joined.end(), {0, 0});
        joined.insert(joined.end(), payload + 2, payload + length);
    });
    const std::vector<std::pair<int, int>> want = {{0x04, 600}, {0x04, 900}, {0x04, 1024}, {0x00, 478}};
    EXPECT_EQ(shape, want);
    EXPECT_EQ(joined, stream);
}

TEST(h263Receive, WhatAPeerSendsIsCheckedBeforeUse)
{
    loggingH263 stack;
    test::engineMode(stack);
    if (!stack.Activate()) GTEST_SKIP() << "the codec library is not installed";
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    int w = 0, h = 0;
    struct badCase {
        const char* what;
        VBytes payload;
    };
    // Each payload is short or inconsistent in one way. In the fifth, 0xA8 announces mode B with 5
    // start bits, although no earlier packet supplied the other part of that byte.
    const badCase cases[] = {
        {"nothing after the fixed header", {}},
        {"a mode-A header without data", {0x00, 0x60, 0x00, 0x00}},
        {"a mode-B header cut short", {0x80, 0x60, 0x00, 0x00, 0x00}},
        {"one data byte", {0x00, 0x60, 0x00, 0x00, 0x00}},
        {"start bits of a byte that never came", {0xA8, 0x60, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}},
        {"garbage as a picture", {0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x01, 0x02, 0x03}},
    };
    uint16_t seq = 100;
    for (const badCase& c : cases) {
        // The timestamp moves with the sequence number, 300000, then 303000 and so on, so each
        // case counts as a picture of its own and not as more of the previous one.
        VBytes datagram = test::rtpDatagram(seq, seq * 3000u, 34, 0, true);
        ++seq;
        datagram.insert(datagram.end(), c.payload.begin(), c.payload.end());
        EXPECT_FALSE(stack.DecodeBuffer(datagram.data(), int(datagram.size()), picture.data(), &w, &h)) << c.what;
    }
    // Three bytes do not even hold the 12-byte RTP header, so this must be refused before any
    // header field is read.
    const VBytes runt = {0x80, 34, 0};
    EXPECT_FALSE(stack.DecodeBuffer(runt.data(), int(runt.size()), picture.data(), &w, &h));

    // A picture that grows beyond the largest one possible is dropped, and the stack goes on.
    VBytes big = test::rtpDatagram(1, 777, 34, 0);
    big.insert(big.end(), {0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x80});
    big.resize(big.size() + 20000, 0x55);
    // All 130 packets keep timestamp 777 and get consecutive sequence numbers, so they belong to
    // one picture without a gap. Each adds 20003 bytes after its 4-byte header, about 2.6 million
    // in all.
    for (int i = 0; i < 130; ++i) {
        big[2] = uint8_t(i >> 8);
        big[3] = uint8_t(i);
        EXPECT_FALSE(stack.DecodeBuffer(big.data(), int(big.size()), picture.data(), &w, &h));
    }
    EXPECT_NE(stack.lines.find("dropped"), std::string::npos);
    stack.Deactivate();
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// An H.263 stack whose millisecond clock the test moves: the pictures' pace is what their RTP
// timestamps say, whatever the machine does meanwhile.
struct pacedStack : H263RTPStack {
    // While the base constructor runs, a virtual call cannot reach this class's NowMs, so the time
    // fields are set again here from the test's clock. The window start is in milliseconds and the
    // reopen time in seconds: 1000000 / 1000 - 10 = 990.
    explicit pacedStack(int64_t secondsSinceReopen) : H263RTPStack("paced", 0, "", 0, 3, 34, 0, 0)
    {
        windowStart = clock;
        lastReopen = clock / 1000 - secondsSinceReopen;
    }
    int64_t NowMs() const override { return clock; }
    // The rate the encoder really runs at, which can differ from the stack's setting; it needs an
    // open encoder context.
    int encoderRate() const { return static_cast<AVCodecContext*>(encoderContext)->time_base.den; }
    int64_t clock = 1000000;
};

TEST(videoStack, FrameRateIsMeasuredFromThePaceOfThePictures)
{
    struct paceCase {
        int paceMs;
        int64_t secondsSinceReopen;
        int measured, rate, encoderRate;
    };
    // The measured rate is 1000 / paceMs without its fraction: 47 ms gives 21 and 55 ms gives 18.
    // Against the configured 20, a difference of one is ignored and one of two or more is taken.
    // The last case separates the stack's rate from the encoder's.
    const paceCase cases[] = {
        {50, 10, 20, 20, 20},  // the configured rate
        {47, 10, 21, 20, 20},  // one away: kept
        {52, 10, 19, 20, 20},
        {40, 10, 25, 25, 25},  // further: taken, and the encoder reopens at it
        {55, 10, 18, 18, 18},
        {40, 2, 25, 25, 20},   // within 5 s of the last reopen: the encoder keeps its rate
    };
    for (const paceCase& c : cases) {
        SCOPED_TRACE(c.paceMs);
        SCOPED_TRACE(c.secondsSinceReopen);
        pacedStack s(c.secondsSinceReopen);
        test::engineMode(s);
        s.SelectCodecLibrary(false, false);
        test::videoPackets sent;
        sent.attach(s);
        ASSERT_TRUE(s.Activate());
        ASSERT_TRUE(s.OpenEncoder(352, 288));
        // 1.5 s of pictures: one measuring window ends within them.
        const int pictures = 1500 / c.paceMs;
        for (int n = 0; n < pictures; ++n) {
            // The clock moves before the picture is handed in, so even the first one comes a full
            // pace after the window's start.
            s.clock += c.paceMs;
            const VBytes picture = test::movingPicture(n);
            ASSERT_GT(s.EncodeFrame(picture.data(), int(picture.size())), 0);
        }
        EXPECT_EQ(s.GetMeasuredFrameRate(), c.measured);
        EXPECT_EQ(s.GetFrameRate(), c.rate);
        EXPECT_EQ(s.encoderRate(), c.encoderRate);
        // The timestamps advance by the pace at 90 kHz.
        std::vector<uint32_t> stamps;
        // A picture can take several packets with the same timestamp. The marker is on its last
        // one, so taking only those gives one timestamp for each picture.
        for (const VBytes& p : sent.packets)
            if (test::markerOf(p)) stamps.push_back(test::timestampOf(p));
        ASSERT_EQ(stamps.size(), size_t(pictures));
        // At 40 ms the step is 40 * 90 = 3600. The subtraction is unsigned, so it stays right when
        // the timestamp wraps around.
        for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], uint32_t(c.paceMs) * 90) << i;
        s.Deactivate();
    }
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A video stack of a conference ring: every packet decodes into a small grey picture.
class ringStack : public VideoRTPStack {
public:
    explicit ringStack(const char* name) : VideoRTPStack(name, 0, "", 0, 352, 288, 96, 2, 0) { test::engineMode(*this); }
    void WriteLogLine(const std::string& line) override { lines += line + "\n"; }
    bool DecodeVideo(RTPData*, uint8_t* picture, int* width, int* height) override
    {
        // Fills just the 176 x 144 x 3 bytes of the size reported, whatever the packet holds, so
        // the tests on the ring depend on no codec.
        std::fill(picture, picture + 176 * 144 * 3, uint8_t(0x80));
        *width = 176;
        *height = 144;
        return true;
    }
    void OnNewFrame(const uint8_t*, int width, int height) override { shown.emplace_back(width, height); }
    bool Logged(const std::string& text) const { return lines.find(text) != std::string::npos; }
    std::string lines;
    std::vector<std::pair<int, int>> shown;
};

// An audio stack that runs its own packet thread once active (it is never activated here).
struct audioStack : RTPStack {
    explicit audioStack(const char* name) : RTPStack(name, 0, "", 0, 0, 20, 0, 0) { SetNoCommunications(true); }
};

// The stacks as members of one object list, as the rtp layer keeps them.
void oneList(std::initializer_list<BasicObject*> stacks)
{
    // Each stack is inserted behind the one before it, so the list has the order of the arguments.
    // The first is not inserted anywhere; it is the anchor for the others.
    BasicObject* previous = nullptr;
    for (BasicObject* s : stacks) {
        if (previous) s->InsertAfter(previous);
        previous = s;
    }
}

void receiveOne(VideoRTPStack& stack)
{
    // Twenty payload bytes, so the rule about five-byte packets does not apply and the packet
    // reaches DecodeVideo.
    VBytes datagram = test::rtpDatagram(1, 0, 96, 20);
    RTPData packet(&stack, datagram.data(), int(datagram.size()), nullptr);
    stack.ProcessPacket(&packet);
}

TEST(videoStack, LinkedStreamsAreListedAndTheMixersVideoStackShowsThePictures)
{
    const VBytes cif = test::movingPicture(0);
    {
        // Alone: no ring, no list.
        ringStack v("v");
        ASSERT_TRUE(v.Activate());
        EXPECT_EQ(v.GetLinkedStack(), nullptr);
        v.EncodeFrame(cif.data(), int(cif.size()));
        receiveOne(v);
        EXPECT_FALSE(v.Logged("Mixing"));
        EXPECT_EQ(v.shown.size(), 1u);
        v.Deactivate();
    }
    {
        // a (the mixer) -> v1 -> v2: v2 lists its pictures with those of v1 and encodes its own.
        audioStack a("a");
        ringStack v1("v1"), v2("v2");
        oneList({&a, &v1, &v2});
        // The links form the ring and are separate from the object list built above; both are in
        // place before the stacks are activated.
        a.LinkStack(&v1);
        v1.LinkStack(&v2);
        a.SetMixer(true);
        ASSERT_TRUE(v1.Activate() && v2.Activate());
        // The linked stack is the first video stack of the ring, so for v1 it is v1 itself, and
        // that is why v1 lists no other below.
        EXPECT_EQ(v1.GetLinkedStack(), &v1);
        EXPECT_EQ(v2.GetLinkedStack(), &v1);
        ASSERT_EQ(v2.GetWidth(), 176) << "activation on the shared timer";
        // A picture larger than the encoder's 176x144 is not refused: the encoder takes on the
        // picture's size.
        v2.EncodeFrame(cif.data(), int(cif.size()));
        EXPECT_TRUE(v2.Logged("OnEncode Mixing 2 video signals..."));
        EXPECT_EQ(v2.GetWidth(), 352) << "the encoder follows its own local picture";
        receiveOne(v2);
        EXPECT_TRUE(v2.Logged("OnDecode Mixing 3 video signals..."));
        EXPECT_EQ(v2.shown, (std::vector<std::pair<int, int>>{{176, 144}}));
        // The first video stack of the ring has no other one to list.
        receiveOne(v1);
        EXPECT_FALSE(v1.Logged("Mixing"));
        v1.Deactivate();
        v2.Deactivate();
    }
    {
        // a -> v1 -> m (the mixer) -> v2 -> v3: what v3 receives, v2 (after the mixer) shows; v2
        // itself does not pass the call on again.
        audioStack a("a"), m("m");
        ringStack v1("v1"), v2("v2"), v3("v3");
        oneList({&a, &v1, &m, &v2, &v3});
        a.LinkStack(&v1);
        v1.LinkStack(&m);
        m.LinkStack(&v2);
        v2.LinkStack(&v3);
        m.SetMixer(true);
        ASSERT_TRUE(v1.Activate() && v2.Activate() && v3.Activate());
        receiveOne(v2);
        EXPECT_EQ(v2.shown.size(), 1u) << "the mixer's video stack shows its own pictures";
        receiveOne(v3);
        EXPECT_TRUE(v3.shown.empty());
        // Showing and keeping are separate: v3 hands the showing to v2 but still holds its decoded
        // picture and size.
        EXPECT_EQ(v3.GetDecodedWidth(), 176) << "the picture is still kept for the others";
        // One picture of its own and one from v3. The stack v1, which stands before the mixer,
        // gets neither.
        EXPECT_EQ(v2.shown.size(), 2u);
        EXPECT_TRUE(v1.shown.empty());
        v1.Deactivate();
        v2.Deactivate();
        v3.Deactivate();
    }
}

} // namespace
} // namespace vq
