// Vector prediction, the motion search of a macroblock, the P-macroblock decision and the
// boundary strengths of the in-loop deblocking.
#include "codecs/h264/H264EncInter.h"
#include "codecs/h264/H264EncMacroblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// Early-stop scale of the pattern search by QP.
constexpr uint16_t kEarlyStopScale[52] = {
    22,  22,  22,  22,  34,  34,  45,  45,  57,  57,  68,   79,   91,   102,  114,  125,  148,  159,
    182, 205, 239, 262, 296, 330, 376, 410, 490, 524, 604,  673,  752,  832,  981,  1060, 1209, 1357,
    1517, 1665, 1973, 2121, 2429, 2726, 3034, 3342, 3947, 4255, 4859, 5464, 6080, 6685, 7905, 8510};

// When the inter cost, scaled by this factor / 8192, exceeds the Intra 16x16 cost, Intra 4x4 is
// tried as well.
constexpr uint32_t kIntraTryRatio[52] = {
    16835, 16972, 17094, 17201, 17293, 17369, 17430, 17476, 17507, 17522, 17522, 17507, 17476,
    17430, 17369, 17292, 17200, 17093, 16971, 16833, 16680, 16512, 16329, 16130, 15916, 15687,
    15442, 15182, 14907, 14616, 14310, 13989, 13653, 13301, 12934, 12552, 12155, 11742, 11314,
    10870, 10412, 9938,  9449,  8944,  8424,  7889,  7339,  6773,  6192,  5596,  4985,  4358};

// One step of a search pattern. The loop that walks it sets the unit: full samples in
// patternSearch, quarter samples in refineQuarter.
struct Offset {
    int8_t dx, dy;
};
// Search patterns, each ending with (0, 0).
constexpr Offset kLargePattern[] = {{2, 0},  {1, 1},   {0, 2}, {-1, 1}, {-2, 0}, {-1, -1},
                                    {0, -2}, {1, -1},  {8, 0}, {-8, 0}, {0, 0}};
constexpr Offset kSmallPattern[] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}, {0, 0}};
constexpr Offset kQuarterPattern[] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}, {0, 0}};

// Side of the visited map. searchPartition opens a window from 20 samples before the start to 19
// after it, at most 40 positions per axis, so the largest index is 39 * 40 + 39 = 1599. A wider
// window needs a larger value here.
constexpr int32_t kWindow = 40;

// Interleaves the low and the high bits of column and row: raster 3 (top right) gives 1 + 4 = 5,
// and raster 12 (bottom left) gives 2 + 8 = 10.
int blockOfRaster(int raster) {
    const int bx = raster & 3, by = raster >> 2;
    return (bx & 1) | (by & 1) << 1 | (bx >> 1) << 2 | (by >> 1) << 3;
}

// The partition entry of a macroblock that covers 4x4 block k (quadrant order).
const EncoderPartition& partitionOf(const EncoderMacroblock& m, int k) {
    // The low byte of the kind masks the partition index and bits 8 to 12 hold the shift. With
    // shift 3 and mask 1, blocks 0 to 7 use entry 0 and blocks 8 to 15 entry 1; with shift 2 and
    // mask 3, block 13 uses entry 3.
    return m.partitions[(k >> ((m.kind >> 8) & 0x1F)) & (m.kind & 0xFF)];
}

// The defaults stand for a missing neighbour: reference -1 matches no index of 0 or more, and the
// zero vector still takes part in the median. An intra neighbour differs only in being available
// and in carrying its stored cost.
struct Motion {
    bool available = false;
    int32_t refIdx = -1;
    int32_t x = 0, y = 0;
    uint32_t cost = 0; // of an unavailable neighbour: 0, which never lets the search stop early
};

Motion motionOf(const EncoderMacroblock& n, int block) {
    Motion r;
    r.available = true;
    r.cost = n.cost;
    if (isIntraKind(n.kind)) return r;
    const EncoderPartition& p = partitionOf(n, block);
    r.refIdx = p.refIdx;
    r.x = p.mvX;
    r.y = p.mvY;
    return r;
}

// Here block numbers a 4x4 block inside the neighbour, not in this macroblock. The availability
// bit is tested first, so mbAt is not asked for a neighbour that is marked as missing.
Motion neighbourMotion(H264EncoderState& e, int32_t x, int32_t y, uint8_t bit, int block) {
    const EncoderMacroblock& m = e.mbAt(x, y);
    if (!(m.available & bit)) return {};
    const int32_t nx = x + (bit == kAvailLeft || bit == kAvailTopLeft ? -1 : bit == kAvailTopRight ? 1 : 0);
    const int32_t ny = y - (bit == kAvailLeft ? 0 : 1);
    return motionOf(e.mbAt(nx, ny), block);
}

