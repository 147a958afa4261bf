// The Theora stack: its block framing (whole blocks and pieces of the payload limit), 30
// pictures through two stacks against libtheora decoding the same blocks directly, and the
// receiver's handling of odd, foreign and lost packets.
#include "media/RTPData.h"
#include "media/TheoraRTPStack.h"
#include "media/codec/codecCatalogue.h"
#include "media/codec/videoCodecs.h"

#include "rtpStackTools.h"
#include "videoTestTools.h"

#include <gtest/gtest.h>

#include <theora/theora.h>

#include <functional>
#include <map>
#include <thread>

namespace vq {
namespace {

using test::VBytes;
using test::worstPsnr;
// decode() checks each picture it gets against W and H, so cifStack suits only 352x288 streams;
// the 800x600 test below builds its stacks by hand. FRAMES is also the number of pictures the
// tests expect back.
constexpr int W = 352, H = 288, FRAMES = 30;

// One Theora stack with its encoder open, used as sender or as receiver. Whatever the stack sends
// collects in sent, and a test takes its packets from there.
struct cifStack {
    cifStack()
    {
        test::engineMode(stack);
        // Attached before Activate, because header packets already go out during activation and
        // again when the encoder opens. Attached later, the recording would lack the six header
        // blocks that the tests expect at its start.
        sent.attach(stack);
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // outcome is kept in active and each test asserts it first. OpenEncoder is not tried when
        // Activate fails.
        active = stack.Activate() && stack.OpenEncoder(W, H);
    }
    // Runs also when an ASSERT leaves the test early. The destructor body comes before the members
    // are destroyed, so sent still exists while the stack shuts down.
    ~cifStack() { stack.Deactivate(); }
    // Returns the source pictures as planar YUV for the PSNR comparisons; the coded packets are
    // appended to sent as a side effect.
    std::vector<VBytes> encodeAll()
    {
        std::vector<VBytes> reference;
        for (int n = 0; n < FRAMES; ++n) {
            VBytes picture = test::movingPicture(n);
            reference.push_back(test::yuvOf(picture, W, H));
            // Success is a value above 0 for this stack, while the VP8 stack is expected to return
            // 0.
            EXPECT_GT(stack.EncodeFrame(picture.data(), int(picture.size())), 0) << n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return reference;
    }
    // Feeds the packets one by one and collects a picture whenever DecodeBuffer reports one. A
    // dropped picture leaves no gap in the result, only a smaller count, so callers check the size
    // before they compare pictures.
    std::vector<VBytes> decode(const std::vector<VBytes>& packets)
    {
        std::vector<VBytes> out;
        // DecodeBuffer is given no capacity, so the buffer has to hold the largest picture the
        // stack may write.
        VBytes picture(VIDEO_MAX_PICTURE_BYTES);
        for (const VBytes& p : packets) {
            int w = 0, h = 0;
            if (stack.DecodeBuffer(p.data(), int(p.size()), picture.data(), &w, &h)) {
                EXPECT_EQ(w, W);
                EXPECT_EQ(h, H);
                // Only the start of the buffer holds this picture: 352 * 288 * 3 = 304128 bytes,
                // three per pixel.
                out.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + W * H * 3), W, H));
            }
        }
        return out;
    }
    TheoraRTPStack stack{"theora", 0, "", 0, W, H, 98, 0, 0};
    test::videoPackets sent;
    bool active = false;
};

// Reads the ident in network byte order. The packets here have a 12 byte RTP header, then ident
// (12 to 15), flags (16), block type (17), piece length (18 and 19) and data from byte 20. The
// casts come before the shifts so that a first byte of 0x80 or more does not overflow a signed
// int.
uint32_t identOf(const VBytes& p)
{
    return uint32_t(p[12]) << 24 | uint32_t(p[13]) << 16 | uint32_t(p[14]) << 8 | p[15];
}
int typeOf(const VBytes& p) { return p[17]; }

