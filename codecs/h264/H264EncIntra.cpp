#include "codecs/h264/H264EncIntra.h"

#include "codecs/h264/H264EncInter.h"
#include "codecs/h264/H264EncoderState.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

std::atomic<H264EncKernelSet> gKernelSet{H264EncKernelSet::Plain};

struct CandidateOrder {
    uint8_t count;
    uint8_t modes[9];
};

// Candidate orders of the 4x4 kernels, plain and SSE2 set, by kernel.
constexpr CandidateOrder kPlainOrder[6] = {{9, {1, 6, 0, 5, 7, 2, 8, 3, 4}}, {9, {1, 2, 6, 5, 0, 8, 7, 3, 4}},
                                           {6, {1, 0, 7, 2, 8, 3}},          {4, {2, 0, 7, 3}},
                                           {3, {1, 2, 8}},                   {1, {2}}};
constexpr CandidateOrder kSse2Order[6] = {{9, {2, 0, 1, 3, 7, 4, 5, 6, 8}}, {9, {2, 0, 1, 3, 7, 4, 5, 6, 8}},
                                          {6, {2, 0, 1, 3, 7, 8}},          {4, {2, 0, 3, 7}},
                                          {3, {2, 1, 8}},                   {1, {2}}};

uint32_t sad(const uint8_t* a, int32_t aStride, const uint8_t* b, int32_t bStride, int w, int h) {
    uint32_t s = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s += uint32_t(std::abs(a[y * aStride + x] - b[y * bStride + x]));
    return s;
}


} // namespace

H264IntraAvailability macroblockAvailability(uint8_t available) {
    H264IntraAvailability a;
    a.left = available & kAvailLeft;
    a.top = available & kAvailTop;
    a.topLeft = available & kAvailTopLeft;
    return a;
}

void bindEncoderKernels(uint32_t features) {
    gKernelSet.store(features & 4 ? H264EncKernelSet::Sse2 : H264EncKernelSet::Plain, std::memory_order_relaxed);
    bindMatchKernels(features);
}

H264EncKernelSet boundEncoderKernels() { return gKernelSet.load(std::memory_order_relaxed); }

H264IntraAvailability intra4x4Availability(Intra4x4Kernel kernel) {
    H264IntraAvailability a;
    switch (kernel) {
    case Intra4x4Kernel::Full:
        a.left = a.top = a.topLeft = a.topRight = true;
        break;
    case Intra4x4Kernel::NoTopRight:
        a.left = a.top = a.topLeft = true;
        break;
    case Intra4x4Kernel::NoTopLeft:
        a.left = a.top = a.topRight = true;
        break;
    case Intra4x4Kernel::TopOnly:
        a.top = a.topRight = true;
        break;
    case Intra4x4Kernel::LeftOnly:
        a.left = true;
        break;
    case Intra4x4Kernel::None:
        break;
    }
    return a;
}

Intra4x4Kernel intra4x4KernelFor(int32_t block, uint8_t available) {
    const bool left = available & kAvailLeft, top = available & kAvailTop;
    switch (block) {
    case 0:
        if (left && top) return available & kAvailTopLeft ? Intra4x4Kernel::Full : Intra4x4Kernel::NoTopLeft;
        return top ? Intra4x4Kernel::TopOnly : left ? Intra4x4Kernel::LeftOnly : Intra4x4Kernel::None;
    case 1:
    case 4:
        return top ? Intra4x4Kernel::Full : Intra4x4Kernel::LeftOnly;
    case 5:
        if (!top) return Intra4x4Kernel::LeftOnly;
        return available & kAvailTopRight ? Intra4x4Kernel::Full : Intra4x4Kernel::NoTopRight;
    case 2:
    case 8:
    case 10:
        return left ? Intra4x4Kernel::Full : Intra4x4Kernel::TopOnly;
    case 3:
    case 7:
    case 11:
    case 13:
    case 15:
        return Intra4x4Kernel::NoTopRight;
    default:
        return Intra4x4Kernel::Full;
    }
}