int32_t median3(int32_t a, int32_t b, int32_t c) { return a + b + c - std::max({a, b, c}) - std::min({a, b, c}); }

// Both halves pass through uint16_t so that the sign bits of a negative x cannot run into y: (-1,
// 2) becomes 0x0002FFFF. The unpack functions restore the sign through int16_t.
uint32_t pack(int32_t x, int32_t y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }
int32_t unpackX(uint32_t v) { return int16_t(v & 0xFFFF); }
int32_t unpackY(uint32_t v) { return int16_t(v >> 16); }

// Stops at 0, since an unsigned difference below zero would wrap and turn the cheapest choice into
// the dearest.
uint32_t subtractFloor(uint32_t v, uint32_t d) { return v > d ? v - d : 0; }

enum class Direction { None, A, B, C };

// Clause 8.4.1.3 from the neighbours A, B and C (C already replaced by D where it is missing),
// with the directional rule of 16x8 and 8x16 partitions.
uint32_t predictFrom(const Motion& a, const Motion& b, const Motion& c, int32_t refIdx, Direction rule,
                     uint32_t* costOut) {
    const Motion* direct = rule == Direction::A && a.refIdx == refIdx   ? &a
                           : rule == Direction::B && b.refIdx == refIdx ? &b
                           : rule == Direction::C && c.refIdx == refIdx ? &c
                                                                        : nullptr;
    uint32_t cost = 0;
    uint32_t result = 0;
    if (direct) {
        cost = direct->cost;
        result = pack(direct->x, direct->y);
    } else if (!b.available && !c.available && a.available) {
        cost = a.cost;
        result = pack(a.x, a.y);
    } else if ((a.refIdx == refIdx) + (b.refIdx == refIdx) + (c.refIdx == refIdx) == 1) {
        // Exactly one neighbour shares the reference, and its vector is used without a median. If
        // only B matches, with (8, 0), while A and C hold zero, the result is (8, 0), where the
        // median would give 0.
        const Motion& n = a.refIdx == refIdx ? a : b.refIdx == refIdx ? b : c;
        cost = n.cost;
        result = pack(n.x, n.y);
    } else {
        // Each component has its own median, so x may come from A and y from C. The cost is the
        // lower one of the two contributors; where several neighbours hold the same value, A is
        // asked first and then B.
        const int32_t mx = median3(a.x, b.x, c.x), my = median3(a.y, b.y, c.y);
        const uint32_t cx = mx == a.x ? a.cost : mx == b.x ? b.cost : c.cost;
        const uint32_t cy = my == a.y ? a.cost : my == b.y ? b.cost : c.cost;
        cost = std::min(cx, cy);
        result = pack(mx, my);
    }
    if (costOut) *costOut = cost;
    return result;
}

// What the search of one macroblock works with.
struct SearchContext {
    H264EncoderState* e = nullptr;
    const uint8_t* ref = nullptr;
    const uint8_t* src = nullptr;
    int32_t refStride = 0, srcStride = 0;
    int32_t minX = 0, minY = 0, maxX = 0, maxY = 0; // full samples, relative to the macroblock
    uint32_t zeroSad[4] = {};
    uint32_t lambda = 1;
    int32_t qp = 0;
    int32_t width = 16, rows = 16; // of the partition searched
    H264EncMatchKernels k;

    uint32_t bits(int32_t dx, int32_t dy) const { return lambda * (mvdCost(*e, dx) + mvdCost(*e, dy)); }
    bool inside(int32_t fx, int32_t fy) const { return fx >= minX && fx <= maxX && fy >= minY && fy <= maxY; }
    uint32_t sadAt(int32_t fx, int32_t fy) const {
        return (width == 16 ? k.sad16 : k.sad8)(ref + ptrdiff_t(fy) * refStride + fx, refStride, src, srcStride, rows);
    }
    uint32_t subSadAt(int32_t x, int32_t y) const {
        return (width == 16 ? k.subSad16 : k.subSad8)(ref, src, refStride, srcStride, x, y, rows);
    }
    // The context of the partition whose top-left sample lies at (ox, oy) of the macroblock.
    SearchContext partition(int32_t ox, int32_t oy, int32_t w, int32_t h) const {
        // Only the pointers and the size change. The bounds limit the displacement, which does not
        // depend on where the partition lies in the macroblock.
        SearchContext p = *this;
        p.ref += ptrdiff_t(oy) * refStride + ox;
        p.src += ptrdiff_t(oy) * srcStride + ox;
        p.width = w;
        p.rows = h;
        return p;
    }
};

