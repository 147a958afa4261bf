#include "codecs/h264/H264Cavlc.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vq {

H264VlcTable::H264VlcTable(const Code* codes, int count) {
    for (int i = 0; i < count; ++i) {
        uint32_t pattern = 0;
        int length = 0;
        for (const char* c = codes[i].bits; *c; ++c) {
            if (*c == ' ') continue;
            pattern = pattern << 1 | uint32_t(*c == '1');
            ++length;
        }
        if (codes[i].value < codes_.size()) codes_[codes[i].value] = Written{pattern, uint8_t(length)};
        int zeros = 0;
        while (zeros < length && !((pattern >> (length - 1 - zeros)) & 1)) ++zeros;
        if (zeros == length) {
            if (zeroCodeLength_) wellFormed_ = false;
            zeroCodeLength_ = uint8_t(length);
            zeroCodeValue_ = codes[i].value;
            continue;
        }
        const int rest = length - zeros - 1;
        if (zeros >= kMaxZeros || rest > 3) {
            wellFormed_ = false;
            continue;
        }
        const uint32_t tail = pattern & ((1u << rest) - 1);
        for (uint32_t t = 0; t < (1u << (3 - rest)); ++t) {
            Entry& e = entries_[size_t(zeros) * 8 + ((tail << (3 - rest)) | t)];
            if (e.length) wellFormed_ = false; // two codes share a prefix
            e.length = uint8_t(length);
            e.value = codes[i].value;
        }
    }
    // The all-zero code must not be the prefix of another code.
    if (zeroCodeLength_)
        for (int z = zeroCodeLength_; z < kMaxZeros; ++z)
            for (int t = 0; t < 8; ++t)
                if (entries_[size_t(z) * 8 + t].length) wellFormed_ = false;
}

