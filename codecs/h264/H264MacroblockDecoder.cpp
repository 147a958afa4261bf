#include "codecs/h264/H264MacroblockDecoder.h"

#include "codecs/h264/CDecoderH264.h"
#include "codecs/h264/H264Cavlc.h"
#include "codecs/h264/H264MotionScan.h"
#include "codecs/h264/H264Deblocking.h"
#include "codecs/h264/H264IntraPrediction.h"
#include "codecs/h264/H264Transform.h"
#include "codecs/h264/ProcessorInfo.h"
#include "codecs/h264/VED264DEC_CImage.h"
#include "codecs/h264/h264DecTrace.h"

#include <algorithm>
#include <cstring>

namespace vq {

// Table 9-4 for 4:2:0: coded_block_pattern of codeNum for Intra_4x4 and for Inter macroblocks.
const uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
const uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

namespace {

constexpr const char* kSource = "ved264dec";
constexpr const char* kResidualSource = "ved264dec_residual";

enum Neighbour { kLeft = 0, kTop = 1, kTopRight = 2, kTopLeft = 3 };

// Table 8-15.
int32_t chromaQpOf(int32_t qp, int32_t offset) {
    static constexpr uint8_t kHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                          36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    const int32_t qpi = std::clamp(qp + offset, 0, 51);
    return qpi < 30 ? qpi : kHigh[qpi - 30];
}

// luma4x4BlkIdx (decoding order) to the raster index 4 y + x of the block.
constexpr uint8_t kBlockRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

int16_t median3(int16_t a, int16_t b, int16_t c) {
    return static_cast<int16_t>(std::max(std::min(a, b), std::min(std::max(a, b), c)));
}

} // namespace

H264MbRecord& H264MacroblockDecoder::record(uint32_t address) { return d_.mbAt(address); }

H264MbRecord* H264MacroblockDecoder::neighbour(H264MbRecord& r, int which) {
    const ptrdiff_t w = static_cast<ptrdiff_t>(d_.picWidthInMbs) + 2;
    static constexpr int kDx[4] = {-1, 0, 1, -1};
    static constexpr int kDy[4] = {0, -1, -1, -1};
    return &r + kDy[which] * w + kDx[which];
}

bool H264MacroblockDecoder::available(const H264MbRecord& r, const H264MbRecord* n) const {
    return n->sliceStamp == r.sliceStamp && r.sliceStamp >= d_.sliceBase;
}

bool H264MacroblockDecoder::intraAvailable(const H264MbRecord& r, const H264MbRecord* n) const {
    if (!available(r, n)) return false;
    return !d_.sliceTable[static_cast<size_t>(d_.sliceOf(r))].constrainedIntraPred || isIntraKind(n->kind);
}

// ---------------------------------------------------------------------------------------------
// Slice data

int32_t H264MacroblockDecoder::decodeSliceData(uint32_t sliceIndex, int32_t sliceType) {
    const uint32_t first = static_cast<uint32_t>(d_.activePps->lastFirstMb);
    if (first >= d_.picSizeInMbs) {
        h264DecTrace(kSource, __LINE__, 2, "mbNum too high : seq parameter set is pb false");
        return h264code::kFirstMbOutside;
    }
    // The header keeps the QP as read; a slice whose QP lies outside 0..51 is not decoded, since
    // its macroblocks would scale their residuals past the tables.
    if (d_.sliceQp < 0 || d_.sliceQp > 51) {
        h264DecTrace(kSource, __LINE__, 2, "slice QP out of range");
        return h264code::kQpDelta;
    }
    updateSliceGroupMap(sliceIndex);
    ++sliceRun_; // the reference planes are looked up afresh for every slice
    if (services_) return decodeSliceThreaded(sliceIndex, sliceType);
    BitReader& bits = d_.bits;
    int64_t skipRun = -1;
    uint32_t a = first;
    while (a < d_.picSizeInMbs && d_.decodedMbCount < d_.picSizeInMbs) {
        H264MbRecord& r = record(a);
        if (skipRun < 0) {
            if (!bits.moreRbspData()) break;
            if (sliceType == 0) {
                skipRun = bits.readUe();
                if (bits.error()) break;
            }
        }
        // The slice ends before this macroblock, which may be one of a slice decoded earlier
        // (slices arrive in any order): its record stays as it is.
        if (skipRun <= 0 && !bits.moreRbspData()) break;
        r.codedBlockPattern = 0;
        d_.setSlice(r, static_cast<int32_t>(sliceIndex));
        if (skipRun <= 0) {
            if (decodeMacroblockLayer(a, sliceType, coefficients_) != h264code::kOk || bits.error() ||
                bits.remainingBits() < 0) {
                // The slice ends here; what it did not deliver is concealed later.
                r.sliceStamp = -1;
                break;
            }
        } else {
            predictPSkip(a);
        }
        --skipRun;
        reconstructMacroblock(a, coefficients_);
        ++d_.decodedMbCount;
        a = d_.nextMbInSliceGroup(a);
    }
    if (d_.decodedMbCount >= d_.picSizeInMbs) return deblockPicture();
    return h264code::kOk;
}

void H264MacroblockDecoder::updateSliceGroupMap(uint32_t sliceIndex) {
    const uint32_t w = d_.picWidthInMbs, h = d_.frameHeightInMbs;
    const bool resized = fmo.widthMbs != w || fmo.heightMapUnits != h;
    const H264PicParameterSet& pps = *d_.activePps;
    // A sequence start clears the map: a picture's first slice builds it again.
    const bool pictureStart = pps.num_slice_groups_minus1 > 0 && d_.decodedMbCount == 0;
    if (!d_.sliceGroupMapStale && !resized && !pictureStart) return;
    d_.sliceGroupMapStale = 0;
    if (d_.sliceGroupMap.size() < size_t(w) * h) return;
    uint8_t* map = d_.sliceGroupMap.data();
    const uint32_t groups = static_cast<uint32_t>(pps.num_slice_groups_minus1);
    if (!fmo.Init(groups, w, h, map) || groups == 0) return;
    const uint32_t direction = static_cast<uint32_t>(pps.slice_group_change_direction_flag);
    const uint32_t units0 = static_cast<uint32_t>(std::max(d_.sliceTable[sliceIndex].mapUnitsInSliceGroup0, 0));
    switch (pps.slice_group_map_type) {
    case 0: fmo.BuildInterleaved(map, pps.run_length_minus1.data()); break;
    case 1: fmo.BuildDispersed(map); break;
    case 2: fmo.BuildForeground(map, pps.top_left.data(), pps.bottom_right.data()); break;
    case 3: fmo.BuildBoxOut(map, direction, units0); break;
    case 4: fmo.BuildRasterScan(map, direction, units0); break;
    case 5: fmo.BuildWipe(map, direction, units0); break;
    case 6: fmo.BuildExplicit(map, pps.slice_group_id.data(), static_cast<uint32_t>(pps.slice_group_id.size())); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Macroblock layer

int32_t H264MacroblockDecoder::decodeMacroblockLayer(uint32_t address, int32_t sliceType,
                                                     MacroblockCoefficients& into) {
    BitReader& bits = d_.bits;
    H264MbRecord& r = record(address);
    uint32_t mbType = bits.readUe();
    if (sliceType == 2) mbType += 5;
    if (mbType > 30) return h264code::kMbType;
    r.coefficientCounts.fill(0);
    r.subMbType.fill(0);
    r.intraChromaPredMode = 0;
    bool intra16 = false;
    if (mbType <= 4) {
        if (int32_t code = readInterPrediction(r, static_cast<int32_t>(mbType))) return code;
        const uint32_t code = bits.readUe();
        if (code > 47) return h264code::kCodedBlockPattern;
        r.codedBlockPattern = kCbpInter[code];
    } else {
        r.refIdx.fill(-1);
        for (auto& v : r.mv) v = {0, 0};
        if (mbType == 5) {
            r.kind = kMbKindIntra4x4;
            if (int32_t code = readIntra4x4Modes(r)) return code;
            const uint32_t chroma = bits.readUe();
            // Checked like in Intra 16x16 macroblocks: there is no prediction for a larger value.
            if (chroma > 3) return h264code::kChromaPredMode;
            r.intraChromaPredMode = static_cast<int32_t>(chroma);
            const uint32_t code = bits.readUe();
            if (code > 47) return h264code::kCodedBlockPattern;
            r.codedBlockPattern = kCbpIntra[code];
            ++d_.intraMbCount;
        } else if (mbType <= 29) {
            r.kind = kMbKindIntra16x16;
            intra16 = true;
            const uint32_t chroma = bits.readUe();
            if (chroma > 3) return h264code::kChromaPredMode;
            r.intraChromaPredMode = static_cast<int32_t>(chroma);
            static constexpr uint8_t kCbp[6] = {0, 16, 32, 15, 31, 47};
            r.codedBlockPattern = kCbp[(mbType - 6) / 4];
            r.intra4x4Modes.fill(static_cast<int8_t>(10 + (mbType - 6) % 4));
            ++d_.intraMbCount;
        } else {
            h264DecTrace(kSource, __LINE__, 0, "PCM Mode not supported !");
            return h264code::kPcm;
        }
    }
    if (!intra16 && r.codedBlockPattern == 0) {
        r.qp = d_.sliceQp;
        r.qpC = d_.sliceQpC;
        return h264code::kOk;
    }
    const int32_t delta = bits.readSe();
    if (delta < -26 || delta > 25) return h264code::kQpDelta;
    d_.sliceQp = (d_.sliceQp + delta + 52) % 52;
    d_.sliceQpC = chromaQpOf(d_.sliceQp, d_.activePps->chroma_qp_index_offset);
    r.qp = d_.sliceQp;
    r.qpC = d_.sliceQpC;
    readResidual(r, into);
    return h264code::kOk;
}

int32_t H264MacroblockDecoder::readIntra4x4Modes(H264MbRecord& r) {
    BitReader& bits = d_.bits;
    H264MbRecord* left = neighbour(r, kLeft);
    H264MbRecord* top = neighbour(r, kTop);
    const bool constrained = d_.sliceTable[static_cast<size_t>(d_.sliceOf(r))].constrainedIntraPred != 0;
    auto outsideMode = [&](H264MbRecord* n, int raster) -> int {
        if (!available(r, n) || (constrained && !isIntraKind(n->kind))) return -1;
        if (n->kind != kMbKindIntra4x4) return 2;
        return n->intra4x4Modes[static_cast<size_t>(raster)];
    };
    for (int blk = 0; blk < 16; ++blk) {
        const int raster = kBlockRaster[blk];
        const int bx = raster & 3, by = raster >> 2;
        const int modeA = bx > 0 ? r.intra4x4Modes[static_cast<size_t>(raster - 1)] : outsideMode(left, raster + 3);
        const int modeB = by > 0 ? r.intra4x4Modes[static_cast<size_t>(raster - 4)] : outsideMode(top, raster + 12);
        int predicted = std::min(modeA, modeB);
        if (predicted < 0) predicted = 2;
        int mode = predicted;
        if (!bits.readBit()) {
            const int rem = static_cast<int>(bits.readBits(3));
            mode = rem < predicted ? rem : rem + 1;
        }
        r.intra4x4Modes[static_cast<size_t>(raster)] = static_cast<int8_t>(mode);
    }
    return h264code::kOk;
}

int32_t H264MacroblockDecoder::readRefIdx() {
    const int32_t n = d_.numRefIdxActiveMinus1;
    if (n <= 0) return 0;
    if (n == 1) return 1 - static_cast<int32_t>(d_.bits.readBit());
    const uint32_t v = d_.bits.readUe();
    return v >= 32 ? -1 : static_cast<int32_t>(v);
}

std::array<int16_t, 2> H264MacroblockDecoder::predictVector(H264MbRecord& r, int x, int y, int w, int32_t refIdx,
                                                            int shape) {
    struct N {
        bool ok = false;
        int32_t ref = -1;
        std::array<int16_t, 2> mv{0, 0};
    };
    // The 4x4 block at (bx, by) relative to the current macroblock, in it or in a neighbour.
    auto at = [&](int bx, int by) {
        N n;
        H264MbRecord* m = &r;
        if (by < 0) {
            m = neighbour(r, bx < 0 ? kTopLeft : bx >= 4 ? kTopRight : kTop);
            bx = (bx + 4) % 4;
            by = 3;
        } else if (bx < 0) {
            m = neighbour(r, kLeft);
            bx = 3;
        } else if (bx >= 4) {
            return n;
        }
        const int raster = 4 * by + bx;
        if (m == &r) {
            if (!(decodedBlocks_ & (1u << raster))) return n;
        } else if (!available(r, m)) {
            return n;
        }
        n.ok = true;
        if (isIntraKind(m->kind)) return n;
        n.ref = m->refIdx[static_cast<size_t>(raster)];
        n.mv = m->mv[static_cast<size_t>(raster)];
        return n;
    };
    N a = at(x - 1, y);
    N b = at(x, y - 1);
    N c = at(x + w, y - 1);
    if (!c.ok) c = at(x - 1, y - 1);
    if (shape == 1 && y == 0 && b.ref == refIdx) return b.mv;  // 16x8, upper
    if (shape == 1 && y != 0 && a.ref == refIdx) return a.mv;  // 16x8, lower
    if (shape == 2 && x == 0 && a.ref == refIdx) return a.mv;  // 8x16, left
    if (shape == 2 && x != 0 && c.ref == refIdx) return c.mv;  // 8x16, right
    if (!b.ok && !c.ok && a.ok) {
        b = a;
        c = a;
    }
    const int matches = (a.ref == refIdx) + (b.ref == refIdx) + (c.ref == refIdx);
    if (matches == 1) return a.ref == refIdx ? a.mv : b.ref == refIdx ? b.mv : c.mv;
    return {median3(a.mv[0], b.mv[0], c.mv[0]), median3(a.mv[1], b.mv[1], c.mv[1])};
}

int32_t H264MacroblockDecoder::readInterPrediction(H264MbRecord& r, int32_t mbType) {
    BitReader& bits = d_.bits;
    decodedBlocks_ = 0;
    r.kind = mbType == 0 ? 2048 : mbType == 1 ? 769 : mbType == 2 ? 513 : 515;
    r.refIdx.fill(-1);
    for (auto& v : r.mv) v = {0, 0};
    // Partitions as (x, y, w, h) in 4x4 blocks.
    struct Part {
        int x, y, w, h;
    };
    auto store = [&](const Part& p, int32_t ref, std::array<int16_t, 2> mv) {
        for (int yy = p.y; yy < p.y + p.h; ++yy)
            for (int xx = p.x; xx < p.x + p.w; ++xx) {
                const size_t i = static_cast<size_t>(4 * yy + xx);
                r.refIdx[i] = static_cast<int8_t>(ref);
                r.mv[i] = mv;
                decodedBlocks_ = static_cast<uint16_t>(decodedBlocks_ | (1u << i));
            }
    };
    auto readMvd = [&]() {
        const int32_t mx = bits.readSe();
        const int32_t my = bits.readSe();
        return std::array<int32_t, 2>{mx, my};
    };
    if (mbType <= 2) {
        const int parts = mbType == 0 ? 1 : 2;
        Part p[2];
        if (mbType == 0) p[0] = {0, 0, 4, 4};
        if (mbType == 1) p[0] = {0, 0, 4, 2}, p[1] = {0, 2, 4, 2};
        if (mbType == 2) p[0] = {0, 0, 2, 4}, p[1] = {2, 0, 2, 4};
        int32_t ref[2] = {0, 0};
        for (int i = 0; i < parts; ++i) {
            ref[i] = readRefIdx();
            if (ref[i] < 0) return h264code::kRefIdx;
        }
        std::array<int32_t, 2> mvd[2];
        for (int i = 0; i < parts; ++i) mvd[i] = readMvd();
        for (int i = 0; i < parts; ++i) {
            const auto pred = predictVector(r, p[i].x, p[i].y, p[i].w, ref[i], mbType);
            store(p[i], ref[i],
                  {static_cast<int16_t>(pred[0] + mvd[i][0]), static_cast<int16_t>(pred[1] + mvd[i][1])});
        }
        return h264code::kOk;
    }
    uint32_t sub[4];
    bool smaller = false;
    for (int q = 0; q < 4; ++q) {
        sub[q] = bits.readUe();
        if (sub[q] > 3) return h264code::kSubMbType;
        r.subMbType[static_cast<size_t>(q)] = static_cast<uint8_t>(sub[q] + 4);
        smaller = smaller || sub[q] != 0;
    }
    if (smaller) r.kind = 15;
    int32_t ref[4] = {0, 0, 0, 0};
    bool badRef = false;
    if (mbType == 3)
        for (int q = 0; q < 4; ++q) {
            ref[q] = readRefIdx();
            badRef = badRef || ref[q] < 0;
        }
    if (badRef) return h264code::kRefIdx;
    for (int q = 0; q < 4; ++q) {
        const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
        static constexpr int kW[4] = {2, 2, 1, 1};
        static constexpr int kH[4] = {2, 1, 2, 1};
        const int w = kW[sub[q]], h = kH[sub[q]];
        for (int yy = 0; yy < 2; yy += h)
            for (int xx = 0; xx < 2; xx += w) {
                const auto mvd = readMvd();
                const Part p{qx + xx, qy + yy, w, h};
                const auto pred = predictVector(r, p.x, p.y, p.w, ref[q], 0);
                store(p, ref[q], {static_cast<int16_t>(pred[0] + mvd[0]), static_cast<int16_t>(pred[1] + mvd[1])});
            }
    }
    return h264code::kOk;
}

namespace {

// Clears a record array of whole words with word stores: a library call costs more than the clear.
template <typename T, size_t N>
inline void clearWords(std::array<T, N>& a) {
    static_assert(sizeof a % 8 == 0 && sizeof a <= 32, "whole words");
    constexpr uint64_t zero = 0;
    auto* p = reinterpret_cast<unsigned char*>(a.data());
    std::memcpy(p, &zero, 8);
    std::memcpy(p + 8, &zero, 8);
    if constexpr (sizeof a > 16) {
        std::memcpy(p + 16, &zero, 8);
        std::memcpy(p + 24, &zero, 8);
    }
}

} // namespace

void H264MacroblockDecoder::predictPSkip(uint32_t address) {
    // The pipeline's parser leaves a field that keeps its value unwritten: the record's lines were
    // last read on the other workers' cores, and a line it writes must first come back from them.
    if (services_)
        predictPSkipRecord<true>(address);
    else
        predictPSkipRecord<false>(address);
}

template <bool keepSame>
void H264MacroblockDecoder::predictPSkipRecord(uint32_t address) {
    H264MbRecord& r = record(address);
    auto set = [](auto& field, const auto& value) {
        if (!keepSame || !(field == value)) field = value;
    };
    set(r.kind, kMbKindPSkip);
    set(r.subMbType, std::array<uint8_t, 4>{1, 0, 0, 0});
    set(r.qp, d_.sliceQp);
    set(r.qpC, d_.sliceQpC);
    set(r.codedBlockPattern, 0);
    if (!keepSame || r.coefficientCounts != std::array<uint8_t, 32>{}) clearWords(r.coefficientCounts);
    set(r.intraChromaPredMode, 0);
    decodedBlocks_ = 0;
    H264MbRecord* left = neighbour(r, kLeft);
    H264MbRecord* top = neighbour(r, kTop);
    std::array<int16_t, 2> mv{0, 0};
    const bool zeroLeft = available(r, left) && !isIntraKind(left->kind) && left->refIdx[3] == 0 &&
                          sameVector(left->mv[3], {0, 0});
    const bool zeroTop = available(r, top) && !isIntraKind(top->kind) && top->refIdx[12] == 0 &&
                         sameVector(top->mv[12], {0, 0});
    if (available(r, left) && available(r, top) && !zeroLeft && !zeroTop) {
        // predictVector of the whole macroblock with reference 0, its neighbours A and B known to be
        // there: A is block 3 of the left macroblock, B block 12 of the upper one, C block 12 of
        // the upper-right one or, where that is missing, D block 15 of the upper-left one.
        auto motion = [](const H264MbRecord& m, int raster, int32_t& ref) {
            if (isIntraKind(m.kind)) {
                ref = -1;
                return std::array<int16_t, 2>{0, 0};
            }
            ref = m.refIdx[static_cast<size_t>(raster)];
            return m.mv[static_cast<size_t>(raster)];
        };
        int32_t refA = -1, refB = -1, refC = -1;
        const std::array<int16_t, 2> a = motion(*left, 3, refA), b = motion(*top, 12, refB);
        std::array<int16_t, 2> c{0, 0};
        if (H264MbRecord* topRight = neighbour(r, kTopRight); available(r, topRight)) {
            c = motion(*topRight, 12, refC);
        } else if (H264MbRecord* topLeft = neighbour(r, kTopLeft); available(r, topLeft)) {
            c = motion(*topLeft, 15, refC);
        }
        const int matches = (refA == 0) + (refB == 0) + (refC == 0);
        if (matches == 1)
            mv = refA == 0 ? a : refB == 0 ? b : c;
        else
            mv = {median3(a[0], b[0], c[0]), median3(a[1], b[1], c[1])};
    }
    if (!keepSame || r.refIdx != std::array<int8_t, 16>{}) clearWords(r.refIdx);
    // The sixteen vectors as eight pairs of them, one word store each.
    const uint64_t pair = vectorWord(mv) | uint64_t(vectorWord(mv)) << 32;
    auto* vectors = reinterpret_cast<unsigned char*>(r.mv.data());
    static_assert(sizeof r.mv == 64, "sixteen vectors of two 16-bit components");
    if constexpr (keepSame) {
        bool same = true;
        for (int i = 0; i < 8; ++i) {
            uint64_t v;
            std::memcpy(&v, vectors + 8 * i, 8);
            same = same && v == pair;
        }
        if (same) return;
    }
    for (int i = 0; i < 8; ++i) std::memcpy(vectors + 8 * i, &pair, 8);
}

// ---------------------------------------------------------------------------------------------
// Residual

int32_t H264MacroblockDecoder::lumaNc(H264MbRecord& r, int bx, int by) {
    int32_t nA = 0, nB = 0;
    bool hasA = true, hasB = true;
    if (bx > 0) {
        nA = r.coefficientCounts[static_cast<size_t>(4 * by + bx - 1)];
    } else {
        H264MbRecord* n = neighbour(r, kLeft);
        hasA = available(r, n);
        if (hasA) nA = n->coefficientCounts[static_cast<size_t>(4 * by + 3)];
    }
    if (by > 0) {
        nB = r.coefficientCounts[static_cast<size_t>(4 * (by - 1) + bx)];
    } else {
        H264MbRecord* n = neighbour(r, kTop);
        hasB = available(r, n);
        if (hasB) nB = n->coefficientCounts[static_cast<size_t>(12 + bx)];
    }
    if (hasA && hasB) return (nA + nB + 1) >> 1;
    return hasA ? nA : hasB ? nB : 0;
}

int32_t H264MacroblockDecoder::chromaNc(H264MbRecord& r, int plane, int bx, int by) {
    const size_t base = static_cast<size_t>(16 + 4 * plane);
    int32_t nA = 0, nB = 0;
    bool hasA = true, hasB = true;
    if (bx > 0) {
        nA = r.coefficientCounts[base + static_cast<size_t>(2 * by)];
    } else {
        H264MbRecord* n = neighbour(r, kLeft);
        hasA = available(r, n);
        if (hasA) nA = n->coefficientCounts[base + static_cast<size_t>(2 * by + 1)];
    }
    if (by > 0) {
        nB = r.coefficientCounts[base + static_cast<size_t>(bx)];
    } else {
        H264MbRecord* n = neighbour(r, kTop);
        hasB = available(r, n);
        if (hasB) nB = n->coefficientCounts[base + static_cast<size_t>(2 + bx)];
    }
    if (hasA && hasB) return (nA + nB + 1) >> 1;
    return hasA ? nA : hasB ? nB : 0;
}

void H264MacroblockDecoder::readResidual(H264MbRecord& r, MacroblockCoefficients& c) {
    BitReader& bits = d_.bits;
    const bool intra16 = r.kind == kMbKindIntra16x16;
    const int32_t cbp = r.codedBlockPattern;
    if (cbp >> 4) {
        // A damaged block ends the reading below: what it leaves unread must not be an older
        // macroblock's coefficients.
        for (auto& b : c.chromaDc) b.fill(0);
        for (auto& b : c.chromaAc) b.fill(0);
    }
    if (intra16) {
        for (auto& b : c.luma) b.fill(0);
        // A damaged DC block ends the residual; the rest of the slice fails on its own.
        if (readCavlcBlock(bits, lumaNc(r, 0, 0), 16, c.lumaDc.data()) < 0) return;
    }
    for (int blk = 0; blk < 16; ++blk) {
        const int raster = kBlockRaster[blk];
        if (!(cbp & (1 << (blk >> 2)))) continue;
        const int32_t nC = lumaNc(r, raster & 3, raster >> 2);
        const int32_t n = readCavlcBlock(bits, nC, intra16 ? 15 : 16, c.luma[static_cast<size_t>(raster)].data());
        if (n < 0) {
            if (intra16) return;
            continue;
        }
        r.coefficientCounts[static_cast<size_t>(raster)] = static_cast<uint8_t>(n);
    }
    const int32_t chroma = cbp >> 4;
    if (chroma == 0) return;
    for (int plane = 0; plane < 2; ++plane)
        if (readCavlcBlock(bits, -1, 4, c.chromaDc[static_cast<size_t>(plane)].data()) < 0) return;
    if (chroma != 2) return;
    for (int plane = 0; plane < 2; ++plane)
        for (int b = 0; b < 4; ++b) {
            const int32_t n = readCavlcBlock(bits, chromaNc(r, plane, b & 1, b >> 1), 15,
                                             c.chromaAc[static_cast<size_t>(4 * plane + b)].data());
            if (n < 0) return;
            r.coefficientCounts[static_cast<size_t>(16 + 4 * plane + b)] = static_cast<uint8_t>(n);
        }
}

// ---------------------------------------------------------------------------------------------
// Reconstruction

void H264MacroblockDecoder::reconstructMacroblock(uint32_t address, const MacroblockCoefficients& c) {
    H264MbRecord& r = record(address);
    if (isIntraKind(r.kind)) {
        reconstructIntra(r, address, c);
        return;
    }
    if (r.kind == 2048 || r.kind == 769 || r.kind == 513 || r.kind == 515 || r.kind == 15 || r.kind == kMbKindPSkip) {
        reconstructInter(r, address, c);
        return;
    }
    h264DecTrace(kResidualSource, __LINE__, 0, "Unsupported Bloc Type !");
}

void H264MacroblockDecoder::reconstructChroma(H264MbRecord& r, uint8_t* cb, uint8_t* cr, int32_t cs,
                                              const MacroblockCoefficients& c) {
    const int32_t chroma = r.codedBlockPattern >> 4;
    const bool intra = isIntraKind(r.kind);
    // An inter macroblock without chroma residual keeps its prediction as it is.
    if (!intra && chroma == 0) return;
    H264IntraAvailability a;
    if (intra) {
        a.left = intraAvailable(r, neighbour(r, kLeft));
        a.top = intraAvailable(r, neighbour(r, kTop));
        a.topLeft = intraAvailable(r, neighbour(r, kTopLeft));
    }
    uint8_t* planes[2] = {cb, cr};
    for (int plane = 0; plane < 2; ++plane) {
        uint8_t pred[64];
        uint8_t* dst = planes[plane];
        if (intra && predictIntraChroma(pred, dst, cs, r.intraChromaPredMode, a))
            for (int y = 0; y < 8; ++y) std::memcpy(dst + y * cs, pred + 8 * y, 8);
        if (chroma == 0) continue;
        int16_t dc[4];
        std::copy(c.chromaDc[static_cast<size_t>(plane)].begin(), c.chromaDc[static_cast<size_t>(plane)].end(), dc);
        chromaDcTransform(dc, r.qpC);
        int16_t blocks[64];
        for (int b = 0; b < 4; ++b) {
            int16_t* block = blocks + 16 * b;
            std::copy(c.chromaAc[static_cast<size_t>(4 * plane + b)].begin(),
                      c.chromaAc[static_cast<size_t>(4 * plane + b)].end(), block);
            if (chroma == 2) dequantize4x4(block, r.qpC, true);
            block[0] = dc[b];
        }
        transformKernels().addQuad(blocks, dst, cs);
    }
}

void H264MacroblockDecoder::reconstructIntra(H264MbRecord& r, uint32_t address, const MacroblockCoefficients& c) {
    VED264DEC_CImage* picture = d_.currentPicture;
    if (!picture || !picture->samples) return;
    const int32_t s = d_.lumaStride;
    const int32_t cs = s / 2;
    const uint32_t mbX = address % d_.picWidthInMbs;
    const uint32_t mbY = address / d_.picWidthInMbs;
    uint8_t* y = picture->samples + d_.lumaOffset + ptrdiff_t(16 * mbY) * s + 16 * mbX;
    uint8_t* cb = picture->samples + d_.chromaUOffset + ptrdiff_t(8 * mbY) * cs + 8 * mbX;
    uint8_t* cr = picture->samples + d_.chromaVOffset + ptrdiff_t(8 * mbY) * cs + 8 * mbX;
    const bool left = intraAvailable(r, neighbour(r, kLeft));
    const bool top = intraAvailable(r, neighbour(r, kTop));
    const bool topLeft = intraAvailable(r, neighbour(r, kTopLeft));
    const bool topRight = intraAvailable(r, neighbour(r, kTopRight));

    if (r.kind == kMbKindIntra4x4) {
        for (int blk = 0; blk < 16; ++blk) {
            const int raster = kBlockRaster[blk];
            const int bx = raster & 3, by = raster >> 2;
            H264IntraAvailability a;
            a.left = bx > 0 || left;
            a.top = by > 0 || top;
            a.topLeft = bx > 0 && by > 0 ? true : bx > 0 ? top : by > 0 ? left : topLeft;
            if (by == 0) {
                a.topRight = bx < 3 ? top : topRight;
            } else if (bx < 3) {
                // Inside the macroblock: available when that block came earlier in decoding order.
                const int other = 4 * (by - 1) + bx + 1;
                for (int k = 0; k < blk; ++k) a.topRight = a.topRight || kBlockRaster[k] == other;
            }
            uint8_t* dst = y + 4 * by * s + 4 * bx;
            predictIntra4x4(dst, s, r.intra4x4Modes[static_cast<size_t>(raster)], a);
            if (r.codedBlockPattern & (1 << (blk >> 2)) && r.coefficientCounts[static_cast<size_t>(raster)]) {
                int16_t block[16];
                std::copy(c.luma[static_cast<size_t>(raster)].begin(), c.luma[static_cast<size_t>(raster)].end(), block);
                dequantize4x4(block, r.qp, false);
                transformKernels().add4x4(block, dst, s);
            }
        }
    } else {
        H264IntraAvailability a;
        a.left = left;
        a.top = top;
        a.topLeft = topLeft;
        uint8_t pred[256];
        if (predictIntra16x16(pred, y, s, r.intra4x4Modes[0] - 10, a))
            for (int row = 0; row < 16; ++row) std::memcpy(y + row * s, pred + 16 * row, 16);
        int16_t dc[16];
        std::copy(c.lumaDc.begin(), c.lumaDc.end(), dc);
        intra16x16DcTransform(dc, r.qp);
        const auto add4x4 = transformKernels().add4x4;
        for (int raster = 0; raster < 16; ++raster) {
            int16_t block[16];
            std::copy(c.luma[static_cast<size_t>(raster)].begin(), c.luma[static_cast<size_t>(raster)].end(), block);
            if (r.codedBlockPattern & 15) dequantize4x4(block, r.qp, true);
            block[0] = dc[raster];
            add4x4(block, y + 4 * (raster >> 2) * s + 4 * (raster & 3), s);
        }
    }
    reconstructChroma(r, cb, cr, cs, c);
}

// ---------------------------------------------------------------------------------------------
// Concealment

void H264MacroblockDecoder::concealMissing(uint32_t sliceIndex) {
    VED264DEC_CImage* current = d_.currentPicture;
    VED264DEC_CImage* previous = d_.previousPicture;
    const bool copy = current && previous && previous != current && current->samples && previous->samples &&
                      previous->sampleBytes() == current->sampleBytes();
    const int32_t s = d_.lumaStride;
    const int32_t cs = s / 2;
    for (uint32_t a = 0; a < d_.picSizeInMbs; ++a) {
        H264MbRecord& r = record(a);
        if (d_.sliceOf(r) != -1) continue;
        r = H264MbRecord{};
        r.kind = kMbKindPSkip;
        r.subMbType = {1, 0, 0, 0};
        r.refIdx.fill(0);
        r.qp = d_.sliceQp;
        r.qpC = d_.sliceQpC;
        d_.setSlice(r, static_cast<int32_t>(sliceIndex));
        if (!copy) continue;
        const uint32_t x = a % d_.picWidthInMbs, y = a / d_.picWidthInMbs;
        const ptrdiff_t luma = d_.lumaOffset + ptrdiff_t(16 * y) * s + 16 * x;
        for (int row = 0; row < 16; ++row)
            std::memcpy(current->samples + luma + row * s, previous->samples + luma + row * s, 16);
        for (int32_t base : {d_.chromaUOffset, d_.chromaVOffset}) {
            const ptrdiff_t chroma = base + ptrdiff_t(8 * y) * cs + 8 * x;
            for (int row = 0; row < 8; ++row)
                std::memcpy(current->samples + chroma + row * cs, previous->samples + chroma + row * cs, 8);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Deblocking

int32_t H264MacroblockDecoder::deblockPicture() {
    for (uint32_t a = 0; a < d_.picSizeInMbs; ++a) {
        const H264MbRecord& r = record(a);
        if (d_.sliceOf(r) < 0) continue;
        if (d_.sliceTable[static_cast<size_t>(d_.sliceOf(r))].disableDeblockingFilterIdc == 1) continue;
        if (int32_t code = deblockMacroblock(a)) return code;
    }
    return h264code::kOk;
}

int32_t H264MacroblockDecoder::deblockMacroblock(uint32_t address) {
    VED264DEC_CImage* picture = d_.currentPicture;
    if (!picture || !picture->samples) return h264code::kOk;
    H264MbRecord& r = record(address);
    const H264SliceRecord& slice = d_.sliceTable[static_cast<size_t>(d_.sliceOf(r))];
    const uint32_t mbX = address % d_.picWidthInMbs;
    const uint32_t mbY = address / d_.picWidthInMbs;
    H264MbRecord* left = neighbour(r, kLeft);
    H264MbRecord* top = neighbour(r, kTop);
    const bool sliceEdges = slice.disableDeblockingFilterIdc == 2;
    const bool filterLeft = mbX > 0 && !(sliceEdges && d_.sliceOf(*left) != d_.sliceOf(r));
    const bool filterTop = mbY > 0 && !(sliceEdges && d_.sliceOf(*top) != d_.sliceOf(r));
    if (r.qp > 51 || r.qpC > 51 || (mbX > 0 && (left->qp > 51 || left->qpC > 51)) ||
        (mbY > 0 && (top->qp > 51 || top->qpC > 51)))
        return h264code::kDeblockQp;

    H264DeblockQp qp;
    qp.qp = r.qp;
    qp.qpC = r.qpC;
    if (mbX > 0) {
        qp.leftQp = (r.qp + left->qp + 1) >> 1;
        qp.leftQpC = (r.qpC + left->qpC + 1) >> 1;
    }
    if (mbY > 0) {
        qp.topQp = (r.qp + top->qp + 1) >> 1;
        qp.topQpC = (r.qpC + top->qpC + 1) >> 1;
    }

    // A skipped macroblock beside skipped ones of the same motion (or beside edges left alone)
    // has no edge to filter: its blocks carry no coefficients and one reference and vector.
    if (r.kind == kMbKindPSkip) {
        const uint32_t motion = vectorWord(r.mv[0]);
        auto same = [&](const H264MbRecord* n, bool filtered) {
            return !filtered || (n->kind == kMbKindPSkip && n->refIdx[0] == r.refIdx[0] && vectorWord(n->mv[0]) == motion);
        };
        if (same(left, filterLeft) && same(top, filterTop)) return h264code::kOk;
    }
    uint8_t bsV[16], bsH[16];
    uint8_t any = 0;
    if (isIntraKind(r.kind)) {
        for (int q = 0; q < 16; ++q) {
            bsV[q] = (q & 3) ? 3 : filterLeft ? 4 : 0;
            bsH[q] = q >= 4 ? 3 : filterTop ? 4 : 0;
            any |= bsV[q] | bsH[q];
        }
    } else {
        any = interStrengths(r, filterLeft ? left : nullptr, filterTop ? top : nullptr, bsV, bsH);
    }
    // Edges of strength 0 stay as they are.
    if (!any) return h264code::kOk;
    const int32_t s = d_.lumaStride;
    const int32_t cs = s / 2;
    uint8_t* y = picture->samples + d_.lumaOffset + ptrdiff_t(16 * mbY) * s + 16 * mbX;
    uint8_t* cb = picture->samples + d_.chromaUOffset + ptrdiff_t(8 * mbY) * cs + 8 * mbX;
    uint8_t* cr = picture->samples + d_.chromaVOffset + ptrdiff_t(8 * mbY) * cs + 8 * mbX;
    vq::deblockMacroblock(bsV, bsH, y, cb, cr, s, slice.filterOffsetA, slice.filterOffsetB, qp);
    return h264code::kOk;
}

// ---------------------------------------------------------------------------------------------
// Worker pipeline: within a slice the parse worker reads macroblocks into a ring of entries, the
// reconstruction worker follows it macroblock by macroblock, and the deblocking worker filters
// each row once the row below it is reconstructed (intra prediction reads the unfiltered samples
// above it). Nobody waits for a batch to end: each waits only when the one before it has nothing
// new. Every start is joined before the slice returns, so a slice leaves no work behind.

H264MacroblockDecoder::~H264MacroblockDecoder() {
    if (!services_) return;
    for (Worker& w : workers_) {
        w.stop = true;
        start(w);
        join(w);
        services_->destroyThread(&w);
        services_->closeEvent(w.startEvent);
        services_->closeEvent(w.doneEvent);
    }
}

bool H264MacroblockDecoder::startWorkers(const ThreadServices* services) {
    if (services_ || !services || !services->createThread || !services->createEvent || !services->wait ||
        !services->signal || !services->closeEvent || !services->destroyThread)
        return false;
    services_ = services;
    void (H264MacroblockDecoder::*jobs[3])() = {&H264MacroblockDecoder::parseJob, &H264MacroblockDecoder::reconJob,
                                                &H264MacroblockDecoder::deblockJob};
    for (size_t i = 0; i < workers_.size(); ++i) {
        Worker& w = workers_[i];
        w.owner = this;
        w.job = jobs[i];
        w.startEvent = services->createEvent();
        w.doneEvent = services->createEvent();
        services->createThread(&w, &H264MacroblockDecoder::workerMain);
    }
    return true;
}

namespace {

constexpr int kSpins = 2000;

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until counter differs from seen: spins a few microseconds (a batch takes longer than the
// hand-off, so the other side is usually about to come), then sleeps on the event after saying so
// in sleeps. The other side signals the event only when it reads sleeps set after its counter
// moved (both sequentially consistent), so either this side sees the new count or it is woken; a
// signal it did not need leaves the auto-reset event set, and the loop takes that wake-up as a
// spurious one.
void awaitChange(const ThreadServices& services, const std::atomic<uint32_t>& counter, uint32_t seen,
                 std::atomic<bool>& sleeps, uint32_t event) {
    for (int i = 0; i < kSpins; ++i) {
        if (counter.load(std::memory_order_acquire) != seen) return;
        spinPause();
    }
    for (;;) {
        sleeps.store(true, std::memory_order_seq_cst);
        if (counter.load(std::memory_order_seq_cst) != seen) break;
        services.wait(event);
        sleeps.store(false, std::memory_order_relaxed);
        if (counter.load(std::memory_order_acquire) != seen) return;
    }
    sleeps.store(false, std::memory_order_relaxed);
}

void advance(const ThreadServices& services, std::atomic<uint32_t>& counter, const std::atomic<bool>& sleeps,
             uint32_t event) {
    counter.fetch_add(1, std::memory_order_seq_cst);
    if (sleeps.load(std::memory_order_seq_cst)) services.signal(event);
}

// Counts within a slice only grow; a - b as signed tells which is ahead.
bool reached(uint32_t count, uint32_t want) { return int32_t(count - want) >= 0; }

// The parser and the builder publish their counts every few macroblocks, and always before they wait.
constexpr uint32_t kPublishEvery = 16;
// A builder that caught up with the parser waits for this many macroblocks (or the slice's end)
// before it is woken, so that it does not sleep and wake for every published count.
constexpr uint32_t kBuilderGap = 32;

} // namespace

void H264MacroblockDecoder::workerMain(void* worker) {
    Worker& w = *static_cast<Worker*>(worker);
    const ThreadServices& services = *w.owner->services_;
    for (uint32_t taken = 0;; ++taken) {
        awaitChange(services, w.posted, taken, w.workerSleeps, w.startEvent);
        const bool stop = w.stop;
        if (!stop) (w.owner->*w.job)();
        advance(services, w.finished, w.decoderSleeps, w.doneEvent);
        if (stop) break;
    }
}

void H264MacroblockDecoder::start(Worker& w) { advance(*services_, w.posted, w.workerSleeps, w.startEvent); }

void H264MacroblockDecoder::join(Worker& w) {
    // Every start is joined before the next one: the job finished once finished reaches posted.
    const uint32_t posted = w.posted.load(std::memory_order_relaxed);
    const uint32_t finished = w.finished.load(std::memory_order_acquire);
    if (finished != posted) awaitChange(*services_, w.finished, posted - 1, w.decoderSleeps, w.doneEvent);
}

// The same protocol as awaitChange, inside a job: the worker's start event is free while its job
// runs (the decoder starts it again only after joining it), and a signal left over from here
// reaches the next wait for a start as a spurious wake-up.
void H264MacroblockDecoder::waitForProgress(Worker& self, const std::atomic<uint32_t>& counter, uint32_t want,
                                            const std::atomic<bool>& flag) {
    auto ready = [&] { return reached(counter.load(std::memory_order_acquire), want) || flag.load(std::memory_order_acquire); };
    for (int i = 0; i < kSpins; ++i) {
        if (ready()) return;
        spinPause();
    }
    self.wanted.store(want, std::memory_order_relaxed);
    for (;;) {
        self.workerSleeps.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ready()) break;
        services_->wait(self.startEvent);
    }
    self.workerSleeps.store(false, std::memory_order_relaxed);
}

void H264MacroblockDecoder::wakeFor(Worker& waiter, uint32_t count) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!waiter.workerSleeps.load(std::memory_order_seq_cst)) return;
    // A count of ~0 stands for a flag the waiter also watches (the end of the slice).
    if (count != ~0u && !reached(count, waiter.wanted.load(std::memory_order_relaxed))) return;
    services_->signal(waiter.startEvent);
}

void H264MacroblockDecoder::parseJob() {
    BitReader& bits = d_.bits;
    Worker& builder = workers_[1];
    const uint32_t ring = static_cast<uint32_t>(ringEntries_.size());
    const uint32_t room = d_.picSizeInMbs - std::min(d_.decodedMbCount, d_.picSizeInMbs);
    uint32_t done = 0, slot = 0;
    uint32_t builtSeen = 0;
    auto publish = [&] {
        parsed_.store(done, std::memory_order_release);
        wakeFor(builder, done);
    };
    for (uint32_t a = sliceFirst_; a < d_.picSizeInMbs && done < room; a = d_.nextMbInSliceGroup(a)) {
        if (done - builtSeen >= ring) {
            builtSeen = built_.load(std::memory_order_acquire);
            if (done - builtSeen >= ring) {
                publish();
                // The builder publishes before it waits, so it moves on to this count.
                waitForProgress(workers_[0], built_, done - ring + 1, reconDone_);
                builtSeen = built_.load(std::memory_order_acquire);
            }
        }
        H264MbRecord& r = record(a);
        if (skipRun_ < 0) {
            if (!bits.moreRbspData()) break;
            if (parseSliceType_ == 0) skipRun_ = bits.readUe();
        }
        // The record of a macroblock past the slice's end stays as it is (see decodeSliceData).
        if (skipRun_ <= 0 && !bits.moreRbspData()) break;
        if (r.codedBlockPattern != 0) r.codedBlockPattern = 0; // an unchanged line stays unwritten
        d_.setSlice(r, static_cast<int32_t>(parseSlice_));
        if (skipRun_ <= 0) {
            int32_t code = decodeMacroblockLayer(a, parseSliceType_, ringEntries_[slot]);
            if (!code && (bits.error() || bits.remainingBits() < 0)) code = h264code::kBadCode;
            if (code) {
                r.sliceStamp = -1;
                break;
            }
        } else {
            predictPSkip(a);
        }
        --skipRun_;
        if (++slot == ring) slot = 0;
        ++done;
        if (done % kPublishEvery == 0) publish();
    }
    parsed_.store(done, std::memory_order_release);
    parseDone_.store(true, std::memory_order_seq_cst);
    wakeFor(builder, ~0u);
}

void H264MacroblockDecoder::reconJob() {
    Worker& parser = workers_[0];
    Worker& filter = workers_[2];
    const uint32_t ring = static_cast<uint32_t>(ringEntries_.size());
    const int32_t w = static_cast<int32_t>(d_.picWidthInMbs);
    uint32_t done = 0, slot = 0;
    // The parser walks the same addresses: they are not handed over.
    uint32_t a = sliceFirst_;
    auto publish = [&] {
        built_.store(done, std::memory_order_release);
        wakeFor(parser, done);
    };
    for (;;) {
        uint32_t available = parsed_.load(std::memory_order_acquire);
        if (available == done) {
            publish();
            if (parseDone_.load(std::memory_order_acquire)) {
                available = parsed_.load(std::memory_order_acquire);
                if (available == done) break;
            } else {
                // Never more than the ring holds: a parser with a full ring waits for this one.
                waitForProgress(workers_[1], parsed_, done + std::min(kBuilderGap, ring), parseDone_);
                continue;
            }
        }
        while (done != available) {
            reconstructMacroblock(a, ringEntries_[slot]);
            // Only this worker counts while the row is incomplete; the filter that reads the
            // complete count reads the row's samples and records after it.
            std::atomic<int32_t>& row = rowProgress_[a / d_.picWidthInMbs];
            const int32_t built = row.load(std::memory_order_relaxed) + 1;
            row.store(built, std::memory_order_release);
            if (built == w) {
                const uint32_t rows = rowsCompleted_.load(std::memory_order_relaxed) + 1;
                rowsCompleted_.store(rows, std::memory_order_release);
                wakeFor(filter, rows);
            }
            if (++slot == ring) slot = 0;
            a = d_.nextMbInSliceGroup(a);
            if (++done % kPublishEvery == 0) publish();
        }
    }
    reconDone_.store(true, std::memory_order_seq_cst);
    wakeFor(filter, ~0u);
    wakeFor(parser, ~0u);
}

// Filters, from the first row not yet filtered, each row that is reconstructed and whose
// successor row is too (the last row needs none).
void H264MacroblockDecoder::deblockReadyRows() {
    const uint32_t w = d_.picWidthInMbs, h = d_.frameHeightInMbs;
    auto complete = [&](uint32_t row) { return rowProgress_[row].load(std::memory_order_acquire) == int32_t(w); };
    while (nextDeblockRow_ < h && complete(nextDeblockRow_) && (nextDeblockRow_ + 1 == h || complete(nextDeblockRow_ + 1))) {
        const uint32_t row = nextDeblockRow_;
        for (uint32_t a = row * w; a < (row + 1) * w; ++a) {
            const H264MbRecord& r = record(a);
            if (d_.sliceOf(r) < 0) continue;
            if (d_.sliceTable[static_cast<size_t>(d_.sliceOf(r))].disableDeblockingFilterIdc == 1) continue;
            if (deblockMacroblock(a)) break; // a damaged record stops this row
        }
        rowProgress_[row].store(-1, std::memory_order_relaxed);
        ++nextDeblockRow_;
        // The row above is final now (this row's top edge was its last change), and the last
        // row once filtered: their margins are filled here rather than after the picture.
        if (row > 0) extendedBands_ += extendBorderBand(d_.currentPicture, int32_t(row - 1));
        if (row + 1 == h) extendedBands_ += extendBorderBand(d_.currentPicture, int32_t(row));
    }
}

bool H264MacroblockDecoder::bordersExtended() const {
    return services_ && d_.frameHeightInMbs > 0 && extendedBands_ == d_.frameHeightInMbs;
}

void H264MacroblockDecoder::deblockJob() {
    for (;;) {
        const uint32_t rows = rowsCompleted_.load(std::memory_order_acquire);
        const bool last = reconDone_.load(std::memory_order_acquire);
        deblockReadyRows();
        if (last) break;
        waitForProgress(workers_[2], rowsCompleted_, rows + 1, reconDone_);
    }
}

int32_t H264MacroblockDecoder::decodeSliceThreaded(uint32_t sliceIndex, int32_t sliceType) {
    const uint32_t h = d_.frameHeightInMbs;
    if (d_.batchCapacity < 1) d_.batchCapacity = 3 * d_.picWidthInMbs;
    if (ringEntries_.size() < 2 * size_t(d_.batchCapacity)) {
        ringEntries_.resize(2 * size_t(d_.batchCapacity));
    }
    if (rowProgressRows_ < h) {
        rowProgress_ = std::make_unique<std::atomic<int32_t>[]>(h);
        rowProgressRows_ = h;
    }
    if (d_.decodedMbCount == 0) {
        for (uint32_t row = 0; row < h; ++row) rowProgress_[row].store(0, std::memory_order_relaxed);
        nextDeblockRow_ = 0;
        extendedBands_ = 0;
    }
    parseSlice_ = sliceIndex;
    parseSliceType_ = sliceType;
    skipRun_ = -1;
    sliceFirst_ = static_cast<uint32_t>(d_.activePps->lastFirstMb);
    parsed_.store(0, std::memory_order_relaxed);
    built_.store(0, std::memory_order_relaxed);
    rowsCompleted_.store(0, std::memory_order_relaxed);
    parseDone_.store(false, std::memory_order_relaxed);
    reconDone_.store(false, std::memory_order_relaxed);
    for (Worker& w : workers_) start(w);
    for (Worker& w : workers_) join(w);
    d_.decodedMbCount += parsed_.load(std::memory_order_relaxed);
    return h264code::kOk;
}

// ---------------------------------------------------------------------------------------------
// Decoder object entries

int32_t CDecoderH264::decodeSliceData(uint32_t sliceIndex, int32_t sliceType) {
    return macroblocks->decodeSliceData(sliceIndex, sliceType);
}

void CDecoderH264::concealMissing() { macroblocks->concealMissing(sliceCount); }

} // namespace vq
