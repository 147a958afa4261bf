// The bit reader over a NAL unit's RBSP: Exp-Golomb codes, emulation prevention, the end of the
// data and the packet size limit.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

// A reader over NAL unit payload bytes as they arrive (emulation prevention included).
BitReader loaded(const std::vector<uint8_t>& payload) {
    BitReader r;
    r.alloc(4096);
    r.loadNalPayload(payload.data(), uint32_t(payload.size()));
    return r;
}

// A reader over RBSP bytes, escaped as a NAL unit carries them.
BitReader loadedRbsp(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> nal = test::nalUnit(0, rbsp);
    nal.erase(nal.begin());
    return loaded(nal);
}

TEST(H264BitReaderTest, ExpGolombCodes) {
    // ue values written back to back, then read: small, word-crossing and the largest codes.
    const std::vector<uint32_t> values = {0, 1, 2, 3, 4, 7, 254, 255, 65534, 65535, 0x7FFFFFFF, 0xFFFFFFFE, 5};
    test::BitWriter w;
    for (uint32_t v : values) w.ue(v);
    w.trailing();
    BitReader r = loadedRbsp(w.bytes());
    for (uint32_t v : values) EXPECT_EQ(r.readUe(), v);
    EXPECT_FALSE(r.error());

    test::BitWriter s;
    for (uint32_t k = 0; k <= 4; ++k) s.ue(k);
    BitReader rs = loadedRbsp(s.bytes());
    for (int32_t expected : {0, 1, -1, 2, -2}) EXPECT_EQ(rs.readSe(), expected);
}

TEST(H264BitReaderTest, ThirtyTwoLeadingZerosAreAReadError) {
    BitReader r = loaded({0, 0, 0, 0, 0x80});
    r.readUe();
    EXPECT_TRUE(r.error());
}

TEST(H264BitReaderTest, FixedLengthReadsCrossWords) {
    BitReader r = loaded({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
    EXPECT_EQ(r.readBits(4), 0x1u);
    EXPECT_EQ(r.peekBits(32), 0x23456789u);
    EXPECT_EQ(r.readBits(32), 0x23456789u);
    EXPECT_EQ(r.readBits(28), 0xABCDEF0u);
    EXPECT_EQ(r.readBits(32), 0u) << "past the data every bit reads zero";
    EXPECT_EQ(r.readBits(32), 0u);
}

TEST(H264BitReaderTest, EmulationPreventionBytesAreRemoved) {
    struct Case {
        std::vector<uint8_t> nal;
        std::vector<uint8_t> rbsp;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},
        {{0x11, 0x00, 0x00, 0x03, 0x03, 0x80}, {0x11, 0x00, 0x00, 0x03, 0x80}},
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, 0x00, 0x03, 0x66}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, 0x00, 0x66}},
        {{0x11, 0x00, 0x00}, {0x11, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        BitReader r = loaded(c.nal);
        EXPECT_EQ(r.endOffset(), c.rbsp.size());
        for (uint8_t b : c.rbsp) EXPECT_EQ(r.readBits(8), b);
    }
}

TEST(H264BitReaderTest, ShorterPayloadAfterALongerOneReadsZeroBehindItsEnd) {
    BitReader r;
    r.alloc(4096);
    const std::vector<uint8_t> longer(40, 0xFF), shorter = {0x81, 0x42};
    r.loadNalPayload(longer.data(), uint32_t(longer.size()));
    r.loadNalPayload(shorter.data(), uint32_t(shorter.size()));
    EXPECT_EQ(r.peekBits(32), 0x81420000u);
    EXPECT_EQ(r.peek64(), 0x8142000000000000ull);
}

TEST(H264BitReaderTest, SixtyFourBitWindowAndSkips) {
    BitReader r = loaded({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11});
    EXPECT_EQ(r.peek64(), 0x123456789ABCDEF0ull);
    r.readBits(4);
    EXPECT_EQ(r.peek64(), 0x23456789ABCDEF01ull);
    r.readBits(28); // at a word boundary with the current word used up
    EXPECT_EQ(r.peek64(), 0x9ABCDEF011000000ull);
    r.skipBits(40);
    EXPECT_EQ(r.peek64(), 0x0ull);
    EXPECT_EQ(r.remainingBits(), 0);
    r.skipBits(64);
    EXPECT_EQ(r.remainingBits(), -64) << "skips past the data are counted like reads";
}

TEST(H264BitReaderTest, MoreRbspDataStopsAtTheStopBit) {
    struct Case {
        std::vector<uint8_t> bytes;
        int skip;
        bool more;
    };
    const std::vector<Case> cases = {
        {{0x80}, 0, false},       // only the stop bit
        {{0xC0}, 0, true},        // a data bit, then the stop bit
        {{0x40}, 0, true},        // a zero data bit, then the stop bit
        {{0xC0}, 1, false},
        {{0x12, 0x80}, 0, true},  // 16 bits left: true without looking
        {{0x12, 0x80}, 8, false},
        {{0x12, 0x80}, 16, false}, // nothing left
    };
    for (const Case& c : cases) {
        BitReader r = loaded(c.bytes);
        if (c.skip) r.readBits(c.skip);
        EXPECT_EQ(r.moreRbspData(), c.more) << int(c.bytes[0]) << " after " << c.skip;
    }
}

TEST(H264BitReaderTest, SeekToTrailingBitsFindsTheStopBit) {
    BitReader r = loaded({0xAB, 0xCD, 0x11, 0x18});
    r.seekToTrailingBits();
    EXPECT_EQ(r.readBit(), 1u);
    EXPECT_EQ(r.skipToByte(), 1);
    EXPECT_FALSE(r.moreRbspData());
}

TEST(H264BitReaderTest, PayloadLimitOfTheReader) {
    test::TraceCapture trace;
    test::TestDecoder dec;
    // 262132 payload bytes fit the reader; one more does not.
    for (const auto& [payload, status] : std::vector<std::pair<size_t, int32_t>>{{262132, 1000}, {262133, 1}}) {
        std::vector<uint8_t> nal(payload + 1, 0x11);
        nal[0] = 0x1E;
        trace.clear();
        EXPECT_EQ(dec.decode(nal), status) << payload;
        EXPECT_EQ(trace.count("taille max atteinte 65535"), status == 1 ? 1u : 0u);
    }
}

} // namespace
} // namespace vq