TEST(theoraStack, BlocksGoWholeOrInPiecesOfThePayloadLimit)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    // Each row gives a block and the expected size and flags byte of every piece. 0x41 marks a
    // whole block, 0x80 a piece with more to follow and 0xC0 the last piece. 2500 bytes split into
    // 1024 + 1024 + 452, while 2048 gives exactly two pieces with no empty third one.
    struct row {
        int length, type;
        std::vector<int> pieces;
        std::vector<uint8_t> flags;
    } rows[] = {
        {42, THEORA_IDENTIFICATION, {42}, {0x41}},
        {1024, THEORA_PICTURE_DATA, {1024}, {0x41}},
        {2048, THEORA_PICTURE_DATA, {1024, 1024}, {0x80, 0xC0}},
        {2500, THEORA_PICTURE_DATA, {1024, 1024, 452}, {0x80, 0x80, 0xC0}},
    };
    for (const row& r : rows) {
        VBytes block(size_t(r.length));
        for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
        // Removes the headers sent by the constructor and the pieces of the row before, so that
        // only this block is counted.
        s.sent.packets.clear();
        s.stack.SendBlock(block.data(), r.length, r.type);
        const auto& p = s.sent.packets;
        ASSERT_EQ(p.size(), r.pieces.size()) << r.length;
        VBytes joined;
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(identOf(p[i]), s.stack.GetConfigurationIdent());
            EXPECT_EQ(p[i][16], r.flags[i]) << r.length << " " << i;
            EXPECT_EQ(typeOf(p[i]), r.type);
            // The length field covers this piece alone, high byte first: 452 is 0x01C4, sent as 01
            // C4 in a packet of 472 bytes.
            EXPECT_EQ(p[i][18] << 8 | p[i][19], r.pieces[i]);
            EXPECT_EQ(p[i].size(), size_t(20 + r.pieces[i]));
            EXPECT_EQ(test::markerOf(p[i]), i + 1 == p.size());
            EXPECT_EQ(test::timestampOf(p[i]), test::timestampOf(p[0])) << "one timestamp per block";
            joined.insert(joined.end(), p[i].begin() + 20, p[i].end());
        }
        EXPECT_EQ(joined, block);
    }
    // Each block gets a timestamp of its own.
    s.sent.packets.clear();
    const VBytes small(10, 1);
    s.stack.SendBlock(small.data(), 10, THEORA_PICTURE_DATA);
    s.stack.SendBlock(small.data(), 10, THEORA_PICTURE_DATA);
    ASSERT_EQ(s.sent.packets.size(), 2u);
    EXPECT_NE(test::timestampOf(s.sent.packets[0]), test::timestampOf(s.sent.packets[1]));
}

// The blocks of the packets, joined from their pieces, in order.
std::vector<std::pair<int, VBytes>> blocksOf(const std::vector<VBytes>& packets)
{
    std::vector<std::pair<int, VBytes>> blocks;
    VBytes current;
    for (const VBytes& p : packets) {
        current.insert(current.end(), p.begin() + 20, p.end());
        // Bit 0x40 is set in both 0x41 and 0xC0, so it ends whole and split blocks alike. Packets
        // must come complete and in order, since nothing here looks at sequence numbers; pieces
        // without an end are left out.
        if (p[16] & 0x40) {
            blocks.emplace_back(typeOf(p), current);
            current.clear();
        }
    }
    return blocks;
}

// libtheora's own decoding of the blocks: the pictures in planar 4:2:0.
std::vector<VBytes> libtheoraDecode(const std::vector<std::pair<int, VBytes>>& blocks)
{
    std::map<int, VBytes> headers;
    std::vector<VBytes> pictures;
    theora_info info;
    theora_comment comment;
    theora_state state;
    bool open = false;
    int64_t number = 0;
    for (const auto& [type, data] : blocks) {
        if (type != THEORA_PICTURE_DATA) {
            // A repeated header replaces the earlier one of its type. Once the decoder is open,
            // later headers are stored but no longer used.
            headers[type] = data;
            continue;
        }
        if (!open) {
            theora_info_init(&info);
            theora_comment_init(&comment);
            // The stack sends comment, setup, identification, but libtheora wants the
            // identification header first. That is why headers are collected by type and handed
            // over only when the first picture arrives.
            for (int t : {THEORA_IDENTIFICATION, THEORA_COMMENT, THEORA_SETUP}) {
                ogg_packet op{};
                op.packet = headers[t].data();
                op.bytes = long(headers[t].size());
                // libtheora accepts the identification header only from a packet marked as the
                // beginning of the stream.
                op.b_o_s = t == THEORA_IDENTIFICATION;
                op.packetno = number++;
                EXPECT_EQ(theora_decode_header(&info, &comment, &op), 0) << t;
            }
            EXPECT_EQ(theora_decode_init(&state, &info), 0);
            open = true;
        }
        ogg_packet op{};
        // ogg_packet holds a non-const pointer, though the decoder only reads the data.
        op.packet = const_cast<unsigned char*>(data.data());
        op.bytes = long(data.size());
        // -1 means that no granule position is known.
        op.granulepos = -1;
        op.packetno = number++;
        yuv_buffer b{};
        // A block that does not decode adds no picture, which the caller notices as a count below
        // FRAMES.
        if (theora_decode_packetin(&state, &op) != 0 || theora_decode_YUVout(&state, &b) != 0) continue;
        VBytes yuv;
        // Rows are copied singly because the stride can differ from the visible width. The planes
        // belong to the decoder, so they are copied before the next packet goes in.
        for (int y = 0; y < b.y_height; ++y) yuv.insert(yuv.end(), b.y + y * b.y_stride, b.y + y * b.y_stride + b.y_width);
        for (unsigned char* plane : {b.u, b.v})
            for (int y = 0; y < b.uv_height; ++y) yuv.insert(yuv.end(), plane + y * b.uv_stride, plane + y * b.uv_stride + b.uv_width);
        pictures.push_back(yuv);
    }
    // The structures are initialised only with the first picture, so without one there is nothing
    // to clear. The state points to info and is therefore cleared first.
    if (open) {
        theora_clear(&state);
        theora_comment_clear(&comment);
        theora_info_clear(&info);
    }
    return pictures;
}