// 1 when the search from a start of cost `start` has to run in full, 0 when one pass of the
// small diamond is enough because the start is close to the expected cost g.
int32_t searchEarlyStop(uint32_t start, uint32_t g, int32_t scaleShift, double bias, int32_t qp) {
    if (g == 0) return 1;
    const uint32_t g2 = g * g;
    if (g2 == 0) return 1; // the square wrapped to 0: no threshold to compare with
    // At QP 26 with scaleShift 8, bias 0.01 and g 2000 the threshold is (490 * 256 / 4000000 -
    // 0.01) * 2000, about 42.7: a start of 2042 stops early, one of 2043 does not. Once g is so
    // large that the quotient falls below the bias, the threshold is negative and the search runs
    // in full.
    const double threshold = (double(kEarlyStopScale[qp]) * double(1u << scaleShift) / double(g2) - bias) * double(g);
    return double(uint32_t(start - g)) < threshold ? 0 : 1;
}

struct PatternState {
    int32_t minX, minY, maxX, maxY; // window, full samples
    int32_t px, py;                 // predicted vector, quarter samples
    int32_t cx, cy;                 // position, full samples
};

// Measures the pattern around the centre, moves the centre to the cheapest new position and
// repeats until a pass brings no gain. A move needs a strictly lower cost and no position is
// measured twice, so the loop ends. The caller must have marked the start in visited and must pass
// its cost as best.
uint32_t patternSearch(const SearchContext& s, const Offset* pattern, PatternState& st, uint8_t* visited,
                       uint32_t best, bool singlePass) {
    for (;;) {
        const int32_t cx = st.cx, cy = st.cy;
        int32_t bx = cx, by = cy;
        for (const Offset* o = pattern; o->dx || o->dy; ++o) {
            // Steps past the window are pulled back to its edge rather than dropped. Several steps
            // may then fall on one position, which the visited map filters out.
            const int32_t x = std::min(std::max(cx + o->dx, st.minX), st.maxX);
            const int32_t y = std::min(std::max(cy + o->dy, st.minY), st.maxY);
            uint8_t& seen = visited[(y - st.minY) * kWindow + (x - st.minX)];
            if (seen) continue;
            seen = 1;
            const uint32_t cost = s.sadAt(x, y) + s.bits(4 * x - st.px, 4 * y - st.py);
            if (cost < best) {
                best = cost;
                bx = x;
                by = y;
            }
        }
        st.cx = bx;
        st.cy = by;
        if (singlePass || (bx == cx && by == cy)) return best;
    }
}

// Full-sample search of one partition from the zero vector (cost zeroSad plus the bits of the
// predicted vector), the predicted vector (px, py) and a second start (qx, qy) (quarter
// samples); g is the expected cost, scaleShift and bias the early-stop constants.
uint32_t searchPartition(const SearchContext& s, uint32_t zeroSad, int32_t px, int32_t py, int32_t qx, int32_t qy,
                         uint32_t g, bool fast, int32_t scaleShift, double bias, int32_t& vx, int32_t& vy) {
    int32_t bx = 0, by = 0;
    uint32_t best = zeroSad + s.bits(px, py);
    const int32_t fpx = px >> 2, fpy = py >> 2;
    // The zero vector is priced already, so a start that rounds to zero is left out. The shift
    // rounds towards minus infinity: -3 becomes -1, while 3 becomes 0.
    if ((fpx || fpy) && s.inside(fpx, fpy)) {
        // The predicted start pays a flat 2 * lambda instead of the bits for the fraction that the
        // shift dropped.
        const uint32_t cost = s.sadAt(fpx, fpy) + 2 * s.lambda;
        if (cost < best) best = cost, bx = fpx, by = fpy;
    }
    const int32_t fqx = qx >> 2, fqy = qy >> 2;
    if ((fqx || fqy) && s.inside(fqx, fqy)) {
        const uint32_t cost = s.sadAt(fqx, fqy) + s.bits(4 * fqx - px, 4 * fqy - py);
        if (cost < best) best = cost, bx = fqx, by = fqy;
    }
    // The window surrounds the winning start and is cut to the allowed range. The start must lie
    // inside it, or the index into visited would leave the map: the two other starts passed
    // inside(), and the zero vector relies on the range including it.
    PatternState st{std::max(bx - 20, s.minX), std::max(by - 20, s.minY), std::min(bx + 19, s.maxX),
                    std::min(by + 19, s.maxY), px, py, bx, by};
    uint8_t visited[kWindow * kWindow] = {};
    visited[(by - st.minY) * kWindow + (bx - st.minX)] = 1;
    if (fast && searchEarlyStop(best, g, scaleShift, bias, s.qp) == 0) {
        best = patternSearch(s, kSmallPattern, st, visited, best, true);
    } else {
        // The large pattern finds the region and the small diamond settles the last sample. Both
        // share visited, so the second does not repeat positions of the first.
        best = patternSearch(s, kLargePattern, st, visited, best, false);
        best = patternSearch(s, kSmallPattern, st, visited, best, false);
    }
    vx = 4 * st.cx;
    vy = 4 * st.cy;
    return best;
}

