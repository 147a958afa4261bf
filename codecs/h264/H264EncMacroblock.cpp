#include "codecs/h264/H264EncMacroblock.h"

#include "codecs/h264/H264Cavlc.h"
#include "codecs/h264/H264EncBitWriter.h"
#include "codecs/h264/H264EncInter.h"
#include "codecs/h264/H264EncIntra.h"
#include "codecs/h264/H264EncTransform.h"
#include "codecs/h264/H264Transform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

const uint8_t kMotionLambda[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                                   2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                                   16, 17, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

namespace {

constexpr int32_t kScratchPitch = 32;
constexpr int32_t kScratchColumn = 8; // the macroblock's first column in the scratch rows 1..16

// Coefficient layout of a coder: 16 luma blocks, 4 Cb, 4 Cr (scan order), the Intra 16x16 DC
// levels (raster order of the DC array), then the eight chroma DC levels.
constexpr int kCbOffset = 256, kDcOffset = 384, kChromaDcOffset = 400;

int blockX(int k) { return (k & 1) + 2 * ((k >> 2) & 1); }
int blockY(int k) { return ((k >> 1) & 1) + 2 * (k >> 3); }
int blockAt(int bx, int by) { return (bx & 1) | (by & 1) << 1 | (bx >> 1) << 2 | (by >> 1) << 3; }

const uint8_t* sourceLumaOf(const H264EncoderState& e, int32_t x, int32_t y) {
    return e.sourceLuma + 16 * (size_t(x) + size_t(y) * size_t(e.incomingWidth));
}
// The chroma planes follow the luma plane with pitch width / 2 and height / 2 rows each, so that
// nothing beyond the caller's block is read for odd sizes either.
const uint8_t* sourceChromaOf(const H264EncoderState& e, int32_t x, int32_t y, int component) {
    const size_t w = size_t(e.incomingWidth), cw = w / 2;
    const size_t plane = w * size_t(e.incomingHeight) + (component ? cw * size_t(e.incomingHeight / 2) : 0);
    return e.sourceLuma + plane + 8 * (size_t(y) * cw + size_t(x));
}

bool idrPicture(const H264EncoderState& e) { return e.sliceType == 2; }

// The predicted Intra 4x4 mode of block k (clause 8.3.1.1).
int32_t predictedIntra4x4Mode(H264EncoderState& e, const EncoderMacroblock& m, int32_t x, int32_t y,
                              const uint8_t* modes, int k) {
    const int bx = blockX(k), by = blockY(k);
    int32_t a, b;
    if (bx > 0) a = modes[blockAt(bx - 1, by)];
    else if (m.available & kAvailLeft) a = e.mbAt(x - 1, y).intra4x4Modes[blockAt(3, by)];
    else return 2;
    if (by > 0) b = modes[blockAt(bx, by - 1)];
    else if (m.available & kAvailTop) b = e.mbAt(x, y - 1).intra4x4Modes[blockAt(bx, 3)];
    else return 2;
    return std::min(a, b);
}

// Levels of a block in scan order into a raster block for the decoder's dequantiser.
void toRaster(const int16_t* scan, int16_t* raster, int first) {
    std::memset(raster, 0, 16 * sizeof(int16_t));
    for (int i = first; i < 16; ++i) raster[kZigZag4x4[i]] = scan[i];
}

void reconstructBlock(const int16_t* levels, int16_t dc, bool keepDc, int32_t qp, uint8_t* dst, int32_t stride) {
    int16_t block[16];
    toRaster(levels, block, keepDc ? 1 : 0);
    if (keepDc) block[0] = dc;
    dequantize4x4(block, qp, keepDc);
    addInverseTransform4x4(block, dst, stride);
}

void writeCoeffToken(EncoderBitWriter& w, int32_t nC, int trailingOnes, int total) {
    if (nC >= 8) {
        putBits(w, total ? uint32_t((total - 1) << 2 | trailingOnes) : 3u, 6);
        return;
    }
    const H264VlcTable& table = nC < 0 ? chromaDcCoeffTokenTable() : coeffTokenTable(nC < 2 ? 0 : nC < 4 ? 1 : 2);
    const H264VlcTable::Written code = table.codeOf(coeffTokenValue(trailingOnes, total));
    putBits(w, code.bits, code.length);
}

void writeCode(EncoderBitWriter& w, const H264VlcTable& table, int value) {
    const H264VlcTable::Written code = table.codeOf(uint16_t(value));
    putBits(w, code.bits, code.length);
}

void writeLevel(EncoderBitWriter& w, int32_t levelCode, int32_t suffixLength) {
    int32_t prefix, suffix, suffixBits;
    if (suffixLength == 0) {
        if (levelCode < 14) prefix = levelCode, suffix = 0, suffixBits = 0;
        else if (levelCode < 30) prefix = 14, suffix = levelCode - 14, suffixBits = 4;
        else prefix = 15, suffix = levelCode - 30, suffixBits = 12;
    } else if (levelCode < (15 << suffixLength)) {
        prefix = levelCode >> suffixLength;
        suffix = levelCode & ((1 << suffixLength) - 1);
        suffixBits = suffixLength;
    } else {
        prefix = 15;
        suffix = levelCode - (15 << suffixLength);
        suffixBits = 12;
    }
    putBits(w, 1, uint32_t(prefix + 1));
    if (suffixBits) putBits(w, uint32_t(suffix), uint32_t(suffixBits));
}

// nC of a block from the counts to its left (a) and above (b); -1 marks an unavailable one.
int32_t ncOf(int32_t a, int32_t b) {
    if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
    return a >= 0 ? a : b >= 0 ? b : 0;
}

} // namespace

void writeResidualBlock(EncoderBitWriter& w, const int16_t* coefficients, int32_t maxCoeff, int32_t nC) {
    int32_t levels[16], runs[16];
    int total = 0, zerosBefore = 0, last = -1;
    for (int i = maxCoeff - 1; i >= 0; --i) {
        if (coefficients[i] == 0) {
            if (total) ++runs[total - 1];
            continue;
        }
        if (last < 0) last = i;
        levels[total] = coefficients[i];
        runs[total] = 0;
        ++total;
    }
    if (total) zerosBefore = last + 1 - total;
    int trailingOnes = 0;
    while (trailingOnes < total && trailingOnes < 3 && std::abs(levels[trailingOnes]) == 1) ++trailingOnes;
    writeCoeffToken(w, nC, trailingOnes, total);
    if (!total) return;
    for (int i = 0; i < trailingOnes; ++i) putBits(w, levels[i] < 0 ? 1 : 0, 1);
    int32_t suffixLength = total > 10 && trailingOnes < 3 ? 1 : 0;
    for (int i = trailingOnes; i < total; ++i) {
        const int32_t level = levels[i];
        int32_t levelCode = level > 0 ? 2 * level - 2 : -2 * level - 1;
        if (i == trailingOnes && trailingOnes < 3) levelCode -= 2;
        writeLevel(w, levelCode, suffixLength);
        if (suffixLength == 0) suffixLength = 1;
        if (std::abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }
    if (total < maxCoeff)
        writeCode(w, nC < 0 ? chromaDcTotalZerosTable(total) : totalZerosTable(total), zerosBefore);
    int zerosLeft = zerosBefore;
    for (int i = 0; i < total - 1 && zerosLeft > 0; ++i) {
        writeCode(w, runBeforeTable(zerosLeft), runs[i]);
        zerosLeft -= runs[i];
    }
}

uint32_t intra16x16Cost(H264EncoderState& e, int32_t x, int32_t y, EncoderMacroblock& m,
                        MacroblockCodingRecord& coding) {
    uint8_t* mb = e.lumaOf(e.currentPicture) + 16 * (size_t(y) * size_t(e.lumaStride) + size_t(x));
    uint8_t dc = 0;
    const uint32_t r = intra16x16Decide(sourceLumaOf(e, x, y), e.incomingWidth, mb, e.lumaStride, m.available, &dc);
    coding.dcValue = dc;
    coding.intra16x16Choice = uint8_t((r & 3) + 10);
    return idrPicture(e) ? r >> 2 : (r >> 2) + 5u * kMotionLambda[m.qp];
}

uint32_t intra4x4Cost(H264EncoderState& e, int32_t x, int32_t y, uint32_t limit, EncoderMacroblock& m,
                      MacroblockCodingRecord& coding, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    limit = std::min(limit, coding.interCost);
    const int32_t qp = m.qp;
    const uint32_t lambda = kMotionLambda[qp];
    const uint32_t modeCost = 4 * lambda;
    uint8_t* scratch = c.intraScratch;
    const uint8_t* src = sourceLumaOf(e, x, y);
    for (int row = 0; row < 16; ++row)
        std::memcpy(scratch + (1 + row) * kScratchPitch + kScratchColumn, src + size_t(row) * size_t(e.incomingWidth),
                    16);
    const int32_t s = e.lumaStride;
    const uint8_t* mb = e.lumaOf(e.currentPicture) + 16 * (size_t(y) * size_t(s) + size_t(x));
    if (m.available & kAvailTop) std::memcpy(scratch + kScratchColumn - 1, mb - s - 1, 21);
    if (m.available & kAvailLeft)
        for (int row = 0; row < 16; ++row) scratch[(1 + row) * kScratchPitch + kScratchColumn - 1] = mb[row * s - 1];
    const uint16_t* multipliers = forwardQuantMultipliers(qp);
    const int32_t offset = quantOffset(qp, idrPicture(e)), shift = quantShift(qp);
    const H264EncKernelSet set = boundEncoderKernels();
    uint32_t cost = idrPicture(e) ? lambda : 4 * lambda;
    static constexpr int kRows[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    for (const auto& rowBlocks : kRows) {
        for (int k : rowBlocks) {
            const Intra4x4Kernel kernel = intra4x4KernelFor(k, m.available);
            const int32_t predicted = predictedIntra4x4Mode(e, m, x, y, coding.intraModes, k);
            uint8_t* block = scratch + (1 + 4 * blockY(k)) * kScratchPitch + kScratchColumn + 4 * blockX(k);
            uint16_t dc = 0;
            const uint32_t result =
                intra4x4Decide(kernel, set, block, kScratchPitch, block, kScratchPitch, predicted, modeCost, &dc);
            cost += result >> 4;
            const int32_t mode = int32_t(result & 15);
            coding.intraModes[k] = uint8_t(mode);
            int16_t residual[16];
            uint8_t source[16];
            for (int r = 0; r < 4; ++r) std::memcpy(source + 4 * r, block + r * kScratchPitch, 4);
            predictIntra4x4(block, kScratchPitch, mode, intra4x4Availability(kernel));
            for (int r = 0; r < 4; ++r)
                for (int col = 0; col < 4; ++col)
                    residual[4 * r + col] = int16_t(source[4 * r + col] - block[r * kScratchPitch + col]);
            forward4x4(residual);
            int16_t* levels = c.coefficients + 16 * k;
            const int32_t count = quantize4x4(residual, levels, multipliers, offset, shift);
            coding.lumaCounts[k] = uint8_t(count);
            if (count) reconstructBlock(levels, 0, false, qp, block, kScratchPitch);
        }
        if (cost > limit) return kH264EncNoCost;
    }
    return cost;
}

namespace {

// The chroma residual of both components in the coder's residual buffer: transform,
// quantisation, dropping of small AC residuals (inter components with a level count above 4
// always keep theirs) and reconstruction onto the prediction. Returns the chroma coded-block
// value 0, 1 or 2.
int32_t codeChromaResidual(H264EncoderState& e, MacroblockCodingRecord& coding, uint8_t* const* recon,
                           int32_t chromaQp, int32_t coder, bool intraRules) {
    EncoderCoder& c = e.coders[coder];
    const int32_t cs = e.lumaStride / 2;
    int16_t* res = c.residual + kCbOffset;
    forward4x4Blocks(res, 8);
    const uint16_t* multipliers = forwardQuantMultipliers(chromaQp);
    const int32_t offset = quantOffset(chromaQp, idrPicture(e)), shift = quantShift(chromaQp);
    int16_t* dcLevels = c.coefficients + kChromaDcOffset;
    const int32_t dcCount = chromaDcQuantiseBoth(res, dcLevels, multipliers, offset, shift, coding.chromaDcCounts);
    int16_t* ac = c.coefficients + kCbOffset;
    quantiseBlocks(res, ac, multipliers, offset, shift, 8, coding.chromaAcCounts);
    bool anyAc = false;
    bool componentAc[2] = {};
    for (int comp = 0; comp < 2; ++comp) {
        uint8_t* counts = coding.chromaAcCounts + 4 * comp;
        if (counts[0] | counts[1] | counts[2] | counts[3]) {
            const bool large = counts[0] > 4 || counts[1] > 4 || counts[2] > 4 || counts[3] > 4;
            if (!(large && !intraRules) && coefficientCost(ac + 64 * comp, 1) < 4) {
                std::memset(counts, 0, 4);
                std::memset(ac + 64 * comp, 0, 64 * sizeof(int16_t));
            } else {
                componentAc[comp] = anyAc = true;
            }
        }
    }
    for (int comp = 0; comp < 2; ++comp) {
        if (!componentAc[comp]) {
            chromaDcOnlyReconstruct(dcLevels + 4 * comp, recon[comp], chromaQp, cs);
            continue;
        }
        int16_t dc[4] = {dcLevels[4 * comp], dcLevels[4 * comp + 1], dcLevels[4 * comp + 2], dcLevels[4 * comp + 3]};
        chromaDcTransform(dc, chromaQp);
        for (int k = 0; k < 4; ++k)
            reconstructBlock(ac + 64 * comp + 16 * k, dc[k], true, chromaQp,
                             recon[comp] + 4 * (k >> 1) * cs + 4 * (k & 1), cs);
    }
    return anyAc ? 2 : dcCount ? 1 : 0;
}

// Chroma of an intra macroblock: mode decision, prediction, residual coding and reconstruction.
// Returns the chroma coded-block value 0, 1 or 2.
int32_t codeIntraChroma(H264EncoderState& e, EncoderMacroblock& m, MacroblockCodingRecord& coding, int32_t x,
                        int32_t y, int32_t chromaQp, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    const int32_t cs = e.lumaStride / 2;
    const size_t at = 8 * (size_t(y) * size_t(cs) + size_t(x));
    uint8_t* recon[2] = {e.cbOf(e.currentPicture) + at, e.crOf(e.currentPicture) + at};
    const uint8_t* src[2] = {sourceChromaOf(e, x, y, 0), sourceChromaOf(e, x, y, 1)};
    const int32_t srcStride = e.incomingWidth / 2;
    uint16_t costs[4] = {};
    for (int comp = 0; comp < 2; ++comp)
        chromaDecide(src[comp], srcStride, recon[comp], cs, m.available, costs, coding.chromaDc + 4 * comp);
    m.chromaMode = uint8_t(chromaModeOf(costs));
    const H264IntraAvailability a = macroblockAvailability(m.available);
    int16_t* res = c.residual + kCbOffset;
    for (int comp = 0; comp < 2; ++comp) {
        uint8_t pred[64];
        predictIntraChroma(pred, recon[comp], cs, m.chromaMode, a);
        for (int r = 0; r < 8; ++r) std::memcpy(recon[comp] + r * cs, pred + 8 * r, 8);
        residual8x8(src[comp], recon[comp], res + 64 * comp, srcStride, cs);
    }
    return codeChromaResidual(e, coding, recon, chromaQp, coder, true);
}

void codeIntra16x16Luma(H264EncoderState& e, EncoderMacroblock& m, MacroblockCodingRecord& coding, int32_t x,
                        int32_t y, int32_t qp, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    const int32_t s = e.lumaStride;
    uint8_t* mb = e.lumaOf(e.currentPicture) + 16 * (size_t(y) * size_t(s) + size_t(x));
    uint8_t pred[256];
    predictIntra16x16(pred, mb, s, coding.intra16x16Choice - 10, macroblockAvailability(m.available));
    for (int r = 0; r < 16; ++r) std::memcpy(mb + r * s, pred + 16 * r, 16);
    int16_t* res = c.residual;
    residual16x16(sourceLumaOf(e, x, y), mb, res, e.incomingWidth, s);
    forward4x4Blocks(res, 16);
    int16_t dc[16];
    for (int k = 0; k < 16; ++k) {
        dc[4 * blockY(k) + blockX(k)] = res[16 * k];
        res[16 * k] = 0;
    }
    const uint16_t* multipliers = forwardQuantMultipliers(qp);
    const int32_t offset = quantOffset(qp, idrPicture(e)), shift = quantShift(qp);
    int16_t* dcLevels = c.coefficients + kDcOffset;
    coding.dcCount = uint8_t(intra16x16DcQuantise(dc, dcLevels, multipliers, offset, shift));
    quantiseBlocks(res, c.coefficients, multipliers, offset, shift, 16, coding.lumaCounts);
    std::memcpy(dc, dcLevels, sizeof dc);
    intra16x16DcTransform(dc, qp);
    for (int k = 0; k < 16; ++k)
        reconstructBlock(c.coefficients + 16 * k, dc[4 * blockY(k) + blockX(k)], true, qp,
                         mb + 4 * blockY(k) * s + 4 * blockX(k), s);
    coding.intraModes[0] = coding.intra16x16Choice;
}

// The residual blocks of a macroblock after its mb_qp_delta; keeps the level counts that the
// neighbours' nC derivation reads.
void writeResidualLevels(H264EncoderState& e, EncoderMacroblock& m, const MacroblockCodingRecord& coding, int32_t x,
                         int32_t y, int32_t lumaMask, int32_t chromaCbp, bool intra16, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    EncoderBitWriter& w = c.writer;
    const uint32_t textureStart = w.bitsWritten();
    std::memcpy(m.lumaCounts, coding.lumaCounts, sizeof m.lumaCounts);
    std::memcpy(m.chromaCounts, coding.chromaAcCounts, sizeof m.chromaCounts);
    const bool leftOk = m.available & kAvailLeft, topOk = m.available & kAvailTop;
    const EncoderMacroblock* left = leftOk ? &e.mbAt(x - 1, y) : nullptr;
    const EncoderMacroblock* top = topOk ? &e.mbAt(x, y - 1) : nullptr;
    auto lumaNc = [&](int k) {
        const int bx = blockX(k), by = blockY(k);
        const int32_t a = bx ? coding.lumaCounts[blockAt(bx - 1, by)] : left ? left->lumaCounts[blockAt(3, by)] : -1;
        const int32_t b = by ? coding.lumaCounts[blockAt(bx, by - 1)] : top ? top->lumaCounts[blockAt(bx, 3)] : -1;
        return ncOf(a, b);
    };
    const int16_t* coefficients = e.coders[coder].coefficients;
    if (intra16) {
        int16_t dcScan[16];
        for (int i = 0; i < 16; ++i) dcScan[i] = coefficients[kDcOffset + kZigZag4x4[i]];
        writeResidualBlock(w, dcScan, 16, lumaNc(0));
    }
    for (int k = 0; k < 16; ++k) {
        if (!(lumaMask & (1 << (k >> 2)))) continue;
        if (intra16) writeResidualBlock(w, coefficients + 16 * k + 1, 15, lumaNc(k));
        else writeResidualBlock(w, coefficients + 16 * k, 16, lumaNc(k));
    }
    if (chromaCbp) {
        writeResidualBlock(w, coefficients + kChromaDcOffset, 4, -1);
        writeResidualBlock(w, coefficients + kChromaDcOffset + 4, 4, -1);
    }
    if (chromaCbp == 2) {
        for (int comp = 0; comp < 2; ++comp) {
            const uint8_t* leftCounts = left ? left->chromaCounts + 4 * comp : nullptr;
            const uint8_t* topCounts = top ? top->chromaCounts + 4 * comp : nullptr;
            const uint8_t* own = coding.chromaAcCounts + 4 * comp;
            for (int i = 0; i < 4; ++i) {
                const int bx = i & 1, by = i >> 1;
                const int32_t a = bx ? own[i - 1] : leftCounts ? leftCounts[2 * by + 1] : -1;
                const int32_t b = by ? own[i - 2] : topCounts ? topCounts[2 + bx] : -1;
                writeResidualBlock(w, coefficients + kCbOffset + 64 * comp + 16 * i + 1, 15, ncOf(a, b));
            }
        }
    }
    c.textureBits += w.bitsWritten() - textureStart;
}

void writeIntraMacroblock(H264EncoderState& e, EncoderMacroblock& m, const MacroblockCodingRecord& coding,
                          int32_t x, int32_t y, int32_t lumaMask, int32_t chromaCbp, int32_t qpDelta, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    EncoderBitWriter& w = c.writer;
    const uint32_t start = w.bitsWritten();
    const bool intra16 = m.kind == kMbIntra16x16;
    const bool pSlice = e.sliceType == 0;
    if (pSlice) putUe(w, c.pendingSkipRun);
    if (intra16) {
        const uint32_t t =
            1 + uint32_t(coding.intra16x16Choice - 10) + 4 * uint32_t(chromaCbp) + (lumaMask == 15 ? 12 : 0);
        putUe(w, pSlice ? t + 5 : t);
        std::memset(m.intra4x4Modes, 2, sizeof m.intra4x4Modes);
    } else {
        putUe(w, pSlice ? 5 : 0);
        for (int k = 0; k < 16; ++k) {
            const int32_t predicted = predictedIntra4x4Mode(e, m, x, y, coding.intraModes, k);
            const int32_t mode = coding.intraModes[k];
            if (mode == predicted) {
                putBits(w, 1, 1);
            } else {
                putBits(w, 0, 1);
                putBits(w, uint32_t(mode < predicted ? mode : mode - 1), 3);
            }
        }
        std::memcpy(m.intra4x4Modes, coding.intraModes, sizeof m.intra4x4Modes);
    }
    putUe(w, m.chromaMode);
    if (!intra16) {
        const int32_t cbp = lumaMask + 16 * chromaCbp;
        uint32_t code = 0;
        while (kCbpIntra[code] != cbp) ++code;
        putUe(w, code);
    }
    const bool residual = intra16 || lumaMask || chromaCbp;
    if (residual) putSe(w, qpDelta);
    c.headerBits += w.bitsWritten() - start;
    if (residual) writeResidualLevels(e, m, coding, x, y, lumaMask, chromaCbp, intra16, coder);
}

} // namespace

int32_t codeIntraMacroblock(H264EncoderState& e, EncoderMacroblock& m, MacroblockCodingRecord& coding, int32_t x,
                            int32_t y, int32_t qp, int32_t chromaQp, int32_t qpDelta, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    int32_t lumaMask = 0;
    if (m.kind == kMbIntra16x16) {
        codeIntra16x16Luma(e, m, coding, x, y, qp, coder);
        for (int k = 0; k < 16; ++k)
            if (coding.lumaCounts[k]) lumaMask = 15;
    } else {
        const int32_t s = e.lumaStride;
        uint8_t* mb = e.lumaOf(e.currentPicture) + 16 * (size_t(y) * size_t(s) + size_t(x));
        for (int r = 0; r < 16; ++r)
            std::memcpy(mb + r * s, c.intraScratch + (1 + r) * kScratchPitch + kScratchColumn, 16);
        for (int k = 0; k < 16; ++k)
            if (coding.lumaCounts[k]) lumaMask |= 1 << (k >> 2);
    }
    const int32_t chromaCbp = codeIntraChroma(e, m, coding, x, y, chromaQp, coder);
    m.codedBlocks = 0;
    for (int k = 0; k < 16; ++k)
        if (coding.lumaCounts[k]) m.codedBlocks |= 1u << k;
    writeIntraMacroblock(e, m, coding, x, y, lumaMask, chromaCbp, qpDelta, coder);
    c.pendingSkipRun = 0;
    return m.kind == kMbIntra4x4 && lumaMask == 0 && chromaCbp == 0 ? 1 : 0;
}

namespace {

void writeInterMacroblock(H264EncoderState& e, EncoderMacroblock& m, const MacroblockCodingRecord& coding, int32_t x,
                          int32_t y, int32_t lumaMask, int32_t chromaCbp, int32_t qpDelta, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    EncoderBitWriter& w = c.writer;
    const uint32_t start = w.bitsWritten();
    std::memset(m.intra4x4Modes, 2, sizeof m.intra4x4Modes);
    putUe(w, c.pendingSkipRun);
    const uint32_t mbType = (m.kind >> 16) & 15;
    putUe(w, mbType);
    if (mbType >= 3)
        for (int i = 0; i < 4; ++i) putUe(w, 0); // 8x8 sub-macroblocks
    // The vector differences in partition order; each predictor sees the earlier partitions.
    for (int32_t i = 0; i < partitionShape(m.kind).count; ++i) {
        const uint32_t predicted = partitionPredictor(e, x, y, m.kind, i, m.partitions[i].refIdx);
        putSe(w, m.partitions[i].mvX - int16_t(predicted & 0xFFFF));
        putSe(w, m.partitions[i].mvY - int16_t(predicted >> 16));
    }
    const int32_t cbp = lumaMask + 16 * chromaCbp;
    uint32_t code = 0;
    while (kCbpInter[code] != cbp) ++code;
    putUe(w, code);
    const bool residual = lumaMask || chromaCbp;
    if (residual) putSe(w, qpDelta);
    c.headerBits += w.bitsWritten() - start;
    if (residual) writeResidualLevels(e, m, coding, x, y, lumaMask, chromaCbp, false, coder);
}

} // namespace

int32_t codeInterMacroblock(H264EncoderState& e, EncoderMacroblock& m, int32_t x, int32_t y, int32_t qp,
                            int32_t chromaQp, int32_t qpDelta, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    MacroblockCodingRecord& coding = c.coding;
    const int32_t s = e.lumaStride, cs = s / 2;
    uint8_t* mb = e.lumaOf(e.currentPicture) + 16 * (size_t(y) * size_t(s) + size_t(x));
    const size_t chromaAt = 8 * (size_t(y) * size_t(cs) + size_t(x));
    uint8_t* recon[2] = {e.cbOf(e.currentPicture) + chromaAt, e.crOf(e.currentPicture) + chromaAt};
    // The reference planes with their borders: every vector of the search stays inside them.
    EncoderPictureBuffer* ref = e.referencePicture;
    const H264RefPlane luma{e.lumaOf(ref) - 16 * s - 16, s, s, e.encodedHeight + 32};
    const H264RefPlane cb{e.cbOf(ref) - 8 * cs - 8, cs, cs, e.encodedHeight / 2 + 16};
    const H264RefPlane cr{e.crOf(ref) - 8 * cs - 8, cs, cs, e.encodedHeight / 2 + 16};
    predictPartitionsLuma(m.kind, mb, s, luma, 16 * x + 16, 16 * y + 16, m.partitions);
    predictPartitionsChroma(m.kind, recon[0], recon[1], cs, cb, cr, 16 * x + 16, 16 * y + 16, m.partitions);
    int16_t* res = c.residual;
    residual16x16(sourceLumaOf(e, x, y), mb, res, e.incomingWidth, s);
    for (int comp = 0; comp < 2; ++comp)
        residual8x8(sourceChromaOf(e, x, y, comp), recon[comp], res + kCbOffset + 64 * comp, e.incomingWidth / 2,
                    cs);
    forward4x4Blocks(res, 16);
    const uint16_t* multipliers = forwardQuantMultipliers(qp);
    quantiseBlocks(res, c.coefficients, multipliers, quantOffset(qp, false), quantShift(qp), 16, coding.lumaCounts);
    // Small luma residuals are not worth their bits: per quadrant, then for the whole macroblock.
    int32_t lumaMask = 0, kept = 0;
    for (int q = 0; q < 4; ++q) {
        uint8_t* counts = coding.lumaCounts + 4 * q;
        if (!(counts[0] | counts[1] | counts[2] | counts[3])) continue;
        int32_t cost = 100;
        if (counts[0] <= 4 && counts[1] <= 4 && counts[2] <= 4 && counts[3] <= 4) {
            cost = coefficientCost(c.coefficients + 64 * q, 0);
            if (cost <= 4) {
                std::memset(counts, 0, 4);
                continue;
            }
        }
        kept += cost;
        lumaMask |= 1 << q;
    }
    if (kept <= 5) {
        std::memset(coding.lumaCounts, 0, sizeof coding.lumaCounts);
        lumaMask = 0;
    }
    for (int k = 0; k < 16; ++k)
        if (coding.lumaCounts[k])
            reconstructBlock(c.coefficients + 16 * k, 0, false, qp, mb + 4 * blockY(k) * s + 4 * blockX(k), s);
    const int32_t chromaCbp = codeChromaResidual(e, coding, recon, chromaQp, coder, false);
    m.codedBlocks = 0;
    for (int k = 0; k < 16; ++k)
        if (coding.lumaCounts[k]) m.codedBlocks |= 1u << k;
    const bool skip = m.kind == kMbPSkip;
    if (skip) m.kind = kMbP16x16;
    if (skip && lumaMask == 0 && chromaCbp == 0) {
        std::memset(m.intra4x4Modes, 2, sizeof m.intra4x4Modes);
        ++c.pendingSkipRun;
        return 2;
    }
    writeInterMacroblock(e, m, coding, x, y, lumaMask, chromaCbp, qpDelta, coder);
    c.pendingSkipRun = 0;
    return lumaMask == 0 && chromaCbp == 0 ? 1 : 0;
}

} // namespace vq