TEST(theoraStack, ThirtyPicturesDecodeAsLibtheoraDecodesTheSameBlocks)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    const auto reference = s.encodeAll();
    const auto& packets = s.sent.packets;
    // The headers went out at activation, when the encoder was opened at CIF and before every
    // key picture (a picture packet whose first two bits are clear).
    const auto blocks = blocksOf(packets);
    const std::vector<int> triple = {THEORA_COMMENT, THEORA_SETUP, THEORA_IDENTIFICATION};
    ASSERT_GE(blocks.size(), 6u);
    // Two rounds of the three headers, one from Activate and one from OpenEncoder.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(blocks[i].first, triple[i % 3]) << i;
    size_t keys = 0;
    for (size_t i = 6; i < blocks.size(); ++i) {
        if (blocks[i].first != THEORA_PICTURE_DATA || (blocks[i].second[0] & 0xC0) != 0) continue;
        ++keys;
        // Six opening headers and a triple of its own put a key picture at index 9 or later.
        // Without this check one at index 6 would pass on the headers of OpenEncoder.
        ASSERT_GE(i, 9u);
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(blocks[i - 3 + k].first, triple[k]) << i;
    }
    EXPECT_GE(keys, 1u);

    // Source against libtheora judges the encoder; libtheora against the own receiver, further
    // down, judges the decoder on the same blocks.
    const auto theirs = libtheoraDecode(blocksOf(packets));
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(reference, theirs), 30.0);

    cifStack receiver;
    ASSERT_TRUE(receiver.active);
    const auto ours = receiver.decode(packets);
    ASSERT_EQ(ours.size(), size_t(FRAMES));
    EXPECT_GE(worstPsnr(theirs, ours), 30.0);
    EXPECT_TRUE(receiver.stack.KeyPictureSeen());
    EXPECT_TRUE(receiver.stack.DecoderReady());
}

