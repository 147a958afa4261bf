// The own H.263 picture decoder: the front end's formats, start codes and header fields, GOBs
// taken one by one with a lost GOB concealed from the previous picture, and the packet
// receiver's reordering and joining of RFC 2190 packets, its block ages and renderers. The coded
// pictures come from libavcodec's h263 encoder, the decoded ones are compared with its decoder.
#include "media/H263Decoder.h"
#include "media/H263RTPStack.h"
#include "media/PlaneDecoder.h"
#include "media/h263dec.h"

#include "videoTestTools.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace vq {
namespace {

using test::VBytes;

// Coded pictures of the moving test sequence at w x h; every GOB behind a GOB header when
// gobHeaders is set; the macroblock records of each picture in records.
std::vector<VBytes> encodePictures(int w, int h, int count, bool gobHeaders, std::vector<VBytes>* records = nullptr,
                                   std::vector<VBytes>* sources = nullptr, int quantiser = 3)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H263);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = w;
    c->height = h;
    c->time_base = AVRational{1, 25};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 100;
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->thread_count = 1;
    av_opt_set(c, "ps", gobHeaders ? "1" : "1000", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "mb_info", "250", AV_OPT_SEARCH_CHILDREN);
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    std::vector<VBytes> out;
    for (int n = 0; n < count; ++n) {
        VBytes yuv = test::yuvOf(test::movingPicture(n, w, h), w, h);
        if (sources) sources->push_back(yuv);
        f->format = AV_PIX_FMT_YUV420P;
        f->width = w;
        f->height = h;
        f->data[0] = yuv.data();
        f->data[1] = yuv.data() + w * h;
        f->data[2] = yuv.data() + w * h + w * h / 4;
        f->linesize[0] = w;
        f->linesize[1] = f->linesize[2] = w / 2;
        f->quality = quantiser * FF_QP2LAMBDA;
        f->pts = n;
        EXPECT_EQ(avcodec_send_frame(c, f), 0);
        EXPECT_EQ(avcodec_receive_packet(c, p), 0);
        out.emplace_back(p->data, p->data + p->size);
        size_t sideSize = 0;
        const uint8_t* side = av_packet_get_side_data(p, AV_PKT_DATA_H263_MB_INFO, &sideSize);
        if (records) records->push_back(side ? VBytes(side, side + sideSize) : VBytes());
        av_packet_unref(p);
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// libavcodec's decode of the coded pictures, planar 4:2:0 each.
std::vector<VBytes> libraryDecode(const std::vector<VBytes>& coded)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    std::vector<VBytes> out;
    for (const VBytes& picture : coded) {
        VBytes padded = picture;
        padded.resize(picture.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        p->data = padded.data();
        p->size = int(picture.size());
        if (avcodec_send_packet(c, p) < 0) continue;
        while (avcodec_receive_frame(c, f) == 0) {
            VBytes yuv;
            for (int y = 0; y < f->height; ++y) yuv.insert(yuv.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + f->width);
            for (int plane = 1; plane <= 2; ++plane)
                for (int y = 0; y < f->height / 2; ++y)
                    yuv.insert(yuv.end(), f->data[plane] + y * f->linesize[plane], f->data[plane] + y * f->linesize[plane] + f->width / 2);
            out.push_back(yuv);
        }
    }
    p->data = nullptr;
    p->size = 0;
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// Byte offsets of the start codes of a coded picture.
std::vector<size_t> startsOf(const VBytes& coded)
{
    std::vector<size_t> starts;
    for (const uint8_t* p = findGobStartCode(coded.data(), coded.data() + coded.size()); p;
         p = findGobStartCode(p + 3, coded.data() + coded.size()))
        starts.push_back(size_t(p - coded.data()));
    return starts;
}

// The picture GOB by GOB through the front end (each GOB its own range, as its packets would
// bring it), without the GOBs listed; the result of the last call.
int feedGobs(h263decState* s, const VBytes& coded, std::vector<int> skip = {})
{
    std::vector<size_t> starts = startsOf(coded);
    starts.push_back(coded.size());
    int result = 0;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const uint8_t* begin = coded.data() + starts[i];
        if (std::find(skip.begin(), skip.end(), h263GobNumber(begin, 3)) != skip.end() && i > 0) continue;
        const uint8_t* cursor = begin;
        result = h263decDecodeGobs(s, &cursor, coded.data() + starts[i + 1], true);
    }
    return result;
}

TEST(h263Decoder, SourceFormatsGiveTheirGobLayout)
{
    struct formatCase {
        int format, width, height;
        bool known;
        int mbPerGob, gobs;
    };
    const formatCase cases[] = {
        {1, 0, 0, true, 8, 6},       {2, 0, 0, true, 11, 9},      {3, 0, 0, true, 22, 18},
        {4, 0, 0, true, 88, 18},     {5, 0, 0, true, 352, 18},    {6, 704, 576, true, 88, 18},
        {6, 320, 240, true, 20, 15}, {6, 1408, 1152, true, 352, 18}, {0, 176, 144, false, 0, 0},
        {7, 176, 144, false, 0, 0},
    };
    for (const formatCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " " << c.width << "x" << c.height);
        int mbPerGob = 0, gobs = 0;
        EXPECT_EQ(h263decFormatLayout(c.format, c.width, c.height, &mbPerGob, &gobs), c.known);
        h263decState* s = h263decCreate();
        EXPECT_TRUE(s->finished);
        s->sourceFormat = c.format;
        s->width = c.width;
        s->height = c.height;
        EXPECT_EQ(h263decInit(s), c.known);
        EXPECT_EQ(s->finished, !c.known);
        if (c.known) {
            EXPECT_EQ(mbPerGob, c.mbPerGob);
            EXPECT_EQ(gobs, c.gobs);
            EXPECT_EQ(s->mbPerGob, c.mbPerGob);
            EXPECT_EQ(s->gobs, c.gobs);
            EXPECT_EQ(s->stores[0].size(), size_t(s->width * s->height * 3 / 2));
        }
        h263decFree(s);
    }
}