// Quarter-sample refinement of a partition's vector (vx, vy) whose cost is `cost`: up to four
// passes of the quarter diamond, not bounded by the window.
uint32_t refineQuarter(const SearchContext& s, int32_t& vx, int32_t& vy, uint32_t cost, int32_t px, int32_t py) {
    // The cost of the start is known, so the passes leave it out. A pass moves one quarter step
    // along one axis, so after four passes the vector is at most one full sample away from the
    // start.
    const int32_t sx = vx, sy = vy;
    int32_t cx = vx, cy = vy;
    for (int pass = 0; pass < 4; ++pass) {
        int32_t bx = cx, by = cy;
        for (const Offset* o = kQuarterPattern; o->dx || o->dy; ++o) {
            const int32_t x = cx + o->dx, y = cy + o->dy;
            if (x == sx && y == sy) continue;
            const uint32_t c = s.subSadAt(x, y) + s.bits(x - px, y - py);
            if (c < cost) {
                cost = c;
                bx = x;
                by = y;
            }
        }
        if (bx == cx && by == cy) break;
        cx = bx;
        cy = by;
    }
    vx = cx;
    vy = cy;
    return cost;
}

// The zero-vector SAD of the quadrants that partition i of a kind covers.
uint32_t zeroSad(const SearchContext& s, uint32_t kind, int32_t i) {
    // Quadrants are numbered row by row, 0 and 1 above, 2 and 3 below, so the left half of an 8x16
    // split is 0 + 2.
    const uint32_t* z = s.zeroSad;
    switch (kind) {
    case kMbP16x8: return i == 0 ? z[0] + z[1] : z[2] + z[3];
    case kMbP8x16: return i == 0 ? z[0] + z[2] : z[1] + z[3];
    case kMbP8x8:
    case kMbP8x8Ref0: return z[i];
    default: return z[0] + z[1] + z[2] + z[3];
    }
}

// The full-sample result of one partitioning.
struct Partitioning {
    uint32_t kind;
    int32_t count;
    EncoderPartition vectors[4] = {};
    uint32_t predicted[4] = {}; // packed predicted vectors
    uint32_t costs[4] = {};
    // Marks a partitioning that was not searched; pMacroblockDecision relies on it so that a
    // disabled one is not chosen.
    uint32_t total = kH264EncNoCost;
};

// Searches the partitions of a partitioning in order; each one's result is stored in the
// macroblock's entries at once, since the predictors of the later ones read it.
void searchPartitioning(H264EncoderState& e, const SearchContext& s, int32_t x, int32_t y, EncoderMacroblock& m,
                        Partitioning& r, int32_t qx, int32_t qy, uint32_t g, bool fast) {
    const H264EncPartitionShape shape = partitionShape(r.kind);
    const bool eight = r.kind == kMbP8x8 || r.kind == kMbP8x8Ref0;
    r.total = 0;
    for (int32_t i = 0; i < r.count; ++i) {
        const int32_t ox = shape.width == 8 ? 8 * (i & 1) : 0;
        const int32_t oy = shape.height == 8 ? 8 * (shape.width == 8 ? i >> 1 : i) : 0;
        // The argument m must be the entry that e.mbAt(x, y) returns, because partitionPredictor
        // reads the earlier vectors through the state and not through m.
        r.predicted[i] = partitionPredictor(e, x, y, r.kind, i, 0);
        const int32_t px = unpackX(r.predicted[i]), py = unpackY(r.predicted[i]);
        int32_t vx = 0, vy = 0;
        r.costs[i] = searchPartition(s.partition(ox, oy, shape.width, shape.height), zeroSad(s, r.kind, i), px, py,
                                     qx, qy, g, fast, eight ? 4 : 6, eight ? 0.02 : 0.01, vx, vy);
        r.vectors[i] = EncoderPartition{0, int16_t(vx), int16_t(vy)};
        m.partitions[i] = r.vectors[i];
        r.total += r.costs[i];
    }
}