TEST(theoraStack, OddForeignAndLostPackets)
{
    cifStack s;
    ASSERT_TRUE(s.active);
    s.encodeAll();
    const std::vector<VBytes> packets = s.sent.packets;
    // The first picture in pieces, and one of its middle pieces.
    size_t lostPiece = 0;
    // Two neighbouring 0x80 pieces belong to one block, because a block ends with 0xC0, so the
    // second is a middle piece. 0 can stand for not found, as the result is at least 1.
    for (size_t i = 0; i + 1 < packets.size() && !lostPiece; ++i)
        if (typeOf(packets[i]) == THEORA_PICTURE_DATA && packets[i][16] == 0x80 && packets[i + 1][16] == 0x80) lostPiece = i + 1;
    ASSERT_NE(lostPiece, 0u) << "a CIF key picture takes several pieces";
    using edit = std::function<std::vector<VBytes>(std::vector<VBytes>)>;
    // Every edit works on its own copy of the one recording; pictures is how many a fresh receiver
    // should still deliver.
    struct row {
        const char* name;
        edit change;
        size_t pictures;
    } rows[] = {
        {"block count 0 read as 1",
         [](std::vector<VBytes> ps) {
             for (VBytes& p : ps)
                 if (p[16] == 0x41) p[16] = 0x40;
             return ps;
         },
         size_t(FRAMES)},
        {"unknown block types skipped",
         [](std::vector<VBytes> ps) {
             std::vector<VBytes> out;
             for (VBytes& p : ps) {
                 // The copy keeps the flags and data of the packet it precedes, so a receiver that
                 // joined it would spoil the block.
                 VBytes foreign = p;
                 foreign[17] = 77;
                 out.push_back(foreign);
                 out.push_back(p);
             }
             // Sequence numbers stay consecutive.
             for (size_t i = 0; i < out.size(); ++i) out[i][2] = uint8_t(i >> 8), out[i][3] = uint8_t(i);
             return out;
         },
         size_t(FRAMES)},
        {"headers of a foreign ident not used",
         [](std::vector<VBytes> ps) {
             // Only the identification header changes its ident, so the three headers no longer
             // belong together and no picture can be decoded.
             for (VBytes& p : ps)
                 if (typeOf(p) == THEORA_IDENTIFICATION) p[15] ^= 1;
             return ps;
         },
         0},
        {"a picture that lost a piece is dropped",
         [lostPiece](std::vector<VBytes> ps) {
             // The numbers are not closed up, so the receiver sees a gap. The row counts pictures
             // and does not measure their quality.
             ps.erase(ps.begin() + ptrdiff_t(lostPiece));
             return ps;
         },
         size_t(FRAMES - 1)},
        {"pictures before the headers are dropped",
         [](std::vector<VBytes> ps) {
             std::vector<VBytes> out;
             for (VBytes& p : ps)
                 if (typeOf(p) == THEORA_PICTURE_DATA) out.push_back(p);
             for (VBytes& p : ps)
                 if (typeOf(p) != THEORA_PICTURE_DATA) out.push_back(p);
             // Renumbered so that the new order does not look like packet loss: index 300 becomes
             // 01 2C.
             for (size_t i = 0; i < out.size(); ++i) out[i][2] = uint8_t(i >> 8), out[i][3] = uint8_t(i);
             return out;
         },
         0},
        {"cut packets",
         [](std::vector<VBytes> ps) {
             // Leaves the 20 header bytes and at most 5 of data, while the length field still
             // names the full piece. The minimum keeps shorter packets from growing.
             for (VBytes& p : ps) p.resize(std::min<size_t>(p.size(), 20 + 5));
             return ps;
         },
         0},
    };
    for (const row& r : rows) {
        cifStack receiver;
        ASSERT_TRUE(receiver.active);
        EXPECT_EQ(receiver.decode(r.change(packets)).size(), r.pictures) << r.name;
    }
}

// Sizes that are no multiple of 16 are coded in a larger frame and shown at their own size.
TEST(theoraStack, PicturesOfSvgaSizeRoundTrip)
{
    // 600 is 37.5 times 16, so the coded frame has 608 rows; 800 divides evenly.
    const int w = 800, h = 600;
    TheoraRTPStack sender{"theora", 0, "", 0, w, h, 98, 0, 0}, receiver{"theora", 0, "", 0, w, h, 98, 0, 0};
    test::videoPackets sent;
    for (TheoraRTPStack* s : {&sender, &receiver}) test::engineMode(*s);
    sent.attach(sender);
    ASSERT_TRUE(sender.Activate() && sender.OpenEncoder(w, h));
    // The receiver opens no encoder, unlike the one in cifStack: decoding needs Activate alone.
    ASSERT_TRUE(receiver.Activate());
    std::vector<VBytes> reference;
    for (int n = 0; n < 3; ++n) {
        const VBytes picture = test::movingPicture(n, w, h);
        reference.push_back(test::yuvOf(picture, w, h));
        EXPECT_GT(sender.EncodeFrame(picture.data(), int(picture.size())), 0);
    }
    std::vector<VBytes> ours;
    VBytes picture(VIDEO_MAX_PICTURE_BYTES);
    for (const VBytes& p : sent.packets) {
        int pw = 0, ph = 0;
        if (receiver.DecodeBuffer(p.data(), int(p.size()), picture.data(), &pw, &ph)) {
            EXPECT_EQ(pw, w);
            EXPECT_EQ(ph, h);
            ours.push_back(test::yuvOf(VBytes(picture.begin(), picture.begin() + w * h * 3), w, h));
        }
    }
    ASSERT_EQ(ours.size(), 3u);
    // Shown 8 rows off (the padding at the top) it would be about 33 dB.
    EXPECT_GE(worstPsnr(reference, ours, w, h), 37.0);
    sender.Deactivate();
    receiver.Deactivate();
}

// The theora codec is listed but never offered or agreed (its stream carries no RFC 5215
// configuration a standard receiver could decode): no call names it.
TEST(theoraCodecObject, IsListedButNotOffered)
{
    // h264 is the counterexample that shows isOffered can be true. Both names must still yield a
    // codec that creates a stack.
    for (const char* name : {"theora", "h264"}) {
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec && codec->createStack()) << name;
        EXPECT_EQ(codec->isOffered(), std::string(name) != "theora") << name;
    }
}

TEST(theoraCodecObject, PicturesTravelFromOneCodecObjectToAnother)
{
    test::picturesTravelFromOneCodecObjectToAnother<theora>();
}

} // namespace
} // namespace vq