namespace {

using C = H264VlcTable::Code;
constexpr uint16_t T(int t1, int tc) { return coeffTokenValue(t1, tc); }

// Table 9-5, 0 <= nC < 2.
const C kCoeffToken0[] = {
    {"1", T(0, 0)},
    {"0001 01", T(0, 1)}, {"01", T(1, 1)},
    {"0000 0111", T(0, 2)}, {"0001 00", T(1, 2)}, {"001", T(2, 2)},
    {"0000 0011 1", T(0, 3)}, {"0000 0110", T(1, 3)}, {"0000 101", T(2, 3)}, {"0001 1", T(3, 3)},
    {"0000 0001 11", T(0, 4)}, {"0000 0011 0", T(1, 4)}, {"0000 0101", T(2, 4)}, {"0000 11", T(3, 4)},
    {"0000 0000 111", T(0, 5)}, {"0000 0001 10", T(1, 5)}, {"0000 0010 1", T(2, 5)}, {"0000 100", T(3, 5)},
    {"0000 0000 0111 1", T(0, 6)}, {"0000 0000 110", T(1, 6)}, {"0000 0001 01", T(2, 6)}, {"0000 0100", T(3, 6)},
    {"0000 0000 0101 1", T(0, 7)}, {"0000 0000 0111 0", T(1, 7)}, {"0000 0000 101", T(2, 7)}, {"0000 0010 0", T(3, 7)},
    {"0000 0000 0100 0", T(0, 8)}, {"0000 0000 0101 0", T(1, 8)}, {"0000 0000 0110 1", T(2, 8)}, {"0000 0001 00", T(3, 8)},
    {"0000 0000 0011 11", T(0, 9)}, {"0000 0000 0011 10", T(1, 9)}, {"0000 0000 0100 1", T(2, 9)}, {"0000 0000 100", T(3, 9)},
    {"0000 0000 0010 11", T(0, 10)}, {"0000 0000 0010 10", T(1, 10)}, {"0000 0000 0011 01", T(2, 10)}, {"0000 0000 0110 0", T(3, 10)},
    {"0000 0000 0001 111", T(0, 11)}, {"0000 0000 0001 110", T(1, 11)}, {"0000 0000 0010 01", T(2, 11)}, {"0000 0000 0011 00", T(3, 11)},
    {"0000 0000 0001 011", T(0, 12)}, {"0000 0000 0001 010", T(1, 12)}, {"0000 0000 0001 101", T(2, 12)}, {"0000 0000 0010 00", T(3, 12)},
    {"0000 0000 0000 1111", T(0, 13)}, {"0000 0000 0000 001", T(1, 13)}, {"0000 0000 0001 001", T(2, 13)}, {"0000 0000 0001 100", T(3, 13)},
    {"0000 0000 0000 1011", T(0, 14)}, {"0000 0000 0000 1110", T(1, 14)}, {"0000 0000 0000 1101", T(2, 14)}, {"0000 0000 0001 000", T(3, 14)},
    {"0000 0000 0000 0111", T(0, 15)}, {"0000 0000 0000 1010", T(1, 15)}, {"0000 0000 0000 1001", T(2, 15)}, {"0000 0000 0000 1100", T(3, 15)},
    {"0000 0000 0000 0100", T(0, 16)}, {"0000 0000 0000 0110", T(1, 16)}, {"0000 0000 0000 0101", T(2, 16)}, {"0000 0000 0000 1000", T(3, 16)},
};

// Table 9-5, 2 <= nC < 4.
const C kCoeffToken1[] = {
    {"11", T(0, 0)},
    {"0010 11", T(0, 1)}, {"10", T(1, 1)},
    {"0001 11", T(0, 2)}, {"0011 1", T(1, 2)}, {"011", T(2, 2)},
    {"0000 111", T(0, 3)}, {"0010 10", T(1, 3)}, {"0010 01", T(2, 3)}, {"0101", T(3, 3)},
    {"0000 0111", T(0, 4)}, {"0001 10", T(1, 4)}, {"0001 01", T(2, 4)}, {"0100", T(3, 4)},
    {"0000 0100", T(0, 5)}, {"0000 110", T(1, 5)}, {"0000 101", T(2, 5)}, {"0011 0", T(3, 5)},
    {"0000 0011 1", T(0, 6)}, {"0000 0110", T(1, 6)}, {"0000 0101", T(2, 6)}, {"0010 00", T(3, 6)},
    {"0000 0001 111", T(0, 7)}, {"0000 0011 0", T(1, 7)}, {"0000 0010 1", T(2, 7)}, {"0001 00", T(3, 7)},
    {"0000 0001 011", T(0, 8)}, {"0000 0001 110", T(1, 8)}, {"0000 0001 101", T(2, 8)}, {"0000 100", T(3, 8)},
    {"0000 0000 1111", T(0, 9)}, {"0000 0001 010", T(1, 9)}, {"0000 0001 001", T(2, 9)}, {"0000 0010 0", T(3, 9)},
    {"0000 0000 1011", T(0, 10)}, {"0000 0000 1110", T(1, 10)}, {"0000 0000 1101", T(2, 10)}, {"0000 0001 100", T(3, 10)},
    {"0000 0000 1000", T(0, 11)}, {"0000 0000 1010", T(1, 11)}, {"0000 0000 1001", T(2, 11)}, {"0000 0001 000", T(3, 11)},
    {"0000 0000 0111 1", T(0, 12)}, {"0000 0000 0111 0", T(1, 12)}, {"0000 0000 0110 1", T(2, 12)}, {"0000 0000 1100", T(3, 12)},
    {"0000 0000 0101 1", T(0, 13)}, {"0000 0000 0101 0", T(1, 13)}, {"0000 0000 0100 1", T(2, 13)}, {"0000 0000 0110 0", T(3, 13)},
    {"0000 0000 0011 1", T(0, 14)}, {"0000 0000 0010 11", T(1, 14)}, {"0000 0000 0011 0", T(2, 14)}, {"0000 0000 0100 0", T(3, 14)},
    {"0000 0000 0010 01", T(0, 15)}, {"0000 0000 0010 00", T(1, 15)}, {"0000 0000 0010 10", T(2, 15)}, {"0000 0000 0000 1", T(3, 15)},
    {"0000 0000 0001 11", T(0, 16)}, {"0000 0000 0001 10", T(1, 16)}, {"0000 0000 0001 01", T(2, 16)}, {"0000 0000 0001 00", T(3, 16)},
};

// Table 9-5, 4 <= nC < 8.
const C kCoeffToken2[] = {
    {"1111", T(0, 0)},
    {"0011 11", T(0, 1)}, {"1110", T(1, 1)},
    {"0010 11", T(0, 2)}, {"0111 1", T(1, 2)}, {"1101", T(2, 2)},
    {"0010 00", T(0, 3)}, {"0110 0", T(1, 3)}, {"0111 0", T(2, 3)}, {"1100", T(3, 3)},
    {"0001 111", T(0, 4)}, {"0101 0", T(1, 4)}, {"0101 1", T(2, 4)}, {"1011", T(3, 4)},
    {"0001 011", T(0, 5)}, {"0100 0", T(1, 5)}, {"0100 1", T(2, 5)}, {"1010", T(3, 5)},
    {"0001 001", T(0, 6)}, {"0011 10", T(1, 6)}, {"0011 01", T(2, 6)}, {"1001", T(3, 6)},
    {"0001 000", T(0, 7)}, {"0010 10", T(1, 7)}, {"0010 01", T(2, 7)}, {"1000", T(3, 7)},
    {"0000 1111", T(0, 8)}, {"0001 110", T(1, 8)}, {"0001 101", T(2, 8)}, {"0110 1", T(3, 8)},
    {"0000 1011", T(0, 9)}, {"0000 1110", T(1, 9)}, {"0001 010", T(2, 9)}, {"0011 00", T(3, 9)},
    {"0000 0111 1", T(0, 10)}, {"0000 1010", T(1, 10)}, {"0000 1101", T(2, 10)}, {"0001 100", T(3, 10)},
    {"0000 0101 1", T(0, 11)}, {"0000 0111 0", T(1, 11)}, {"0000 1001", T(2, 11)}, {"0000 1100", T(3, 11)},
    {"0000 0100 0", T(0, 12)}, {"0000 0101 0", T(1, 12)}, {"0000 0110 1", T(2, 12)}, {"0000 1000", T(3, 12)},
    {"0000 0011 01", T(0, 13)}, {"0000 0011 1", T(1, 13)}, {"0000 0100 1", T(2, 13)}, {"0000 0110 0", T(3, 13)},
    {"0000 0010 01", T(0, 14)}, {"0000 0011 00", T(1, 14)}, {"0000 0010 11", T(2, 14)}, {"0000 0010 10", T(3, 14)},
    {"0000 0001 01", T(0, 15)}, {"0000 0010 00", T(1, 15)}, {"0000 0001 11", T(2, 15)}, {"0000 0001 10", T(3, 15)},
    {"0000 0000 01", T(0, 16)}, {"0000 0001 00", T(1, 16)}, {"0000 0000 11", T(2, 16)}, {"0000 0000 10", T(3, 16)},
};

// Table 9-5, nC = -1.
const C kChromaDcToken[] = {
    {"01", T(0, 0)},
    {"0001 11", T(0, 1)}, {"1", T(1, 1)},
    {"0001 00", T(0, 2)}, {"0001 10", T(1, 2)}, {"001", T(2, 2)},
    {"0000 11", T(0, 3)}, {"0000 011", T(1, 3)}, {"0000 010", T(2, 3)}, {"0001 01", T(3, 3)},
    {"0000 10", T(0, 4)}, {"0000 0011", T(1, 4)}, {"0000 0010", T(2, 4)}, {"0000 000", T(3, 4)},
};

// Tables 9-7 and 9-8: total_zeros for TotalCoeff 1..15.
const C kTz1[] = {{"1", 0}, {"011", 1}, {"010", 2}, {"0011", 3}, {"0010", 4}, {"0001 1", 5}, {"0001 0", 6},
                  {"0000 11", 7}, {"0000 10", 8}, {"0000 011", 9}, {"0000 010", 10}, {"0000 0011", 11},
                  {"0000 0010", 12}, {"0000 0001 1", 13}, {"0000 0001 0", 14}, {"0000 0000 1", 15}};
const C kTz2[] = {{"111", 0}, {"110", 1}, {"101", 2}, {"100", 3}, {"011", 4}, {"0101", 5}, {"0100", 6}, {"0011", 7},
                  {"0010", 8}, {"0001 1", 9}, {"0001 0", 10}, {"0000 11", 11}, {"0000 10", 12}, {"0000 01", 13},
                  {"0000 00", 14}};
const C kTz3[] = {{"0101", 0}, {"111", 1}, {"110", 2}, {"101", 3}, {"0100", 4}, {"0011", 5}, {"100", 6}, {"011", 7},
                  {"0010", 8}, {"0001 1", 9}, {"0001 0", 10}, {"0000 01", 11}, {"0000 1", 12}, {"0000 00", 13}};
const C kTz4[] = {{"0001 1", 0}, {"111", 1}, {"0101", 2}, {"0100", 3}, {"110", 4}, {"101", 5}, {"100", 6},
                  {"0011", 7}, {"011", 8}, {"0010", 9}, {"0001 0", 10}, {"0000 1", 11}, {"0000 0", 12}};
const C kTz5[] = {{"0101", 0}, {"0100", 1}, {"0011", 2}, {"111", 3}, {"110", 4}, {"101", 5}, {"100", 6},
                  {"011", 7}, {"0010", 8}, {"0000 1", 9}, {"0001", 10}, {"0000 0", 11}};
const C kTz6[] = {{"0000 01", 0}, {"0000 1", 1}, {"111", 2}, {"110", 3}, {"101", 4}, {"100", 5},
                  {"011", 6}, {"010", 7}, {"0001", 8}, {"001", 9}, {"0000 00", 10}};
const C kTz7[] = {{"0000 01", 0}, {"0000 1", 1}, {"101", 2}, {"100", 3}, {"011", 4}, {"11", 5},
                  {"010", 6}, {"0001", 7}, {"001", 8}, {"0000 00", 9}};
const C kTz8[] = {{"0000 01", 0}, {"0001", 1}, {"0000 1", 2}, {"011", 3}, {"11", 4}, {"10", 5},
                  {"010", 6}, {"001", 7}, {"0000 00", 8}};
const C kTz9[] = {{"0000 01", 0}, {"0000 00", 1}, {"0001", 2}, {"11", 3}, {"10", 4}, {"001", 5},
                  {"01", 6}, {"0000 1", 7}};
const C kTz10[] = {{"0000 1", 0}, {"0000 0", 1}, {"001", 2}, {"11", 3}, {"10", 4}, {"01", 5}, {"0001", 6}};
const C kTz11[] = {{"0000", 0}, {"0001", 1}, {"001", 2}, {"010", 3}, {"1", 4}, {"011", 5}};
const C kTz12[] = {{"0000", 0}, {"0001", 1}, {"01", 2}, {"1", 3}, {"001", 4}};
const C kTz13[] = {{"000", 0}, {"001", 1}, {"1", 2}, {"01", 3}};
const C kTz14[] = {{"00", 0}, {"01", 1}, {"1", 2}};
const C kTz15[] = {{"0", 0}, {"1", 1}};

// Table 9-9a: chroma DC total_zeros for TotalCoeff 1..3.
const C kCdTz1[] = {{"1", 0}, {"01", 1}, {"001", 2}, {"000", 3}};
const C kCdTz2[] = {{"1", 0}, {"01", 1}, {"00", 2}};
const C kCdTz3[] = {{"1", 0}, {"0", 1}};

// Table 9-10: run_before for zerosLeft 1..6 and above 6.
const C kRb1[] = {{"1", 0}, {"0", 1}};
const C kRb2[] = {{"1", 0}, {"01", 1}, {"00", 2}};
const C kRb3[] = {{"11", 0}, {"10", 1}, {"01", 2}, {"00", 3}};
const C kRb4[] = {{"11", 0}, {"10", 1}, {"01", 2}, {"001", 3}, {"000", 4}};
const C kRb5[] = {{"11", 0}, {"10", 1}, {"011", 2}, {"010", 3}, {"001", 4}, {"000", 5}};
const C kRb6[] = {{"11", 0}, {"000", 1}, {"001", 2}, {"011", 3}, {"010", 4}, {"101", 5}, {"100", 6}};
const C kRb7[] = {{"111", 0}, {"110", 1}, {"101", 2}, {"100", 3}, {"011", 4}, {"010", 5}, {"001", 6},
                  {"0001", 7}, {"0000 1", 8}, {"0000 01", 9}, {"0000 001", 10}, {"0000 0001", 11},
                  {"0000 0000 1", 12}, {"0000 0000 01", 13}, {"0000 0000 001", 14}};

#define VQ_TABLE(codes) H264VlcTable(codes, int(sizeof(codes) / sizeof(codes[0])))

} // namespace

const uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

const H264VlcTable& coeffTokenTable(int ncClass) {
    static const H264VlcTable tables[3] = {VQ_TABLE(kCoeffToken0), VQ_TABLE(kCoeffToken1), VQ_TABLE(kCoeffToken2)};
    return tables[ncClass];
}

const H264VlcTable& chromaDcCoeffTokenTable() {
    static const H264VlcTable table = VQ_TABLE(kChromaDcToken);
    return table;
}

const H264VlcTable& totalZerosTable(int totalCoeff) {
    static const H264VlcTable tables[15] = {VQ_TABLE(kTz1),  VQ_TABLE(kTz2),  VQ_TABLE(kTz3),  VQ_TABLE(kTz4),
                                            VQ_TABLE(kTz5),  VQ_TABLE(kTz6),  VQ_TABLE(kTz7),  VQ_TABLE(kTz8),
                                            VQ_TABLE(kTz9),  VQ_TABLE(kTz10), VQ_TABLE(kTz11), VQ_TABLE(kTz12),
                                            VQ_TABLE(kTz13), VQ_TABLE(kTz14), VQ_TABLE(kTz15)};
    return tables[totalCoeff - 1];
}

const H264VlcTable& chromaDcTotalZerosTable(int totalCoeff) {
    static const H264VlcTable tables[3] = {VQ_TABLE(kCdTz1), VQ_TABLE(kCdTz2), VQ_TABLE(kCdTz3)};
    return tables[totalCoeff - 1];
}

