// Inter macroblock reconstruction: motion-compensated prediction of every partition from its
// reference picture, then the residual of the coded 4x4 blocks added on top.
#include "codecs/h264/CDecoderH264.h"
#include "codecs/h264/H264InterPrediction.h"
#include "codecs/h264/H264MacroblockDecoder.h"
#include "codecs/h264/H264MotionScan.h"
#include "codecs/h264/H264Transform.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

bool usable(const VED264DEC_CImage* p, const VED264DEC_CImage* current) {
    return p && p != current && p->samples && p->sampleBytes() == current->sampleBytes();
}

} // namespace

static_assert(kRefListSize == 33, "one reference entry per list index");

const H264RefPicture* H264MacroblockDecoder::lookUpReference(const H264SliceRecord* slice, int32_t refIdx) {
    VED264DEC_CImage* picture = d_.currentPicture;
    // The reference picture of an index; a missing one falls back to the most recent picture.
    auto reference = [&](bool& fallback) -> const VED264DEC_CImage* {
        const VED264DEC_CImage* p = nullptr;
        fallback = false;
        if (d_.imagePool && refIdx >= 0 && refIdx < kRefListSize) {
            const int32_t distance = slice && slice->refList ? slice->refList[refIdx] : refIdx + 1;
            if (distance > 0) p = d_.imagePool->Get(-distance);
            if (usable(p, picture) && p->reference) return p;
            p = d_.imagePool->Get(-1);
        }
        fallback = true;
        return usable(p, picture) ? p : nullptr;
    };
    if (refIdx < 0 || refIdx >= kRefListSize) {
        picture->damage = std::max<int32_t>(picture->damage, 1);
        return nullptr;
    }
    // Within a slice the list, the pool and the pictures' reference marks stay as they are.
    if (referencesRun_ != sliceRun_ || referencesSlice_ != slice) {
        for (ReferenceEntry& e : references_) e.state = 0;
        referencesRun_ = sliceRun_;
        referencesSlice_ = slice;
    }
    ReferenceEntry& e = references_[static_cast<size_t>(refIdx)];
    if (e.state == 0) {
        bool fallback = false;
        const VED264DEC_CImage* ref = reference(fallback);
        e.fallback = fallback;
        e.state = ref ? 1 : 2;
        if (ref) {
            const int32_t s = d_.lumaStride, cs = s / 2;
            const int32_t width = static_cast<int32_t>(16 * d_.picWidthInMbs);
            const int32_t height = static_cast<int32_t>(16 * (d_.picSizeInMbs / d_.picWidthInMbs));
            e.planes = {{ref->samples + d_.lumaOffset, s, width, height},
                        {ref->samples + d_.chromaUOffset, cs, width / 2, height / 2},
                        {ref->samples + d_.chromaVOffset, cs, width / 2, height / 2}};
        }
    }
    if (e.fallback) picture->damage = std::max<int32_t>(picture->damage, 1);
    return e.state == 1 ? &e.planes : nullptr;
}

inline const H264RefPicture* H264MacroblockDecoder::referencePlanes(const H264SliceRecord* slice, int32_t refIdx) {
    // The common case: an index of this slice already looked up, with its own picture.
    if (referencesRun_ == sliceRun_ && referencesSlice_ == slice && refIdx >= 0 && refIdx < kRefListSize) {
        const ReferenceEntry& e = references_[static_cast<size_t>(refIdx)];
        if (e.state == 1 && !e.fallback) return &e.planes;
    }
    return lookUpReference(slice, refIdx);
}