// Compares with the cheapest neighbour inside the band: if that costs 1000, intra is tested above
// 1.2 * 1000 + 256 = 1456. An intra neighbour has stored cost 0, so beside one the limit drops to
// 256. The first macroblock of the band has nothing to compare with and is tested regardless.
bool intraCheckNeeded(H264EncoderState& e, uint32_t interCost, int32_t x, int32_t y, int32_t bandFirst) {
    if (x == 0 && y == bandFirst) return true;
    uint32_t m = kH264EncNoCost;
    if (x > 0) m = std::min(m, e.mbAt(x - 1, y).cost);
    if (y > bandFirst) m = std::min({m, e.mbAt(x, y - 1).cost, e.mbAt(x + 1, y - 1).cost});
    return double(interCost) > 1.2 * double(m) + 256.0;
}

} // namespace

uint32_t mvdCost(const H264EncoderState& e, int32_t d) {
    const int32_t a = d < 0 ? -d : d;
    // Differences beyond 8191 are charged like 8191, the highest index that is read.
    return e.mvdBits[a < 8191 ? a : 8191];
}

uint32_t predict16x16(H264EncoderState& e, int32_t x, int32_t y, int32_t refIdx, uint32_t* costOut) {
    // The numbers pick the blocks that touch the macroblock's upper corners: 5 is the top right
    // block of the left neighbour, 10 the bottom left block of those above and above right, 15 the
    // bottom right block of the one above left.
    const Motion a = neighbourMotion(e, x, y, kAvailLeft, 5);
    const Motion b = neighbourMotion(e, x, y, kAvailTop, 10);
    Motion c = neighbourMotion(e, x, y, kAvailTopRight, 10);
    if (!c.available) c = neighbourMotion(e, x, y, kAvailTopLeft, 15);
    return predictFrom(a, b, c, refIdx, Direction::None, costOut);
}

// For a split kind the entries of the partitions before i must already hold their vectors, since
// they act as neighbours of partition i.
uint32_t partitionPredictor(H264EncoderState& e, int32_t x, int32_t y, uint32_t kind, int32_t i, int32_t refIdx) {
    if (partitionShape(kind).count == 1) return predict16x16(e, x, y, refIdx, nullptr);
    const EncoderMacroblock& m = e.mbAt(x, y);
    auto left = [&](int block) { return neighbourMotion(e, x, y, kAvailLeft, block); };
    auto top = [&](int block) { return neighbourMotion(e, x, y, kAvailTop, block); };
    auto own = [&](int j) {
        Motion r;
        r.available = true;
        r.refIdx = m.partitions[j].refIdx;
        r.x = m.partitions[j].mvX;
        r.y = m.partitions[j].mvY;
        return r;
    };
    const Motion topRight = neighbourMotion(e, x, y, kAvailTopRight, 10);
    const Motion topLeft = neighbourMotion(e, x, y, kAvailTopLeft, 15);
    const Motion none;
    Motion a, b, c, d;
    Direction rule = Direction::None;
    if (kind == kMbP16x8) {
        // Blocks 5, 7 and 13 are rows 0, 1 and 2 of the right column in the left macroblock. What
        // lies above right of the lower half is coded later, so C is empty and D, block 7, stands
        // in.
        if (i == 0) a = left(5), b = top(10), c = topRight, d = topLeft, rule = Direction::B;
        else a = left(13), b = own(0), c = none, d = left(7), rule = Direction::A;
    } else if (kind == kMbP8x16) {
        // Blocks 10, 11 and 14 are columns 0, 1 and 2 of the bottom row in the macroblock above;
        // the right half starts at column 2.
        if (i == 0) a = left(5), b = top(10), c = top(14), d = topLeft, rule = Direction::A;
        else a = own(0), b = top(14), c = topRight, d = top(11), rule = Direction::C;
    } else {
        switch (i) {
        case 0: a = left(5), b = top(10), c = top(14), d = topLeft; break;
        case 1: a = own(0), b = top(14), c = topRight, d = top(11); break;
        // Quadrant 2 needs no D, because its C is quadrant 1 of this macroblock and therefore
        // available.
        case 2: a = left(13), b = own(0), c = own(1); break;
        default: a = own(2), b = own(1), c = none, d = own(0); break;
        }
    }
    if (!c.available) c = d;
    return predictFrom(a, b, c, refIdx, rule, nullptr);
}