TEST(h263Decoder, StartCodesAndHeaderFieldsAreFoundInCodedPictures)
{
    const std::vector<VBytes> coded = encodePictures(176, 144, 2, true);
    const VBytes& intra = coded[0];
    const uint8_t* begin = intra.data();
    const uint8_t* end = begin + intra.size();
    ASSERT_EQ(findPictureStartCode(begin, end), begin);
    EXPECT_EQ(h263SourceFormat(begin, intra.size()), 2);
    EXPECT_EQ(h263PictureCodingType(begin, intra.size()), 0);
    EXPECT_EQ(h263PictureCodingType(coded[1].data(), coded[1].size()), 1);
    EXPECT_EQ(h263TemporalReference(coded[1].data(), coded[1].size()) - h263TemporalReference(begin, intra.size()), 1);
    EXPECT_EQ(h263GobNumber(begin, intra.size()), 0);
    // GOBs 1 to 8 follow in order, none of them a picture start.
    const std::vector<size_t> starts = startsOf(intra);
    ASSERT_EQ(starts.size(), 9u);
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_EQ(h263GobNumber(begin + starts[i], intra.size() - starts[i]), int(i));
        EXPECT_EQ(findPictureStartCode(begin + starts[i], end), nullptr);
    }
    // The helpers read only what is there.
    EXPECT_EQ(h263SourceFormat(begin, 4), -1);
    EXPECT_EQ(h263TemporalReference(begin, 3), -1);
    EXPECT_EQ(findGobStartCode(begin, begin + 2), nullptr);
    const uint8_t four[] = {9, 0, 0, 1, 5, 0, 0, 1, 9};
    EXPECT_EQ(findStartCode4(four, four + 9), four + 1);
    EXPECT_EQ(findStartCode4(four + 2, four + 9), nullptr);
    EXPECT_EQ(findStartPrefix3(four + 2, four + 9), four + 5);
    EXPECT_EQ(startCode4Value5(four + 1, 4), 0);
    EXPECT_EQ(startCode4Value8(four + 1, 4), -1);
}

