#include "codecs/silk/silkLpc.h"

#include <bit>
#include <cstdlib>

#include "codecs/silk/silkFixedPoint.h"

namespace vq::silk {

// 2 x cos(pi i / 128) in Q12.
const int32_t nlsfCosTable[129] = {
    8192,
    8190,
    8182,
    8170,
    8152,
    8130,
    8104,
    8072,
    8034,
    7994,
    7946,
    7896,
    7840,
    7778,
    7714,
    7644,
    7568,
    7490,
    7406,
    7318,
    7226,
    7128,
    7026,
    6922,
    6812,
    6698,
    6580,
    6458,
    6332,
    6204,
    6070,
    5934,
    5792,
    5648,
    5502,
    5352,
    5198,
    5040,
    4880,
    4718,
    4552,
    4382,
    4212,
    4038,
    3862,
    3684,
    3502,
    3320,
    3136,
    2948,
    2760,
    2570,
    2378,
    2186,
    1990,
    1794,
    1598,
    1400,
    1202,
    1002,
    802,
    602,
    402,
    202,
    0,
    -202,
    -402,
    -602,
    -802,
    -1002,
    -1202,
    -1400,
    -1598,
    -1794,
    -1990,
    -2186,
    -2378,
    -2570,
    -2760,
    -2948,
    -3136,
    -3320,
    -3502,
    -3684,
    -3862,
    -4038,
    -4212,
    -4382,
    -4552,
    -4718,
    -4880,
    -5040,
    -5198,
    -5352,
    -5502,
    -5648,
    -5792,
    -5934,
    -6070,
    -6204,
    -6332,
    -6458,
    -6580,
    -6698,
    -6812,
    -6922,
    -7026,
    -7128,
    -7226,
    -7318,
    -7406,
    -7490,
    -7568,
    -7644,
    -7714,
    -7778,
    -7840,
    -7896,
    -7946,
    -7994,
    -8034,
    -8072,
    -8104,
    -8130,
    -8152,
    -8170,
    -8182,
    -8190,
    -8192,
};

namespace {

// Polynomial of the inputs c[0], c[2], c[4], ... (d of them), Q20.
void nlsfPolynomial(int32_t p[], const int32_t c[], int d)
{
    p[0] = 1 << 20;
    p[1] = -c[0];
    for (int k = 1; k < d; ++k) {
        const int64_t x = c[2 * k];
        p[k + 1] = subW(lshW(p[k - 1], 1), static_cast<int32_t>(rshiftRound64(x * p[k], 20)));
        for (int n = k; n > 1; --n)
            p[n]
                = addW(p[n], subW(p[n - 2], static_cast<int32_t>(rshiftRound64(x * p[n - 1], 20))));
        p[1] = subW(p[1], static_cast<int32_t>(x));
    }
}

int inverseGainCore(int32_t* invGainQ30, int32_t a[2][16], int order)
{
    int32_t* row = a[order & 1];
    int32_t invGain = 1 << 30;
    for (int k = order - 1; k > 0; --k) {
        if (row[k] > 65520 || row[k] < -65520)
            return 1;
        const int32_t rc = -lshW(row[k], 15);
        const int32_t m1 = (1 << 30) - smmul(rc, rc);
        int32_t m2 = inverseVarQ(m1, 46);
        invGain = lshW(smmul(invGain, m1), 2);
        const int h = clz32(m2) - 1;
        m2 = lshW(m2, h);
        int32_t* next = a[k & 1];
        for (int n = 0; n < k; ++n) {
            const int32_t t = subW(row[n], lshW(smmul(row[k - n - 1], rc), 1));
            next[n] = lshW(smmul(t, m2), 16 - h);
        }
        row = next;
    }
    if (row[0] > 65520 || row[0] < -65520)
        return 1;
    const int32_t rc = -lshW(row[0], 15);
    const int32_t m1 = (1 << 30) - smmul(rc, rc);
    invGain = lshW(smmul(invGain, m1), 2);
    *invGainQ30 = invGain;
    return 0;
}

}  // namespace

void nlsfToLpc(int16_t aQ12[], const int nlsfQ15[], int order)
{
    int32_t c[16];
    for (int k = 0; k < order; ++k) {
        const int i = nlsfQ15[k] >> 8;
        const int f = nlsfQ15[k] - (i << 8);
        c[k] = lshW(nlsfCosTable[i], 8) + (nlsfCosTable[i + 1] - nlsfCosTable[i]) * f;
    }
    const int d = order / 2;
    int32_t P[9], Q[9];
    nlsfPolynomial(P, c, d);
    nlsfPolynomial(Q, c + 1, d);
    int32_t a[16];
    for (int k = 0; k < d; ++k) {
        const int32_t s = addW(P[k + 1], P[k]);
        const int32_t t = subW(Q[k + 1], Q[k]);
        a[k] = -rshiftRound(addW(s, t), 9);
        a[order - k - 1] = rshiftRound(subW(t, s), 9);
    }
    int pass = 0;
    for (; pass < 10; ++pass) {
        uint32_t m = 0;
        int j = 0;
        for (int k = 0; k < order; ++k) {
            const uint32_t v = absU(a[k]);
            if (v > m) {
                m = v;
                j = k;
            }
        }
        if (m <= 32767)
            break;
        if (m > 98369)
            m = 98369;
        const int32_t mm = static_cast<int32_t>(m);
        const int32_t chirp = 65470 - (16367 * (mm - 32767)) / ((mm * (j + 1)) >> 2);
        bandwidthExpand32(a, order, chirp);
    }
    if (pass == 10)
        for (int k = 0; k < order; ++k)
            a[k] = a[k] > 32767 ? 32767 : (a[k] < -32768 ? -32768 : a[k]);
    for (int k = 0; k < order; ++k)
        aQ12[k] = static_cast<int16_t>(a[k]);
}

void nlsfToStableLpc(int16_t aQ12[], const int nlsfQ15[], int order)
{
    nlsfToLpc(aQ12, nlsfQ15, order);
    int i = 0;
    for (; i < 20; ++i) {
        int32_t invGain;
        if (!inversePredictionGainQ12(&invGain, aQ12, order))
            break;
        bandwidthExpand16(aQ12, order, 65536 - (10 + i) * i);
    }
    if (i == 20)
        for (int k = 0; k < order; ++k)
            aQ12[k] = 0;
}

int inversePredictionGainQ12(int32_t* invGainQ30, const int16_t aQ12[], int order)
{
    int32_t a[2][16];
    for (int k = 0; k < order; ++k)
        a[order & 1][k] = static_cast<int32_t>(aQ12[k]) << 4;
    return inverseGainCore(invGainQ30, a, order);
}

int inversePredictionGainQ24(int32_t* invGainQ30, const int32_t aQ24[], int order)
{
    int32_t a[2][16];
    for (int k = 0; k < order; ++k)
        a[order & 1][k] = rshiftRound(aQ24[k], 8);
    return inverseGainCore(invGainQ30, a, order);
}

void bandwidthExpand32(int32_t ar[], int order, int32_t chirpQ16)
{
    int32_t c = chirpQ16;
    for (int i = 0; i < order - 1; ++i) {
        ar[i] = smulww(ar[i], c);
        c = smulww(chirpQ16, c);
    }
    ar[order - 1] = smulww(ar[order - 1], c);
}

void bandwidthExpand16(int16_t ar[], int order, int32_t chirpQ16)
{
    int32_t c = chirpQ16;
    const int32_t c1 = chirpQ16 - 65536;
    for (int i = 0; i < order - 1; ++i) {
        ar[i] = static_cast<int16_t>(rshiftRound(c * ar[i], 16));
        c += rshiftRound(c * c1, 16);
    }
    ar[order - 1] = static_cast<int16_t>(rshiftRound(c * ar[order - 1], 16));
}

void maPrediction(
    const int16_t* in, const int16_t* bQ12, int32_t* state, int16_t* out, int length, int order)
{
    for (int k = 0; k < length; ++k) {
        const int32_t x = in[k];
        const int32_t y = rshiftRound(subW(lshW(x, 12), state[0]), 12);
        for (int d = 0; d < order - 1; ++d)
            state[d] = addW(state[d + 1], x * bQ12[d]);
        state[order - 1] = x * bQ12[order - 1];
        out[k] = sat16(y);
    }
}

void lpcAnalysisFilter(
    const int16_t* in, const int16_t* bQ12, int16_t* state, int16_t* out, int length, int order)
{
    for (int k = 0; k < length; ++k) {
        int64_t y = static_cast<int64_t>(in[k]) << 12;
        for (int j = 0; j < order; ++j)
            y -= static_cast<int64_t>(bQ12[j]) * state[j];
        out[k] = sat16(rshiftRound(sat32(y), 12));
        for (int j = order - 1; j > 0; --j)
            state[j] = state[j - 1];
        state[0] = in[k];
    }
}

void lpcSynthesis(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* stateQ14,
    int16_t* out, int length, int order)
{
    for (int k = 0; k < length; ++k) {
        int32_t y = 0;
        for (int j = 0; j < order; ++j)
            y = addW(y, smulwb(stateQ14[order - 1 - j], aQ12[j]));
        y = sat32(static_cast<int64_t>(y) + smulwb(gainQ26, in[k]));
        out[k] = sat16(rshiftRound(y, 10));
        for (int j = 0; j < order - 1; ++j)
            stateQ14[j] = stateQ14[j + 1];
        const int32_t lim = y > 134217727 ? 134217727 : (y < -134217728 ? -134217728 : y);
        stateQ14[order - 1] = lshW(lim, 4);
    }
}

void lpcSynthesisOrder16(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* stateQ14,
    int16_t* out, int length)
{
    lpcSynthesis(in, aQ12, gainQ26, stateQ14, out, length, 16);
}

void sumOfSquaresWithShift(int32_t* energy, int* shift, const int16_t* x, int length)
{
    uint32_t nrg = 0;
    int s = 0;
    int i = 0;
    for (; i < length - 1; i += 2) {
        const uint32_t pair
            = static_cast<uint32_t>(x[i] * x[i]) + static_cast<uint32_t>(x[i + 1] * x[i + 1]);
        nrg += pair >> s;
        if (nrg & 0x80000000u) {
            nrg >>= 2;
            s += 2;
        }
    }
    if (i == length - 1)
        nrg += static_cast<uint32_t>(x[i] * x[i]) >> s;
    if (nrg & 0xC0000000u) {
        nrg >>= 2;
        s += 2;
    }
    *energy = static_cast<int32_t>(nrg);
    *shift = s;
}

namespace {

int32_t shiftResult(int32_t r, int shift)
{
    if (shift <= 0)
        return lshSat32(r, -shift);
    if (shift < 32)
        return r >> shift;
    return 0;
}

}  // namespace

int32_t inverseVarQ(int32_t b, int q)
{
    if (b == 0)
        return INT32_MAX;
    const int h = clz32(static_cast<int32_t>(absU(b))) - 1;
    const int32_t bn = lshW(b, h);
    const int32_t inv = 536870911 / (bn >> 16);
    int32_t r = lshW(inv, 16);
    const int32_t err = lshW(-smulwb(bn, inv), 3);
    r = addW(r, smulww(err, inv));
    return shiftResult(r, 61 - h - q);
}

int32_t divideVarQ(int32_t a, int32_t b, int q)
{
    if (b == 0)
        return a >= 0 ? INT32_MAX : INT32_MIN;
    const int ha = clz32(static_cast<int32_t>(absU(a))) - 1;
    int32_t an = lshW(a, ha < 0 ? 0 : ha);
    const int hb = clz32(static_cast<int32_t>(absU(b))) - 1;
    const int32_t bn = lshW(b, hb < 0 ? 0 : hb);
    const int32_t inv = static_cast<int16_t>(536870911 / (bn >> 16));
    int32_t r = smulwb(an, inv);
    an = subW(an, lshW(smmul(bn, r), 3));
    r = addW(r, smulwb(an, inv));
    return shiftResult(r, 29 + ha - hb - q);
}

void clzFraction(int32_t x, int* lz, int* fracQ7)
{
    *lz = clz32(x);
    *fracQ7 = static_cast<int>(std::rotr(static_cast<uint32_t>(x), 24 - *lz) & 127);
}

int32_t sqrtApprox(int32_t x)
{
    if (x <= 0)
        return 0;
    int lz, frac;
    clzFraction(x, &lz, &frac);
    int32_t y = (lz & 1) ? 32768 : 46214;
    y >>= lz >> 1;
    return smlawb(y, y, 213 * frac);
}

void sortAscending(int a[], int length)
{
    for (int i = 1; i < length; ++i) {
        const int v = a[i];
        int j = i - 1;
        for (; j >= 0 && v < a[j]; --j)
            a[j + 1] = a[j];
        a[j + 1] = v;
    }
}

}  // namespace vq::silk
