#include "codecs/silk/silkInputFilters.h"

#include <cmath>
#include <cstring>

#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkFloatAnalysis.h"

namespace vq::silk {

namespace {

constexpr int32_t transitionB[5][3] = {
    {250767114, 501534038, 250767114},
    {209867381, 419732057, 209867381},
    {170987846, 341967853, 170987846},
    {131531482, 263046905, 131531482},
    {89306658, 178584282, 89306658},
};
constexpr int32_t transitionA[5][2] = {
    {506393414, 239854379},
    {411067935, 169683996},
    {306733530, 116694253},
    {185807084, 77959395},
    {35497197, 57401098},
};

int32_t roundAway(double x) { return static_cast<int32_t>(std::lround(x)); }

}  // namespace

void biquadQ28(const int16_t* in, const int32_t b[3], const int32_t a[2], int32_t state[2],
    int16_t* out, int length)
{
    const int32_t a0Low = (-a[0]) & 0x3FFF;
    const int32_t a0High = (-a[0]) >> 14;
    const int32_t a1Low = (-a[1]) & 0x3FFF;
    const int32_t a1High = (-a[1]) >> 14;
    for (int k = 0; k < length; ++k) {
        const int32_t x = in[k];
        const int32_t y = lshW(smlawb(state[0], b[0], x), 2);
        state[0] = addW(state[1], rshiftRound(smulwb(y, a0Low), 14));
        state[0] = smlawb(state[0], y, a0High);
        state[0] = smlawb(state[0], b[1], x);
        state[1] = rshiftRound(smulwb(y, a1Low), 14);
        state[1] = smlawb(state[1], y, a1High);
        state[1] = smlawb(state[1], b[2], x);
        out[k] = sat16(static_cast<int32_t>((static_cast<int64_t>(y) + 16383) >> 14));
    }
}

void interpolateTransition(int32_t b[3], int32_t a[2], int row, int32_t fracQ16)
{
    auto mix = [&](auto get) {
        for (int i = 0; i < 3; ++i)
            b[i] = get(transitionB[row][i], transitionB[row + 1][i]);
        for (int i = 0; i < 2; ++i)
            a[i] = get(transitionA[row][i], transitionA[row + 1][i]);
    };
    if (row > 3) {
        std::memcpy(b, transitionB[4], sizeof transitionB[4]);
        std::memcpy(a, transitionA[4], sizeof transitionA[4]);
    } else if (fracQ16 <= 0) {
        std::memcpy(b, transitionB[row], sizeof transitionB[row]);
        std::memcpy(a, transitionA[row], sizeof transitionA[row]);
    } else if (fracQ16 < 32768) {
        mix([&](int32_t c0, int32_t c1) { return c0 + smulwb(c1 - c0, fracQ16); });
    } else if (fracQ16 == 32768) {
        mix([](int32_t c0, int32_t c1) { return (c0 + c1) >> 1; });
    } else {
        mix([&](int32_t c0, int32_t c1) { return c1 + smulwb(c0 - c1, 65536 - fracQ16); });
    }
}

float highPassFrame(const highPassContext& context, int16_t* out, const int16_t* in, int length)
{
    const int fs = context.rateKHz * 1000;
    if (context.prevSignalType == 0 && context.prevLag > 0) {
        float f = log2Float(static_cast<double>(fs) / context.prevLag);
        const float q = context.inputQualityBand0;
        f -= q * q * (f - log2Float(80.0));
        f += 0.5f * (0.6f - q);
        float d = f - *context.smooth1;
        if (d < 0)
            d *= 3.0f;
        d = d < -0.4f ? -0.4f : (d > 0.4f ? 0.4f : d);
        *context.smooth1 += 0.1f * context.speechActivity * d;
    }
    *context.smooth2 += 0.015f * (*context.smooth1 - *context.smooth2);
    float cutoff = std::exp2(*context.smooth2);
    cutoff = cutoff < 80.0f ? 80.0f : (cutoff > 150.0f ? 150.0f : cutoff);

    const double w = cutoff * 2.8274333133295944 / fs;
    const double r = 1.0 - 0.92 * w;
    const int32_t b[3]
        = {roundAway(268435456.0 * r), roundAway(-536870912.0 * r), roundAway(268435456.0 * r)};
    const int32_t a[2]
        = {roundAway(-536870912.0 * r * (1.0 - 0.5 * w * w)), roundAway(268435456.0 * r * r)};
    biquadQ28(in, b, a, context.state, out, length);
    return cutoff;
}

void transitionLowPassFrame(transitionLowPassState* lp, int16_t* out, const int16_t* in, int length)
{
    int32_t b[3], a[2];
    int n = lp->transitionFrameNo;
    if (n > 0) {
        if (lp->transitionMode == 0) {
            if (n < transitionFramesDown) {
                const int32_t f = n * 2048;
                interpolateTransition(b, a, f >> 16, f & 0xFFFF);
                n += 1;
            } else {
                interpolateTransition(b, a, 4, 0);
            }
        } else {
            if (n < transitionFramesUp) {
                const int32_t f = (transitionFramesUp - n) * 1024;
                interpolateTransition(b, a, f >> 16, f & 0xFFFF);
                n += 1;
            } else {
                interpolateTransition(b, a, 0, 0);
            }
        }
        lp->transitionFrameNo = n;
    }
    if (n > 0)
        biquadQ28(in, b, a, lp->state, out, length);
    else if (out != in)
        std::memmove(out, in, static_cast<size_t>(length) * sizeof(int16_t));
}

}  // namespace vq::silk