uint32_t intra4x4Decide(Intra4x4Kernel kernel, H264EncKernelSet set, const uint8_t* src, int32_t srcStride,
                        const uint8_t* nb, int32_t nbStride, int32_t predictedMode, uint32_t modeCost,
                        uint16_t* dcOut) {
    const H264IntraAvailability a = intra4x4Availability(kernel);
    // The neighbours in a small work block: row 0 holds p[-1..7, -1], column 0 p[-1, 0..3].
    constexpr int32_t kW = 9;
    uint8_t work[5 * kW] = {};
    if (a.topLeft) work[0] = nb[-1 - nbStride];
    if (a.top)
        for (int x = 0; x < (a.topRight ? 8 : 4); ++x) work[1 + x] = nb[x - nbStride];
    if (a.left)
        for (int y = 0; y < 4; ++y) work[(1 + y) * kW] = nb[y * nbStride - 1];
    uint8_t* block = work + kW + 1;
    const CandidateOrder& order = (set == H264EncKernelSet::Sse2 ? kSse2Order : kPlainOrder)[int(kernel)];
    uint32_t bestCost = 0;
    int32_t bestMode = -1;
    for (int i = 0; i < order.count; ++i) {
        const int32_t mode = order.modes[i];
        predictIntra4x4(block, kW, mode, a);
        if (mode == 2) *dcOut = block[0];
        const uint32_t cost = sad(src, srcStride, block, kW, 4, 4) + (mode == predictedMode ? modeCost >> 2 : modeCost);
        const bool better = set == H264EncKernelSet::Sse2 ? int32_t(cost) < int32_t(bestCost) : cost <= bestCost;
        if (bestMode < 0 || better) {
            bestCost = cost;
            bestMode = mode;
        }
    }
    return bestCost << 4 | uint32_t(bestMode);
}

uint32_t intra16x16Decide(const uint8_t* src, int32_t srcStride, const uint8_t* mb, int32_t stride,
                          uint8_t available, uint8_t* dcOut) {
    const H264IntraAvailability a = macroblockAvailability(available);
    const bool plane = a.top && a.left && a.topLeft;
    uint8_t pred[256];
    uint32_t bestSad = 0;
    int32_t bestMode = -1;
    for (int32_t mode = 0; mode < 4; ++mode) {
        const bool allowed = mode == 0 ? a.top : mode == 1 ? a.left : mode == 2 ? true : plane;
        if (!allowed) continue;
        predictIntra16x16(pred, mb, stride, mode, a);
        if (mode == 2) *dcOut = pred[0];
        const uint32_t s = sad(src, srcStride, pred, 16, 16, 16);
        if (bestMode < 0 || s < bestSad) {
            bestSad = s;
            bestMode = mode;
        }
    }
    return bestSad << 2 | uint32_t(bestMode);
}

void chromaDecide(const uint8_t* src, int32_t srcStride, const uint8_t* mb, int32_t stride, uint8_t available,
                  uint16_t* costs, uint8_t* dcOut) {
    const H264IntraAvailability a = macroblockAvailability(available);
    uint8_t pred[64];
    for (int32_t mode = 0; mode < 4; ++mode) {
        const bool allowed = mode == 0 ? true : mode == 1 ? a.left : mode == 2 ? a.top : a.top && a.left && a.topLeft;
        if (!allowed) {
            costs[mode] = 65535;
            continue;
        }
        predictIntraChroma(pred, mb, stride, mode, a);
        if (mode == 0)
            for (int q = 0; q < 4; ++q) dcOut[q] = pred[32 * (q >> 1) + 4 * (q & 1)];
        costs[mode] = uint16_t(costs[mode] + sad(src, srcStride, pred, 8, 8, 8));
    }
}

int32_t chromaModeOf(const uint16_t* costs) {
    int32_t best = 0;
    for (int32_t mode = 1; mode < 4; ++mode)
        if (costs[mode] < costs[best]) best = mode;
    return best;
}

} // namespace vq