TEST(h263Decoder, LostGobIsConcealedFromThePreviousPicture)
{
    const int w = 176, h = 144;
    const std::vector<VBytes> coded = encodePictures(w, h, 3, true);
    const std::vector<VBytes> library = libraryDecode(coded);
    ASSERT_EQ(library.size(), 3u);
    h263decState* s = h263decCreate();
    s->sourceFormat = 2;
    ASSERT_TRUE(h263decInit(s));
    // Whole pictures give what the library gives.
    EXPECT_EQ(feedGobs(s, coded[0]), 1) << "the ninth GOB finishes the picture";
    ASSERT_NE(s->output, nullptr);
    EXPECT_EQ(VBytes(s->output, s->output + w * h * 3 / 2), library[0]);
    const VBytes first(s->output, s->output + w * h * 3 / 2);
    // GOB 4 of the second picture is lost: its 16 rows are those of the first picture.
    feedGobs(s, coded[1], {4});
    EXPECT_EQ(s->gobCount, 8);
    ASSERT_TRUE(h263decFinishPicture(s));
    EXPECT_EQ(s->picturesOut, 2);
    const uint8_t* second = s->output;
    EXPECT_EQ(VBytes(second + 64 * w, second + 80 * w), VBytes(first.begin() + 64 * w, first.begin() + 80 * w));
    EXPECT_NE(VBytes(second + 64 * w, second + 80 * w), VBytes(library[1].begin() + 64 * w, library[1].begin() + 80 * w));
    EXPECT_EQ(VBytes(second, second + 64 * w), VBytes(library[1].begin(), library[1].begin() + 64 * w));
    // Decoding goes on with the next picture, given as one range.
    EXPECT_EQ(h263decDecodeRange(s, coded[2].data(), coded[2].data() + coded[2].size()), 1);
    EXPECT_EQ(s->gobCount, 9);
    ASSERT_TRUE(h263decFinishPicture(s));
    EXPECT_EQ(s->picturesOut, 3);
    EXPECT_GT(test::lumaPsnr(s->output, library[2].data(), w, h), 30.0);
    h263decFree(s);
}

TEST(h263Decoder, SecondArrivalOfAGobFinishesThePictureFirst)
{
    const std::vector<VBytes> coded = encodePictures(176, 144, 1, true);
    const VBytes& c = coded[0];
    const std::vector<size_t> starts = startsOf(c);
    // The picture start with GOB 1 and 2, then GOB 2 again.
    VBytes run(c.begin(), c.begin() + ptrdiff_t(starts[3]));
    run.insert(run.end(), c.begin() + ptrdiff_t(starts[2]), c.begin() + ptrdiff_t(starts[3]));
    h263decState* s = h263decCreate();
    s->sourceFormat = 2;
    ASSERT_TRUE(h263decInit(s));
    const uint8_t* cursor = run.data();
    EXPECT_EQ(h263decDecodeGobs(s, &cursor, run.data() + run.size(), true), 2);
    EXPECT_EQ(size_t(cursor - run.data()), starts[3]) << "the cursor stays at the second GOB 2";
    EXPECT_EQ(s->picturesOut, 1);
    EXPECT_EQ(s->gobCount, 0);
    // A GOB without its picture header is not taken into a picture.
    EXPECT_EQ(h263decDecodeGobs(s, &cursor, run.data() + run.size(), true), 0);
    EXPECT_EQ(s->gobCount, 0);
    EXPECT_FALSE(h263decFinishPicture(s));
    // The next intra picture is found behind GOBs.
    const uint8_t* search = run.data() + starts[1];
    EXPECT_EQ(h263decFindIntra(s, &search, run.data() + run.size(), true), -1);
    search = run.data();
    EXPECT_EQ(h263decFindIntra(s, &search, run.data() + run.size(), true), h263TemporalReference(c.data(), c.size()));
    EXPECT_EQ(search, run.data());
    h263decFree(s);
}

// RFC 2190 packets of one coded picture, as the stack cuts them (mode A and B).
std::vector<VBytes> packetsOf(const VBytes& coded, const VBytes& records, int limit)
{
    std::vector<VBytes> payloads;
    H263RTPStack::PacketiseRFC2190(coded.data(), int(coded.size()), records.data(), int(records.size()), limit,
                                   [&](const uint8_t* d, int n, const uint8_t* hdr, int hl, bool) {
                                       VBytes p(hdr, hdr + hl);
                                       p.insert(p.end(), d, d + n);
                                       payloads.push_back(p);
                                   });
    return payloads;
}

struct countingRenderer : Renderer {
    void SetParameter(int value) override
    {
        Renderer::SetParameter(value);
        ++calls;
    }
    int calls = 0;
};