EncoderPartition skipVector(H264EncoderState& e, int32_t x, int32_t y) {
    EncoderPartition v;
    v.refIdx = 0;
    const Motion a = neighbourMotion(e, x, y, kAvailLeft, 5);
    const Motion b = neighbourMotion(e, x, y, kAvailTop, 10);
    auto zero = [](const Motion& n) { return n.refIdx == 0 && n.x == 0 && n.y == 0; };
    // The skip rule of H.264: the prediction is used only when left and top both exist and neither
    // rests on reference 0 with a zero vector. An intra neighbour has reference -1 and does not
    // count as resting.
    if (!a.available || !b.available || zero(a) || zero(b)) return v;
    const uint32_t p = predict16x16(e, x, y, 0, nullptr);
    v.mvX = int16_t(unpackX(p));
    v.mvY = int16_t(unpackY(p));
    return v;
}

// Prices the zero and the skip vector, lets a fast run stop there, then searches the
// partitionings, refines the cheapest and finally tests intra coding. The chosen kind is returned;
// m receives the vectors and the cost, from which later macroblocks take their expected cost.
uint32_t pMacroblockDecision(H264EncoderState& e, int32_t x, int32_t y, int32_t bandFirst, EncoderMacroblock& m,
                             MacroblockCodingRecord& coding, int32_t qp, int32_t coder) {
    const bool fast = e.fastDecision != 0;
    const uint32_t lambda = kMotionLambda[qp];
    // At QP 26 this is (78 - 36) * 16 = 672, at QP 12 and below it is 0. Without the fast decision
    // it is 0 too, so no 16x16 result is cheap enough to drop the smaller partitionings.
    const uint32_t h = fast ? uint32_t(std::max(qp, 12) * 3 - 36) * 16 : 0;
    SearchContext s;
    s.e = &e;
    s.refStride = e.lumaStride;
    s.srcStride = e.incomingWidth;
    s.ref = e.lumaOf(e.referencePicture) + 16 * (ptrdiff_t(y) * s.refStride + x);
    s.src = e.sourceLuma + 16 * (size_t(x) + size_t(y) * size_t(e.incomingWidth));
    // The block may begin up to 12 samples left of the picture and up to 4 samples before its
    // right edge; for x = 2, minX is -44. Vertically the displacement is held to 12 samples either
    // way.
    s.minX = -12 - 16 * x;
    s.maxX = e.encodedWidth - 4 - 16 * x;
    s.minY = -12;
    s.maxY = 12;
    s.lambda = lambda;
    s.qp = qp;
    s.k = boundMatchKernels();
    for (int q = 0; q < 4; ++q) {
        const ptrdiff_t at = 8 * (q & 1) + ptrdiff_t(8 * (q >> 1)) * s.refStride;
        s.zeroSad[q] = s.k.sad8(s.ref + at, s.refStride, s.src + 8 * (q & 1) + 8 * (q >> 1) * s.srcStride,
                                s.srcStride, 8);
    }
    uint32_t predictedCost = 0;
    const uint32_t p = predict16x16(e, x, y, 0, &predictedCost);
    const int32_t px = unpackX(p), py = unpackY(p);
    const EncoderPartition v = skipVector(e, x, y);
    uint32_t skipCost = kH264EncNoCost;
    // A skip vector outside the search range keeps kH264EncNoCost and so drops out of the
    // comparisons below.
    if (s.inside(v.mvX >> 2, v.mvY >> 2))
        skipCost = (v.mvX & 3) || (v.mvY & 3)
                       ? s.k.subSad16(s.ref, s.src, s.refStride, s.srcStride, v.mvX, v.mvY, 16)
                       : s.sadAt(v.mvX >> 2, v.mvY >> 2);
    const bool skipIsZero = v.mvX == 0 && v.mvY == 0;
    const uint32_t zeroCost =
        subtractFloor(s.zeroSad[0] + s.zeroSad[1] + s.zeroSad[2] + s.zeroSad[3] + s.bits(px, py), 4 * lambda);
    // This has to be a copy: entry aliases the same element, and the searches overwrite it before
    // the next macroblock is reached.
    const EncoderPartition colocated = m.partitions[0];
    EncoderPartition& entry = m.partitions[0];
    uint32_t kind = kMbP16x16, final = 0;
    auto finish = [&](uint32_t k, uint32_t cost) {
        m.cost = cost;
        return k == kMbPSkip && !e.skipEnabled ? kMbP16x16 : k;
    };
    // The zero vector may be sent as a skip only when the skip prediction is zero as well;
    // otherwise a decoder would apply another vector.
    auto takeZero = [&]() {
        entry = EncoderPartition{0, 0, 0};
        kind = skipIsZero ? kMbPSkip : kMbP16x16;
        final = zeroCost;
    };
    auto takeSkip = [&]() {
        entry = v;
        kind = kMbPSkip;
        final = subtractFloor(skipCost, 4 * lambda);
    };
    if (fast) {
        // At QP 26 the limit is 672 / 2 = 336; at QP 20 half of 384 is 192 and the floor of 256
        // applies. A macroblock accepted here gets neither a search nor an intra test.
        const uint32_t early = std::max<uint32_t>(h >> 1, 256);
        if (skipCost < early || zeroCost < early) {
            if (zeroCost < skipCost) takeZero();
            else takeSkip();
            return finish(kind, final);
        }
    }
    // Full-sample searches of the partitionings; the smaller ones only when 16x16 is not cheap
    // already, 8x8 only when both halvings beat 16x16.
    Partitioning c16{kMbP16x16, 1};
    if (e.search16x16) {
        c16.vectors[0] = EncoderPartition{0, int16_t(px), int16_t(py)};
        c16.predicted[0] = p;
        int32_t vx = 0, vy = 0;
        c16.costs[0] = c16.total = searchPartition(s, zeroSad(s, kMbP16x16, 0), px, py, colocated.mvX,
                                                   colocated.mvY, predictedCost, fast, 8, 0.01, vx, vy);
        c16.vectors[0] = EncoderPartition{0, int16_t(vx), int16_t(vy)};
    }
    // The second start of the smaller partitionings: the 16x16 result, else the predicted vector.
    const int32_t qx = e.search16x16 ? c16.vectors[0].mvX : px, qy = e.search16x16 ? c16.vectors[0].mvY : py;
    Partitioning c16x8{kMbP16x8, 2}, c8x16{kMbP8x16, 2}, c8x8{kMbP8x8Ref0, 4};
    if (!(c16.total < h)) {
        // Without a 16x16 cost there is no expected cost: the halves are searched in full.
        const uint32_t g = e.search16x16 ? c16.total >> 1 : 0;
        if (e.search16x8) searchPartitioning(e, s, x, y, m, c16x8, qx, qy, g, fast);
        if (e.search8x16) searchPartitioning(e, s, x, y, m, c8x16, qx, qy, g, fast);
        // A halving that is switched off keeps kH264EncNoCost, so 8x8 is searched only when both
        // halvings are enabled.
        if (e.search8x8 && c8x16.total < c16.total && c16x8.total < c16.total)
            searchPartitioning(e, s, x, y, m, c8x8, qx, qy, c16x8.total >> 1, fast);
    }
    Partitioning* best = &c16;
    for (Partitioning* candidate : {&c16x8, &c8x16, &c8x8})
        if (candidate->total < best->total) best = candidate;
    // Quarter-sample refinement of the chosen partitions, in partition order.
    uint32_t u = kH264EncNoCost;
    if (best->total != kH264EncNoCost) {
        u = 0;
        const H264EncPartitionShape shape = partitionShape(best->kind);
        for (int32_t i = 0; i < best->count; ++i) {
            const int32_t ox = shape.width == 8 ? 8 * (i & 1) : 0;
            const int32_t oy = shape.height == 8 ? 8 * (shape.width == 8 ? i >> 1 : i) : 0;
            int32_t vx = best->vectors[i].mvX, vy = best->vectors[i].mvY;
            const uint32_t refined = refineQuarter(s.partition(ox, oy, shape.width, shape.height), vx, vy,
                                                   best->costs[i], unpackX(best->predicted[i]),
                                                   unpackY(best->predicted[i]));
            u += refined;
            // Rewrites the entries, which still hold the vectors of whichever partitioning was
            // searched last.
            m.partitions[i] = EncoderPartition{0, int16_t(vx), int16_t(vy)};
        }
        kind = best->kind;
        if (kind == kMbP16x16 && m.partitions[0].mvX == v.mvX && m.partitions[0].mvY == v.mvY) kind = kMbPSkip;
    }
    if (zeroCost < u) takeZero();
    else if (skipCost < u) takeSkip();
    else final = subtractFloor(u, 4 * lambda);

    if (!fast || intraCheckNeeded(e, final, x, y, bandFirst)) {
        coding.interCost = final;
        const uint32_t i16 = e.intra16x16Enabled ? intra16x16Cost(e, x, y, m, coding) : 0x10000000u;
        uint32_t i4 = kH264EncNoCost;
        // At QP 26 an inter cost of 1000 gives 15442 * 1000 >> 13 = 1885, so Intra 4x4 is tried
        // when Intra 16x16 costs less than 1885.
        if (e.intra4x4Enabled && (!fast || (kIntraTryRatio[qp] * final) >> 13 > i16))
            i4 = intra4x4Cost(e, x, y, i16, m, coding, coder);
        const uint32_t best = i4 < i16 ? i4 : i16;
        if (best + 2 * lambda < final) {
            // Cost 0 and reference -1 tell the neighbours that there is no inter cost or vector to
            // build on; a search whose expected cost is 0 runs in full.
            m.cost = 0;
            entry = EncoderPartition{-1, 0, 0};
            return i4 < i16 ? kMbIntra4x4 : kMbIntra16x16;
        }
    }
    return finish(kind, final);
}