const H264VlcTable& runBeforeTable(int zerosLeft) {
    static const H264VlcTable tables[7] = {VQ_TABLE(kRb1), VQ_TABLE(kRb2), VQ_TABLE(kRb3), VQ_TABLE(kRb4),
                                           VQ_TABLE(kRb5), VQ_TABLE(kRb6), VQ_TABLE(kRb7)};
    return tables[zerosLeft > 7 ? 6 : zerosLeft - 1];
}

namespace {

// A block's codes are read from a 64-bit window of the reader, refilled once more than half of it
// is used; the reader itself advances when the window refills and when the block ends.
#define VQ_CAVLC_INLINE inline __attribute__((always_inline))

class BlockBits {
public:
    explicit BlockBits(BitReader& bits) : bits_(bits), window_(bits.peek64()) {}
    // The next 32 bits, first bit highest.
    VQ_CAVLC_INLINE uint32_t peek() {
        if (used_ > 32) {
            bits_.skipBits(uint32_t(used_));
            window_ = bits_.peek64();
            used_ = 0;
        }
        return uint32_t((window_ << used_) >> 32);
    }
    VQ_CAVLC_INLINE void consume(int n) { used_ += n; }
    VQ_CAVLC_INLINE uint32_t read(int n) { // 1 <= n <= 32
        const uint32_t v = peek() >> (32 - n);
        used_ += n;
        return v;
    }
    VQ_CAVLC_INLINE int32_t read(const H264VlcTable& table) {
        const H264VlcTable::Match m = table.match(peek());
        if (m.value >= 0) used_ += m.length;
        return m.value;
    }
    // Hands the consumed bits back to the reader.
    void finish() {
        bits_.skipBits(uint32_t(used_));
        used_ = 0;
    }

private:
    BitReader& bits_;
    uint64_t window_;
    int used_ = 0;
};

// The tables of one block read, looked up once.
struct BlockTables {
    const H264VlcTable* coeffToken[3];
    const H264VlcTable* chromaDcToken;
    const H264VlcTable* totalZeros[15];
    const H264VlcTable* chromaDcTotalZeros[3];
    const H264VlcTable* runBefore[7]; // zerosLeft 1..6, then above 6
    // run_before for zerosLeft 1..6 by the next three bits, whose codes are all at most three
    // bits long and cover every pattern: the run in the low nibble, the code length above it.
    uint8_t shortRun[6][8];
};

const BlockTables& blockTables() {
    static const BlockTables t = [] {
        BlockTables b{};
        for (int i = 0; i < 3; ++i) b.coeffToken[i] = &coeffTokenTable(i);
        b.chromaDcToken = &chromaDcCoeffTokenTable();
        for (int i = 0; i < 15; ++i) b.totalZeros[i] = &totalZerosTable(i + 1);
        for (int i = 0; i < 3; ++i) b.chromaDcTotalZeros[i] = &chromaDcTotalZerosTable(i + 1);
        for (int i = 0; i < 7; ++i) b.runBefore[i] = &runBeforeTable(i + 1);
        for (int z = 0; z < 6; ++z)
            for (uint32_t t = 0; t < 8; ++t) {
                const H264VlcTable::Match m = b.runBefore[z]->match(t << 29);
                b.shortRun[z][t] = m.value >= 0 && m.value <= z + 1 && m.length <= 3 ? uint8_t(m.value | m.length << 4) : 0;
            }
        return b;
    }();
    return t;
}

int32_t readBlock(BlockBits& bits, const BlockTables& tables, int32_t nC, int32_t maxNumCoeff, int16_t* out) {
    const bool chromaDc = nC < 0;
    const int count = chromaDc ? 4 : 16;
    for (int i = 0; i < count; ++i) out[i] = 0;

    int32_t token;
    if (chromaDc) {
        token = bits.read(*tables.chromaDcToken);
    } else if (nC >= 8) {
        const uint32_t v = bits.read(6);
        token = v == 3 ? coeffTokenValue(0, 0) : coeffTokenValue(int(v & 3), int(v >> 2) + 1);
    } else {
        token = bits.read(*tables.coeffToken[nC < 2 ? 0 : nC < 4 ? 1 : 2]);
    }
    if (token < 0) return -1;
    const int totalCoeff = token & 31;
    const int trailingOnes = token >> 5;
    if (totalCoeff == 0) return 0;
    if (trailingOnes > totalCoeff || totalCoeff > maxNumCoeff) return -1;

    int32_t levels[16];
    // The sign bits of the trailing ones, first one highest.
    if (trailingOnes) {
        const uint32_t signs = bits.read(trailingOnes);
        for (int i = 0; i < trailingOnes; ++i) levels[i] = 1 - 2 * int32_t((signs >> (trailingOnes - 1 - i)) & 1);
    }
    int suffixLength = totalCoeff > 10 && trailingOnes < 3 ? 1 : 0;
    for (int i = trailingOnes; i < totalCoeff; ++i) {
        const uint32_t window = bits.peek();
        const int prefix = window ? __builtin_clz(window) : 32;
        int32_t levelCode;
        if (prefix < 14 || (prefix == 14 && suffixLength > 0)) {
            // level_prefix and a suffix of suffixLength bits, both in the window (at most 21 bits).
            levelCode = prefix << suffixLength;
            if (suffixLength) levelCode += int32_t((window << (prefix + 1)) >> (32 - suffixLength));
            bits.consume(prefix + 1 + suffixLength);
        } else {
            if (prefix > 15) return -1; // beyond the escape codes of 8-bit streams
            bits.consume(prefix + 1);
            levelCode = 15 << suffixLength;
            if (prefix == 14) levelCode = 14 + int32_t(bits.read(4)); // suffixLength 0
            else levelCode += int32_t(bits.read(12)) + (suffixLength == 0 ? 15 : 0);
        }
        if (i == trailingOnes && trailingOnes < 3) levelCode += 2;
        const int32_t magnitude = (levelCode + 2) >> 1;
        const int32_t negative = -(levelCode & 1);
        levels[i] = (magnitude ^ negative) - negative;
        if (suffixLength == 0) suffixLength = 1;
        if (magnitude > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }

    int zerosLeft = 0;
    if (totalCoeff < maxNumCoeff) {
        zerosLeft = bits.read(chromaDc ? *tables.chromaDcTotalZeros[totalCoeff - 1] : *tables.totalZeros[totalCoeff - 1]);
        if (zerosLeft < 0 || zerosLeft > maxNumCoeff - totalCoeff) return -1;
    }
    // The highest coefficient sits totalZeros above the lowest scan positions the others take,
    // each next one a run lower; the runs are read before anything is placed.
    const int start = maxNumCoeff == 15 ? 1 : 0;
    int position = start + totalCoeff - 1 + zerosLeft;
    int runs[16];
    int i = 0;
    for (; i < totalCoeff - 1 && zerosLeft > 0; ++i) {
        if (zerosLeft <= 6) {
            const uint8_t code = tables.shortRun[zerosLeft - 1][bits.peek() >> 29];
            if (code) {
                bits.consume(code >> 4);
                runs[i] = code & 15;
                zerosLeft -= code & 15;
                continue;
            }
        }
        const int run = bits.read(*tables.runBefore[zerosLeft > 7 ? 6 : zerosLeft - 1]);
        if (run < 0 || run > zerosLeft) return -1;
        runs[i] = run;
        zerosLeft -= run;
    }
    for (; i < totalCoeff - 1; ++i) runs[i] = 0;
    if (position >= count) return -1;
    for (i = 0; i < totalCoeff - 1; ++i) {
        out[chromaDc ? position : kZigZag4x4[position]] = static_cast<int16_t>(levels[i]);
        position -= 1 + runs[i];
    }
    out[chromaDc ? position : kZigZag4x4[position]] = static_cast<int16_t>(levels[totalCoeff - 1]);
    return totalCoeff;
}

} // namespace

int32_t readCavlcBlock(BitReader& bits, int32_t nC, int32_t maxNumCoeff, int16_t* out) {
    BlockBits window(bits);
    const int32_t n = readBlock(window, blockTables(), nC, maxNumCoeff, out);
    window.finish();
    return n;
}

} // namespace vq