void H264MacroblockDecoder::reconstructInter(H264MbRecord& r, uint32_t address, const MacroblockCoefficients& c) {
    VED264DEC_CImage* picture = d_.currentPicture;
    if (!picture || !picture->samples || d_.picWidthInMbs == 0) return;
    const int32_t s = d_.lumaStride;
    const int32_t cs = s / 2;
    const int32_t mbX = static_cast<int32_t>(address % d_.picWidthInMbs);
    const int32_t mbY = static_cast<int32_t>(address / d_.picWidthInMbs);
    uint8_t* y = picture->samples + d_.lumaOffset + ptrdiff_t(16 * mbY) * s + 16 * mbX;
    uint8_t* cb = picture->samples + d_.chromaUOffset + ptrdiff_t(8 * mbY) * cs + 8 * mbX;
    uint8_t* cr = picture->samples + d_.chromaVOffset + ptrdiff_t(8 * mbY) * cs + 8 * mbX;

    const int32_t sliceNumber = d_.sliceOf(r);
    const H264SliceRecord* slice = sliceNumber >= 0 && static_cast<size_t>(sliceNumber) < d_.sliceTable.size()
                                       ? &d_.sliceTable[static_cast<size_t>(sliceNumber)]
                                       : nullptr;
    // Prediction by the largest uniform area: the whole macroblock, its 8x8 quadrants, or 4x4 blocks.
    auto predict = [&](int bx, int by, int size) {
        const size_t i = static_cast<size_t>(4 * by + bx);
        uint8_t* dy = y + ptrdiff_t(4 * by) * s + 4 * bx;
        uint8_t* dcb = cb + ptrdiff_t(2 * by) * cs + 2 * bx;
        uint8_t* dcr = cr + ptrdiff_t(2 * by) * cs + 2 * bx;
        const H264RefPicture* planes = referencePlanes(slice, r.refIdx[i]);
        if (planes) {
            predictInterPartition(dy, dcb, dcr, s, cs, *planes, 16 * mbX + 4 * bx, 16 * mbY + 4 * by, r.mv[i][0],
                                  r.mv[i][1], 4 * size);
            if (i == 0) {
                prefetchInterReference(*planes, 16 * mbX, 16 * mbY, r.mv[0][0], r.mv[0][1], mbX);
                // The picture's own lines four macroblocks on, for writing: they were last written
                // (deblocked) when this buffer held an earlier picture, maybe on another core.
                if (mbX + 4 < static_cast<int32_t>(d_.picWidthInMbs)) {
                    uint8_t* ahead = y + 64 + ptrdiff_t(4 * (mbX & 3)) * s;
                    for (int32_t row = 0; row < 4; ++row) __builtin_prefetch(ahead + row * s, 1);
                    __builtin_prefetch(cb + 64 + ptrdiff_t(mbX & 7) * cs, 1);
                    __builtin_prefetch(cr + 64 + ptrdiff_t(mbX & 7) * cs, 1);
                }
            }
            return;
        }
        const int32_t lw = 4 * size, cw = 2 * size;
        for (int32_t row = 0; row < lw; ++row) std::memset(dy + row * s, 128, size_t(lw));
        for (int32_t row = 0; row < cw; ++row) {
            std::memset(dcb + row * cs, 128, size_t(cw));
            std::memset(dcr + row * cs, 128, size_t(cw));
        }
    };
    // A skipped macroblock has one reference and one vector for all its blocks.
    const uint32_t uniform = r.kind == kMbKindPSkip ? 16 : uniformMotionAreas(r);
    if (uniform & 16) {
        predict(0, 0, 4);
    } else {
        for (int q = 0; q < 4; ++q) {
            const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
            if (uniform & (1u << q)) {
                predict(qx, qy, 2);
                continue;
            }
            for (int b = 0; b < 4; ++b) predict(qx + (b & 1), qy + (b >> 1), 1);
        }
    }

    if (r.codedBlockPattern & 15) {
        const auto add4x4 = transformKernels().add4x4;
        for (int raster = 0; raster < 16; ++raster) {
            const int bx = raster & 3, by = raster >> 2;
            const int quadrant = (by >> 1) * 2 + (bx >> 1);
            if (!(r.codedBlockPattern & (1 << quadrant)) || !r.coefficientCounts[static_cast<size_t>(raster)]) continue;
            int16_t block[16];
            std::copy(c.luma[static_cast<size_t>(raster)].begin(), c.luma[static_cast<size_t>(raster)].end(), block);
            dequantize4x4(block, r.qp, false);
            add4x4(block, y + ptrdiff_t(4 * by) * s + 4 * bx, s);
        }
    }
    // Without chroma residual the prediction is the chroma of the macroblock.
    if (r.codedBlockPattern >> 4) reconstructChroma(r, cb, cr, cs, c);
}

} // namespace vq
