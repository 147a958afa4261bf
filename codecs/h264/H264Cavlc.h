#pragma once
// CAVLC residual blocks (ITU-T H.264 clause 9.2): the code tables, and one block read into a
// 16-value array in raster order.
#include "codecs/h264/BitReader.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vq {

// A prefix code decoded from a peek of the stream: count the leading zero bits, then look at the
// three bits after the first one. Every code of the tables below has at most three bits there;
// a code made of zeros only is kept aside.
class H264VlcTable {
public:
    struct Code {
        const char* bits; // "0001 01": blanks are ignored
        uint16_t value;
    };
    H264VlcTable(const Code* codes, int count);
    // The value of the next code, which is consumed; -1 (nothing consumed) for a code not in the table.
    int32_t read(BitReader& bits) const;
    // The code at the top of a 32-bit window: its value and length; value -1 when the window
    // starts with no code of the table.
    struct Match {
        int32_t value;
        int32_t length;
    };
    Match match(uint32_t window) const;
    // For checks of the table itself: whether the codes formed a prefix code that fits the layout.
    bool wellFormed() const { return wellFormed_; }

    // The code of a value, for writers: its bits (right-aligned) and length; length 0 when the
    // table has no code for it.
    struct Written {
        uint32_t bits = 0;
        uint8_t length = 0;
    };
    Written codeOf(uint16_t value) const { return value < codes_.size() ? codes_[value] : Written{}; }

private:
    struct Entry {
        uint8_t length = 0; // 0: no code
        uint16_t value = 0;
    };
    static constexpr int kMaxZeros = 16;
    std::array<Entry, kMaxZeros * 8> entries_{};
    uint8_t zeroCodeLength_ = 0;
    uint16_t zeroCodeValue_ = 0;
    bool wellFormed_ = true;
    std::array<Written, 128> codes_{};
};

inline H264VlcTable::Match H264VlcTable::match(uint32_t window) const {
    const int zeros = window ? __builtin_clz(window) : 32;
    if (zeroCodeLength_ && zeros >= zeroCodeLength_) return {zeroCodeValue_, zeroCodeLength_};
    if (zeros >= kMaxZeros) return {-1, 0};
    const uint32_t next = (window << (zeros + 1)) >> 29;
    const Entry& e = entries_[std::size_t(zeros) * 8 + next];
    if (!e.length) return {-1, 0};
    return {e.value, e.length};
}

inline int32_t H264VlcTable::read(BitReader& bits) const {
    const Match m = match(bits.peekBits(32));
    if (m.value >= 0) bits.readBits(m.length);
    return m.value;
}

// coeff_token value: TotalCoeff in the low 5 bits, TrailingOnes above them.
constexpr uint16_t coeffTokenValue(int trailingOnes, int totalCoeff) { return uint16_t(trailingOnes << 5 | totalCoeff); }

const H264VlcTable& coeffTokenTable(int ncClass); // classes 0 (nC 0-1), 1 (2-3), 2 (4-7)
const H264VlcTable& chromaDcCoeffTokenTable();
const H264VlcTable& totalZerosTable(int totalCoeff);         // 1..15
const H264VlcTable& chromaDcTotalZerosTable(int totalCoeff); // 1..3
const H264VlcTable& runBeforeTable(int zerosLeft);           // 1..7 (7: more than six)

// Table 9-4 for 4:2:0: coded_block_pattern of codeNum for Intra_4x4 and for Inter macroblocks.
extern const uint8_t kCbpIntra[48];
extern const uint8_t kCbpInter[48];

// The 4x4 zig-zag scan: raster position of scan position k.
extern const uint8_t kZigZag4x4[16];

// Reads one residual block of maxNumCoeff coefficients (16, 15 for AC blocks starting at scan
// position 1, 4 for chroma DC) with the given nC (-1 for chroma DC). Coefficients are written to
// out at their raster positions (for chroma DC: positions 0-3 in order); out is cleared first.
// Returns TotalCoeff, or -1 when the block's codes are not valid (what was placed stays).
int32_t readCavlcBlock(BitReader& bits, int32_t nC, int32_t maxNumCoeff, int16_t* out);

} // namespace vq