TEST(h263Decoder, ReceiverDecodesReorderedPacketsAndMarksTheBlocks)
{
    const int w = 352, h = 288;
    std::vector<VBytes> records;
    const std::vector<VBytes> coded = encodePictures(w, h, 6, true, &records);
    // The table keeps packets of the new format that came ahead of its picture start.
    const std::vector<VBytes> library = libraryDecode(coded);
    H263Decoder decoder;
    EXPECT_EQ(decoder.GetFormatCode(), 411);
    EXPECT_EQ(decoder.InfoText(), "[q=42]");
    countingRenderer renderer;
    decoder.Attach(&renderer);
    EXPECT_EQ(renderer.calls, 1);
    EXPECT_EQ(renderer.parameter, 1);
    uint16_t sequence = 65530;
    bool sawModeB = false;
    int lastPictureAge = 0;
    for (size_t n = 0; n < coded.size(); ++n) {
        lastPictureAge = decoder.GetAgeCounter();
        std::vector<VBytes> packets = packetsOf(coded[n], records[n], 300);
        ASSERT_GE(packets.size(), 2u);
        const uint16_t first = sequence;
        std::vector<std::pair<uint16_t, size_t>> order;
        for (size_t i = 0; i < packets.size(); ++i) order.emplace_back(uint16_t(first + i), i);
        // Neighbours swapped: the table puts them back in sequence.
        for (size_t i = 0; i + 1 < order.size(); i += 2) std::swap(order[i], order[i + 1]);
        for (const auto& [seq, i] : order) {
            sawModeB = sawModeB || (packets[i][0] & 0x80);
            EXPECT_TRUE(decoder.ReceivePacket(packets[i].data(), int(packets[i].size()), 0, i + 1 == packets.size(), seq));
        }
        sequence = uint16_t(first + packets.size());
        ASSERT_EQ(decoder.GetPicturesDecoded(), int(n) + 1);
        ASSERT_NE(decoder.GetPicture(), nullptr);
        EXPECT_GT(test::lumaPsnr(decoder.GetPicture(), library[n].data(), w, h), 45.0) << n;
    }
    EXPECT_TRUE(sawModeB);
    EXPECT_EQ(decoder.GetSourceFormat(), 3);
    EXPECT_EQ(decoder.GetAges().size(), size_t(w * h / 64));
    // Every block was decoded anew with the last picture's packets.
    for (uint8_t age : decoder.GetAges()) {
        ASSERT_GE(age, lastPictureAge);
        ASSERT_LT(age, decoder.GetAgeCounter());
    }
    std::vector<uint32_t> histogram(65536);
    decoder.ColourHistogram(histogram.data());
    uint64_t total = 0;
    for (uint32_t n : histogram) total += n;
    EXPECT_EQ(total, uint64_t(w) * h);
    decoder.SetRendererParameter(5);
    EXPECT_EQ(renderer.parameter, 5);
    countingRenderer stranger;
    EXPECT_FALSE(decoder.Detach(&stranger));
    EXPECT_TRUE(decoder.Detach(&renderer));
    EXPECT_EQ(decoder.GetRenderers(), nullptr);
}

TEST(h263Decoder, OnlyAPictureStartChangesTheFormat)
{
    const std::vector<VBytes> coded = encodePictures(176, 144, 1, true, nullptr, nullptr, 12);
    const VBytes& c = coded[0];
    ASSERT_LE(c.size(), size_t(H263DECODER_ENTRY_BYTES));
    const std::vector<size_t> starts = startsOf(c);
    H263Decoder decoder;
    // A GOB of a QCIF picture: not a picture start.
    VBytes gob = {0x00, 0x40, 0x00, 0x00};
    gob.insert(gob.end(), c.begin() + ptrdiff_t(starts[1]), c.begin() + ptrdiff_t(starts[2]));
    decoder.ReceivePacket(gob.data(), int(gob.size()), 0, false, 7);
    EXPECT_EQ(decoder.GetSourceFormat(), 0);
    EXPECT_EQ(decoder.GetState(), nullptr);
    VBytes start = {0x00, 0x40, 0x00, 0x00};
    start.insert(start.end(), c.begin(), c.end());
    decoder.ReceivePacket(start.data(), int(start.size()), 0, true, 8);
    EXPECT_EQ(decoder.GetSourceFormat(), 2);
    EXPECT_EQ(decoder.GetWidth(), 176);
    EXPECT_EQ(decoder.GetPicturesDecoded(), 1);
    // Longer than an entry holds: refused.
    VBytes huge(4 + H263DECODER_ENTRY_BYTES + 1, 0);
    EXPECT_FALSE(decoder.OnPacket(huge.data(), int(huge.size()), true, 9));
}

