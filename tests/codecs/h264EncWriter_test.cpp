// The encoder's bit writer, NAL unit framing and parameter sets, byte for byte.
#include "codecs/h264/H264EncBitWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vq {
namespace {

// An encoder record with its writers and lists, without a picture size.
struct WriterFixture {
    WriterFixture() {
        e = std::make_unique<H264EncoderState>();
        encoderCreate(*e, ProcessorInfo{}, nullptr);
    }
    ~WriterFixture() { encoderDestroy(*e); }
    std::vector<uint8_t> lastNal() const {
        const H264NalUnitNode* n = e->coders[0].nalCurrent;
        return n ? std::vector<uint8_t>(n->data, n->data + n->size) : std::vector<uint8_t>{};
    }
    std::unique_ptr<H264EncoderState> e;
};

std::vector<uint8_t> bytesOf(const EncoderBitWriter& w) {
    return std::vector<uint8_t>(w.bufferStart, w.bufferStart + w.writeOffset);
}

TEST(H264EncWriterTest, ExpGolombCodesAreTheStandardOnes) {
    EncoderBitWriter w;
    ASSERT_TRUE(writerAllocate(w));
    // ue(0) = 1, ue(3) = 00100, se(4) = 0001000, se(-2) = 00101, then 15 bits of 0x7FFF and a
    // 32-bit value across a word boundary.
    putUe(w, 0);
    putUe(w, 3);
    putSe(w, 4);
    putSe(w, -2);
    putBits(w, 0x7FFF, 15);
    putBits(w, 0xDEADBEEF, 32);
    EXPECT_EQ(w.bitsWritten(), 1u + 5 + 7 + 5 + 15 + 32);
    putBits(w, 0, 32 - w.bitsUsed);
    // 1 00100 0001000 00101 111111111111111 (33 bits), DEADBEEF, zeros to the word's end
    const std::vector<uint8_t> expect{0x90, 0x41, 0x7F, 0xFF, 0xEF, 0x56, 0xDF, 0x77, 0x80, 0, 0, 0};
    EXPECT_EQ(bytesOf(w), expect);
    writerReset(w);
    putUe(w, 0xFFFFFFFEu); // 63 bits: 31 zeros, then 32 bits of 0xFFFFFFFF
    EXPECT_EQ(w.bitsWritten(), 63u);
    writerReset(w);
    putUe(w, 0xFFFFFFFFu); // 65 bits: 32 zeros, a one, 32 zeros
    putBits(w, 0x7F, 7);
    EXPECT_EQ(w.bitsWritten(), 72u);
    putBits(w, 0, 32 - w.bitsUsed);
    EXPECT_EQ(bytesOf(w), (std::vector<uint8_t>{0, 0, 0, 0, 0x80, 0, 0, 0, 0x7F, 0, 0, 0}));
    writerFree(w);
}

TEST(H264EncWriterTest, EmulationPreventionGuardsEveryStartCodePrefix) {
    struct Case {
        std::vector<uint8_t> in, out;
    };
    const Case cases[] = {
        {{0x21, 0x00, 0x00, 0x01}, {0x21, 0x00, 0x00, 0x03, 0x01}},
        {{0x21, 0x00, 0x00, 0x00}, {0x21, 0x00, 0x00, 0x03, 0x00}},
        {{0x21, 0x00, 0x00, 0x03}, {0x21, 0x00, 0x00, 0x03, 0x03}},
        {{0x21, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, {0x21, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x00}},
        {{0x21, 0x00, 0x00, 0x04}, {0x21, 0x00, 0x00, 0x04}},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
        {{0x21, 0x00, 0x01, 0x00, 0x01}, {0x21, 0x00, 0x01, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.in.size() * 2);
        out.resize(insertEmulationPrevention(c.in.data(), c.in.size(), out.data()));
        EXPECT_EQ(out, c.out);
    }
}

TEST(H264EncWriterTest, ParameterSetsCarryTheChosenFields) {
    WriterFixture f;
    H264EncoderState& e = *f.e;
    e.encodedWidth = 176;
    e.encodedHeight = 144;
    e.levelIdc = 51;
    ASSERT_EQ(findOrAddSps(e), 0);
    ASSERT_TRUE(writeSps(e, 0));
    EXPECT_EQ(f.lastNal(), (std::vector<uint8_t>{0, 0, 0, 1, 0x27, 0x42, 0xE0, 0x33, 0x95, 0xA0, 0xB1, 0x31}));
    e.coders[0].nalCurrent = nullptr;
    e.levelIdc = 20;
    ASSERT_TRUE(writeSps(e, 0));
    EXPECT_EQ(f.lastNal()[7], 0x14);
    e.coders[0].nalCurrent = nullptr;
    ASSERT_EQ(findOrAddPps(e), 0);
    ASSERT_TRUE(writePps(e, 0));
    EXPECT_EQ(f.lastNal(), (std::vector<uint8_t>{0, 0, 0, 1, 0x28, 0xCE, 0x38, 0x80}));
    // Without deblocking the picture parameter set says that slices carry the control fields.
    e.disableDeblockingIdc = 1;
    EXPECT_EQ(findOrAddPps(e), 1);
    e.coders[0].nalCurrent = nullptr;
    ASSERT_TRUE(writePps(e, 1));
    EXPECT_EQ(f.lastNal(), (std::vector<uint8_t>{0, 0, 0, 1, 0x28, 0x53, 0x8F, 0x20}));
}

TEST(H264EncWriterTest, AFullSpsTableGivesEntryZeroToTheNextSize) {
    WriterFixture f;
    H264EncoderState& e = *f.e;
    for (int i = 0; i < 32; ++i) {
        e.encodedWidth = 16 * (i + 1);
        e.encodedHeight = 16;
        EXPECT_EQ(findOrAddSps(e), i);
    }
    e.encodedWidth = 16 * 5;
    EXPECT_EQ(findOrAddSps(e), 4) << "a known size keeps its entry";
    e.encodedWidth = 16 * 40;
    EXPECT_EQ(findOrAddSps(e), 0);
    EXPECT_EQ(e.spsTable[0].widthInMbsMinus1, 39);
}

TEST(H264EncWriterTest, SlicesAreFramedWithTrailingBitsStartCodeAndHeadroom) {
    WriterFixture f;
    H264EncoderState& e = *f.e;
    EncoderBitWriter& w = e.coders[0].writer;
    // Byte-aligned RBSP: the trailing bits are a whole 0x80.
    putBits(w, 0x21, 8);
    ASSERT_TRUE(closeSlice(e, 0));
    EXPECT_EQ(f.lastNal(), (std::vector<uint8_t>{0, 0, 0, 1, 0x21, 0x80}));
    EXPECT_EQ(w.bitsWritten(), 0u) << "the writer starts again after a slice";
    // A pending skip run is written before the trailing bits; headroom bytes and no start code.
    e.headroom = 12;
    e.startCodes = 0;
    e.coders[0].pendingSkipRun = 3;
    putBits(w, 0x21, 8);
    ASSERT_TRUE(closeSlice(e, 0));
    const std::vector<uint8_t> nal = f.lastNal();
    ASSERT_EQ(nal.size(), 14u);
    EXPECT_EQ(nal[12], 0x21);
    EXPECT_EQ(nal[13], 0x24) << "mb_skip_run ue(3) = 00100, then the stop bit";
    EXPECT_EQ(e.coders[0].pendingSkipRun, 0u);
    EXPECT_EQ(e.coders[0].nalHead->next, e.coders[0].nalCurrent) << "the second unit gets its own node";
}

TEST(H264EncWriterTest, ASliceLargerThanTheWriterBufferGrowsIt) {
    WriterFixture f;
    H264EncoderState& e = *f.e;
    EncoderBitWriter& w = e.coders[0].writer;
    putBits(w, 0x21, 8);
    for (int i = 0; i < 40000; ++i) putBits(w, 0xA5A5A5A5u, 32);
    ASSERT_FALSE(w.failed);
    ASSERT_TRUE(closeSlice(e, 0));
    const std::vector<uint8_t> nal = f.lastNal();
    ASSERT_EQ(nal.size(), 4u + 1 + 160000 + 1);
    EXPECT_EQ(nal[4 + 1 + 159999], 0xA5);
    EXPECT_EQ(nal.back(), 0x80);
}

TEST(H264EncWriterTest, MvdBitsAreTheSignedCodeLengths) {
    uint8_t table[8192];
    buildMvdBits(table);
    const std::pair<int, int> cases[] = {{0, 1}, {1, 3}, {2, 5}, {3, 5}, {4, 7}, {8191, 27}};
    for (auto [j, bits] : cases) EXPECT_EQ(table[j], bits) << j;
}

} // namespace
} // namespace vq
