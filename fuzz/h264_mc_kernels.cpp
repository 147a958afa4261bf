// The decoder's processor variants of its inter prediction, transform-and-add and edge filter
// kernels against their portable members on blocks, fractions and strides from the input; then whole luma and
// chroma predictions with vectors up to 2048 quarter samples outside a small reference plane, with
// the portable and with the SSE2 selection; then both chroma planes predicted in one pass (the
// kernel and whole partitions) against each plane predicted alone, on two planes that each end
// at a guard page. Input: a selector byte, block width/height code, fractions, stride, then the
// sample bytes (repeated to fill the buffers).
#include "codecs/h264/H264Deblocking.h"
#include "codecs/h264/H264InterPrediction.h"
#include "codecs/h264/H264Transform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void fill(std::vector<uint8_t>& buffer, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = size ? data[i % size] : uint8_t(i);
}

void same(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a != b) std::abort();
}

// Two readable pages, each followed by an inaccessible one: a plane placed to end at end[i]
// faults on any read beyond its last sample.
struct guardedPages {
    uint8_t* end[2] = {};
    guardedPages() {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        void* mapping = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) std::abort();
        auto* base = static_cast<uint8_t*>(mapping);
        if (mprotect(base + page, page, PROT_NONE) != 0 || mprotect(base + 3 * page, page, PROT_NONE) != 0)
            std::abort();
        end[0] = base + page;
        end[1] = base + 3 * page;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || size > 8192) return 0;
    const uint8_t sizes = data[1], fractions = data[2], vector = data[3];
    const int32_t w = 4 << (sizes % 3), h = 4 << ((sizes / 3) % 3);
    const int32_t fx = fractions & 7, fy = (fractions >> 3) & 7;
    const int32_t stride = 24 + data[4] % 64;
    const uint8_t* samples = data + 5;
    const size_t count = size - 5;

    // Source blocks with room for the 6-tap filter around them; destinations with a guard.
    std::vector<uint8_t> src(size_t(stride) * 24 + 8);
    fill(src, samples, count);
    const uint8_t* at = src.data() + 2 * stride + 2 + (data[0] >> 5);
    const vq::H264InterKernels portable = vq::interKernelsFor(0);
    for (uint32_t features : {1u, 4u, 5u}) {
        const vq::H264InterKernels k = vq::interKernelsFor(features);
        std::vector<uint8_t> a(16 * 20, 0x5A), b(16 * 20, 0x5A);
        portable.copy16(a.data(), 20, at, stride, h);
        k.copy16(b.data(), 20, at, stride, h);
        same(a, b);
        portable.copy8(a.data(), 20, at, stride, h);
        k.copy8(b.data(), 20, at, stride, h);
        same(a, b);
        portable.halfH(a.data(), 20, at, stride, w, h);
        k.halfH(b.data(), 20, at, stride, w, h);
        same(a, b);
        portable.halfV(a.data(), 20, at, stride, w, h);
        k.halfV(b.data(), 20, at, stride, w, h);
        same(a, b);
        portable.halfHV(a.data(), 20, at, stride, w, h);
        k.halfHV(b.data(), 20, at, stride, w, h);
        same(a, b);
        const int32_t cw = w > 8 ? 8 : w, ch = h > 8 ? 8 : h;
        portable.chromaBilinear(a.data(), 20, at, stride, fx, fy, cw, ch);
        k.chromaBilinear(b.data(), 20, at, stride, fx, fy, cw, ch);
        same(a, b);

        int16_t blocks[64];
        for (int i = 0; i < 64; ++i) {
            const size_t j = (2 * size_t(i)) % count;
            blocks[i] = int16_t(samples[j] | samples[(j + 1) % count] << 8);
            if (data[0] & 1) blocks[i] = int16_t(blocks[i] >> 6); // residual-sized values too
        }
        const vq::H264TransformKernels tp = vq::transformKernelsFor(0), tk = vq::transformKernelsFor(features);
        std::vector<uint8_t> c(size_t(stride) * 8), d;
        fill(c, samples + count / 2, count - count / 2);
        d = c;
        tp.add4x4(blocks, c.data(), stride);
        tk.add4x4(blocks, d.data(), stride);
        same(c, d);
        tp.addQuad(blocks, c.data(), stride);
        tk.addQuad(blocks, d.data(), stride);
        same(c, d);
    }

    // The edge filter of a macroblock amid its neighbours, strengths and QPs from the input.
    {
        constexpr int32_t s = 48, cs = 24;
        std::vector<uint8_t> luma(size_t(s) * 48), chroma(size_t(cs) * 48);
        fill(luma, samples, count);
        fill(chroma, samples + count / 3, count - count / 3);
        uint8_t bs[32];
        for (int i = 0; i < 32; ++i) bs[i] = uint8_t(samples[(7 * size_t(i) + 3) % count] % 5);
        vq::H264DeblockQp qp;
        qp.qp = data[1] % 52;
        qp.qpC = data[2] % 52;
        qp.leftQp = data[3] % 52;
        qp.leftQpC = data[4] % 52;
        qp.topQp = data[0] % 52;
        qp.topQpC = (data[0] + data[1]) % 52;
        const int32_t offsetA = int32_t(data[2] % 13) - 6, offsetB = int32_t(data[3] % 13) - 6;
        std::vector<uint8_t> luma2 = luma, chroma2 = chroma;
        vq::deblockKernelFor(0)(bs, bs + 16, luma.data() + 16 * s + 16, chroma.data() + 8 * cs + 8,
                                chroma.data() + 32 * cs + 8, s, offsetA, offsetB, qp);
        vq::deblockKernelFor(5)(bs, bs + 16, luma2.data() + 16 * s + 16, chroma2.data() + 8 * cs + 8,
                                chroma2.data() + 32 * cs + 8, s, offsetA, offsetB, qp);
        same(luma, luma2);
        same(chroma, chroma2);
    }

    // Whole predictions far outside a plane of at most 24 x 24 samples: only its samples are read.
    const int32_t pw = 1 + data[4] % 24, ph = 1 + (data[4] / 24) % 24;
    std::vector<uint8_t> plane(size_t(pw) * size_t(ph));
    fill(plane, samples, count);
    const vq::H264RefPlane ref{plane.data(), pw, pw, ph};
    const int32_t range = 2 * 2048 + 1;
    const int32_t mvX = int32_t((vector * 131 + fractions * 7) % range) - 2048;
    const int32_t mvY = int32_t((vector * 17 + sizes * 251) % range) - 2048;
    std::vector<uint8_t> luma[2], chroma[2];
    const uint32_t selections[2] = {0, 5};
    for (int i = 0; i < 2; ++i) {
        vq::selectInterKernels(selections[i]);
        luma[i].assign(16 * 16, 0);
        chroma[i].assign(8 * 8, 0);
        vq::predictInterLuma(luma[i].data(), 16, ref, mvX, mvY, w, h);
        vq::predictInterChroma(chroma[i].data(), 8, ref, mvX, mvY, w > 8 ? 8 : w, h > 8 ? 8 : h);
    }
    vq::selectInterKernels(0);
    same(luma[0], luma[1]);
    same(chroma[0], chroma[1]);

    // Both chroma planes in one pass. The planes (of one geometry, up to 17 x 17 samples with a
    // stride up to 7 beyond the width) end at the guard; the block lies anywhere inside them, or
    // in their bottom-right corner when bit 4 of the selector is set; bit 3 moves the partitions a
    // plane width to the left, outside the planes.
    {
        static const guardedPages guard;
        const int32_t cw = 2 << (sizes % 3), ch = 2 << ((sizes / 3) % 3);
        const int32_t extraX = fx ? 1 : 0, extraY = fy ? 1 : 0;
        const int32_t cpw = cw + extraX + data[4] % 9, cph = ch + extraY + (data[4] / 9) % 9;
        const int32_t cs = cpw + (data[0] >> 5);
        const size_t span = size_t(cph - 1) * size_t(cs) + size_t(cpw);
        uint8_t* const u = guard.end[0] - span;
        uint8_t* const v = guard.end[1] - span;
        for (size_t i = 0; i < span; ++i) {
            u[i] = samples[i % count];
            v[i] = samples[(i + count / 2) % count];
        }
        const int32_t spareX = cpw - cw - extraX, spareY = cph - ch - extraY;
        const int32_t bx = (data[0] & 16) ? spareX : vector % (spareX + 1);
        const int32_t by = (data[0] & 16) ? spareY : (vector / 16) % (spareY + 1);
        const ptrdiff_t at = ptrdiff_t(by) * cs + bx;
        std::vector<uint8_t> wantU(8 * 8, 0x5A), wantV(8 * 8, 0x5A);
        portable.chromaBilinear(wantU.data(), 8, u + at, cs, fx, fy, cw, ch);
        portable.chromaBilinear(wantV.data(), 8, v + at, cs, fx, fy, cw, ch);
        for (uint32_t features : {0u, 1u, 4u, 5u}) {
            std::vector<uint8_t> gotU(8 * 8, 0x5A), gotV(8 * 8, 0x5A);
            vq::interKernelsFor(features).chromaBilinearPair(gotU.data(), gotV.data(), 8, u + at, v + at, cs, fx, fy,
                                                             cw, ch);
            same(wantU, gotU);
            same(wantV, gotV);
        }

        // Whole partitions over those planes (read in place inside them, through the clamped
        // window near their edges) give the per-plane predictions in every selection.
        const int32_t size = 2 * cw;
        std::vector<uint8_t> lumaPlane(size_t(2 * cs) * size_t(2 * cph));
        fill(lumaPlane, samples, count);
        const vq::H264RefPicture picture{{lumaPlane.data(), 2 * cs, 2 * cpw, 2 * cph},
                                         {u, cs, cpw, cph},
                                         {v, cs, cpw, cph}};
        const int32_t px = 8 * bx + fx - ((data[0] & 8) ? 8 * cpw : 0), py = 8 * by + fy;
        std::vector<uint8_t> wantY(16 * 16, 0);
        vq::predictInterLuma(wantY.data(), 16, picture.luma, px, py, size, size);
        wantU.assign(8 * 8, 0);
        wantV.assign(8 * 8, 0);
        vq::predictInterChroma(wantU.data(), 8, picture.u, px, py, cw, cw);
        vq::predictInterChroma(wantV.data(), 8, picture.v, px, py, cw, cw);
        for (uint32_t features : {0u, 1u, 4u, 5u}) {
            vq::selectInterKernels(features);
            std::vector<uint8_t> gotY(16 * 16, 0), gotU(8 * 8, 0), gotV(8 * 8, 0);
            vq::predictInterPartition(gotY.data(), gotU.data(), gotV.data(), 16, 8, picture, 0, 0, px, py, size);
            same(wantY, gotY);
            same(wantU, gotU);
            same(wantV, gotV);
        }
        vq::selectInterKernels(0);
    }
    return 0;
}