void boundaryStrengths(H264EncoderState& e, int32_t x, int32_t y, bool sliceEdges, uint8_t* bsV, uint8_t* bsH,
                       H264DeblockQp& qp) {
    const EncoderMacroblock& m = e.mbAt(x, y);
    const EncoderMacroblock& left = e.mbAt(x - 1, y);
    const EncoderMacroblock& top = e.mbAt(x, y - 1);
    qp = H264DeblockQp{};
    qp.qp = m.qp;
    qp.qpC = m.chromaQp;
    if (x > 0) {
        qp.leftQp = (m.qp + left.qp + 1) >> 1;
        qp.leftQpC = (m.chromaQp + left.chromaQp + 1) >> 1;
    }
    if (y > 0) {
        qp.topQp = (m.qp + top.qp + 1) >> 1;
        qp.topQpC = (m.chromaQp + top.chromaQp + 1) >> 1;
    }
    // With sliceEdges set, edges between different slices are left unfiltered; without it they are
    // filtered like the others.
    const bool filterLeft = x > 0 && (!sliceEdges || left.sliceId == m.sliceId);
    const bool filterTop = y > 0 && (!sliceEdges || top.sliceId == m.sliceId);
    const bool intra = isIntraKind(m.kind);
    // Strength between raster block pr of macroblock n and raster block qr of this macroblock.
    auto strength = [&](const EncoderMacroblock& n, int pr, int qr, bool mbEdge) -> uint8_t {
        if (intra || isIntraKind(n.kind)) return mbEdge ? 4 : 3;
        const int pk = blockOfRaster(pr), qk = blockOfRaster(qr);
        if ((n.codedBlocks >> pk & 1) || (m.codedBlocks >> qk & 1)) return 2;
        const EncoderPartition& a = partitionOf(n, pk);
        const EncoderPartition& b = partitionOf(m, qk);
        if (a.refIdx != b.refIdx) return 1;
        // Vectors count quarter samples, so the limit is one full sample: with equal y, x values
        // of 5 and 1 give strength 1, while 4 and 1 give 0.
        return std::abs(a.mvX - b.mvX) >= 4 || std::abs(a.mvY - b.mvY) >= 4 ? 1 : 0;
    };
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            const int q = 4 * by + bx;
            // Entry q of bsV is the left edge of block q, entry q of bsH its top edge. Across the
            // macroblock border the facing block lies in the neighbour's last column, q + 3, or in
            // its bottom row, q + 12.
            bsV[q] = bx > 0 ? strength(m, q - 1, q, false) : filterLeft ? strength(left, q + 3, q, true) : 0;
            bsH[q] = by > 0 ? strength(m, q - 4, q, false) : filterTop ? strength(top, q + 12, q, true) : 0;
        }
}

} // namespace vq