TEST(h263Decoder, PacketsSplitInsideAByteJoinThatByteOnce)
{
    const std::vector<VBytes> coded = encodePictures(176, 144, 1, false, nullptr, nullptr, 12);
    const VBytes& c = coded[0];
    ASSERT_LE(c.size(), size_t(H263DECODER_ENTRY_BYTES) * 2);
    const std::vector<VBytes> library = libraryDecode(coded);
    // Cut at bit 8k + 5: the first packet keeps the byte's upper 5 bits (EBIT 3), the second its
    // lower 3 (SBIT 5); the spare bits carry ones that must not reach the decoder.
    const size_t k = c.size() / 2;
    VBytes a = {0x03, 0x40, 0x00, 0x00};
    a.insert(a.end(), c.begin(), c.begin() + ptrdiff_t(k) + 1);
    a.back() = uint8_t(c[k] | 0x07);
    VBytes b = {0x80 | 5 << 3, 0x40, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), c.begin() + ptrdiff_t(k), c.end());
    b[8] = uint8_t(c[k] | 0xF8);
    H263Decoder decoder;
    decoder.ReceivePacket(a.data(), int(a.size()), 0, false, 100);
    EXPECT_EQ(decoder.GetPicturesDecoded(), 0);
    decoder.ReceivePacket(b.data(), int(b.size()), 0, true, 101);
    ASSERT_EQ(decoder.GetPicturesDecoded(), 1);
    EXPECT_EQ(VBytes(decoder.GetPicture(), decoder.GetPicture() + 176 * 144 * 3 / 2), library[0]);
}

TEST(h263Decoder, PlaneDecoderKeepsAGreyFourTwoTwoFrame)
{
    PlaneDecoder decoder;
    EXPECT_EQ(decoder.GetFormatCode(), 422);
    decoder.Resize(64, 32);
    EXPECT_TRUE(std::all_of(decoder.GetFrame(), decoder.GetFrame() + 64 * 32 * 2, [](uint8_t v) { return v == 128; }));
    std::vector<uint32_t> histogram(65536);
    decoder.ColourHistogram(histogram.data());
    EXPECT_EQ(histogram[16 * 2048 + 16 * 64 + 32], 64u * 32u);
    EXPECT_EQ(decoder.GetAges(), std::vector<uint8_t>(32, 1));
    EXPECT_EQ(decoder.GetAgeCounter(), 2);
}

// A bitstream file of ten 100-byte "pictures", each a picture start code with its temporal
// reference (10, 11, ...) and filler that holds no start code.
std::vector<uint8_t> pictureFile(std::FILE* file)
{
    std::vector<uint8_t> bytes;
    for (int picture = 0; picture < 10; ++picture) {
        const int tr = 10 + picture;
        const uint8_t head[] = {0x00, 0x00, uint8_t(0x80 | (tr >> 6)), uint8_t(((tr & 0x3f) << 2) | 0x02)};
        bytes.insert(bytes.end(), head, head + 4);
        bytes.insert(bytes.end(), 96, uint8_t(0xA5));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return bytes;
}

TEST(h263File, ReadingWithoutLossKeepsEveryByteAndEveryLoadSkippedGoesOnAtAPictureStart)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> bytes = pictureFile(file);
    std::vector<uint8_t> out;
    int value = 0;
    EXPECT_EQ(readSkippingPictures(file, 150, 0, out, &value), 0);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(value, -1);

    // Every load is skipped: each drops its bytes up to the next picture start after its front.
    std::rewind(file);
    out.clear();
    EXPECT_EQ(readSkippingPictures(file, 150, 100, out, &value), 7);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(h263TemporalReference(out.data(), out.size()), 11);
    EXPECT_LT(out.size(), bytes.size());
    // What is kept comes in runs that each begin at a picture start of the file.
    for (const uint8_t* at = out.data(); at; at = findPictureStartCode(at + 1, out.data() + out.size())) {
        const int tr = h263TemporalReference(at, size_t(out.data() + out.size() - at));
        ASSERT_GE(tr, 10);
        EXPECT_EQ(0, std::memcmp(at, bytes.data() + (tr - 10) * 100, 4));
    }
    EXPECT_EQ(value, 18);
    std::fclose(file);
}

TEST(h263File, RefillMovesTheUnreadBytesToTheFront)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("0123456789", file);
    std::rewind(file);
    uint8_t buffer[8] = {'a', 'b', 'c', 'd', 'e', 'x', 'y', 'z'};
    const uint8_t* cursor = buffer + 5;
    const uint8_t* end = buffer + 8;
    EXPECT_EQ(refillFromFile(file, buffer, sizeof buffer, &cursor, &end), 5u);
    EXPECT_EQ(cursor, buffer);
    EXPECT_EQ(end, buffer + 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "xyz01234");
    // At the end of the file only the unread bytes stay.
    cursor = buffer + 6;
    end = buffer + 8;
    EXPECT_EQ(refillFromFile(file, buffer, sizeof buffer, &cursor, &end), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cursor), size_t(end - cursor)), "3456789");
    EXPECT_EQ(refillFromFile(file, buffer, sizeof buffer, &cursor, &end), 0u);
    std::fclose(file);
}

} // namespace
} // namespace vq
