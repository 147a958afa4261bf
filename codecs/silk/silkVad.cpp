#include "codecs/silk/silkVad.h"

#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkLpc.h"

namespace vq {

using namespace silk;

namespace {

constexpr int32_t maxInt32 = 2147483647;

// Adds two non-negative energies; an overflow saturates.
int32_t addPositiveSat(int32_t a, int32_t b)
{
    const int32_t s = addW(a, b);
    return s < 0 ? maxInt32 : s;
}

}  // namespace

int initVad(vadState* state)
{
    *state = vadState {};
    for (int b = 0; b < 4; ++b) {
        state->noiseLevelBias[b] = maxInt(50 / (b + 1), 1);
        state->noiseLevel[b] = 100 * state->noiseLevelBias[b];
        state->inverseNoiseLevel[b] = maxInt32 / state->noiseLevel[b];
        state->ratioSmoothQ8[b] = 100 * 256;
    }
    state->counter = 15;
    return 0;
}

namespace silk {

void splitBands(const int16_t* in, int32_t state[2], int16_t* outLow, int16_t* outHigh, int n)
{
    constexpr int32_t a0 = 10788;
    constexpr int32_t a1 = -24290;
    for (int k = 0; k < n / 2; ++k) {
        int32_t x = static_cast<int32_t>(in[2 * k]) << 10;
        int32_t y = subW(x, state[0]);
        int32_t v = addW(y, smulwb(y, a1));
        const int32_t out1 = addW(state[0], v);
        state[0] = addW(x, v);
        x = static_cast<int32_t>(in[2 * k + 1]) << 10;
        y = subW(x, state[1]);
        v = smulwb(y, a0);
        const int32_t out2 = addW(state[1], v);
        state[1] = addW(x, v);
        outLow[k] = sat16(rshiftRound(addW(out2, out1), 11));
        outHigh[k] = sat16(rshiftRound(subW(out2, out1), 11));
    }
}

int32_t linToLog(int32_t x)
{
    int lz = 0, f = 0;
    clzFraction(x, &lz, &f);
    return f + smulwb(smulbb(f, 128 - f), 179) + (31 - lz) * 128;
}

int32_t sigmoidQ15(int32_t x)
{
    static constexpr int32_t slope[6] = {237, 153, 73, 30, 12, 7};
    static constexpr int32_t positiveBase[6] = {16384, 23955, 28861, 31213, 32178, 32548};
    static constexpr int32_t negativeBase[6] = {16384, 8812, 3906, 1554, 589, 219};
    if (x >= 0) {
        if (x >= 192)
            return 32767;
        return positiveBase[x >> 5] + slope[x >> 5] * (x & 31);
    }
    if (-x >= 192)
        return 0;
    const int32_t m = -x;
    return negativeBase[m >> 5] - slope[m >> 5] * (m & 31);
}

void updateNoiseLevels(const int32_t energies[4], vadState* state)
{
    const int32_t minCoef = state->counter < 1000 ? 32767 / ((state->counter >> 4) + 1) : 0;
    for (int b = 0; b < 4; ++b) {
        const int32_t nl = state->noiseLevel[b];
        const int32_t x = addPositiveSat(energies[b], state->noiseLevelBias[b]);
        const int32_t inv = maxInt32 / x;
        int32_t coef;
        if (x > (nl << 3))
            coef = 128;
        else if (x < nl)
            coef = 1024;
        else
            coef = smulwb(smulww(inv, nl), 2048);
        coef = coef > minCoef ? coef : minCoef;
        state->inverseNoiseLevel[b]
            = smlawb(state->inverseNoiseLevel[b], inv - state->inverseNoiseLevel[b], coef);
        const int32_t level
            = maxInt32 / (state->inverseNoiseLevel[b] > 0 ? state->inverseNoiseLevel[b] : 1);
        state->noiseLevel[b] = level < 16777215 ? level : 16777215;
    }
    state->counter += 1;
}

}  // namespace silk

int detectVoiceActivity(vadState* state, const int16_t* frame, int frameLength,
    int* speechActivityQ8, int* snrDbQ7, int qualityQ15[4], int* tiltQ15)
{
    const int n = frameLength < 0 ? 0 : (frameLength > 480 ? 480 : frameLength) & ~7;
    int16_t low1[240], band3[240], low2[120], band2[120], band0[60], band1[60];
    splitBands(frame, state->analysisState, low1, band3, n);
    splitBands(low1, state->analysisState1, low2, band2, n / 2);
    splitBands(low2, state->analysisState2, band0, band1, n / 4);

    // High-pass of the lowest band by first differences.
    const int m = n / 8;
    if (m > 0) {
        band0[m - 1] = static_cast<int16_t>(band0[m - 1] >> 1);
        const int16_t last = band0[m - 1];
        for (int i = m - 1; i > 0; --i) {
            band0[i - 1] = static_cast<int16_t>(band0[i - 1] >> 1);
            band0[i] = static_cast<int16_t>(band0[i] - band0[i - 1]);
        }
        band0[0] = static_cast<int16_t>(band0[0] - state->highPassState);
        state->highPassState = last;
    }

    const int16_t* bands[4] = {band0, band1, band2, band3};
    int32_t energy[4];
    for (int b = 0; b < 4; ++b) {
        const int length = n >> minInt(4 - b, 3);
        const int quarter = length / 4;
        int32_t e = state->lastSubframeEnergy[b];
        int32_t sum = 0;
        for (int s = 0; s < 4; ++s) {
            sum = 0;
            for (int i = 0; i < quarter; ++i) {
                const int32_t x = bands[b][s * quarter + i] >> 3;
                sum = addW(sum, x * x);
            }
            e = addPositiveSat(e, s < 3 ? sum : sum >> 1);
        }
        state->lastSubframeEnergy[b] = sum;
        energy[b] = e;
    }

    updateNoiseLevels(energy, state);

    static constexpr int32_t tiltWeights[4] = {30000, 6000, -12000, -12000};
    int32_t sumSquared = 0;
    int32_t tilt = 0;
    int32_t ratioQ8[4];
    for (int b = 0; b < 4; ++b) {
        const int32_t d = energy[b] - state->noiseLevel[b];
        if (d > 0) {
            if ((energy[b] & 0xFF800000) == 0)
                ratioQ8[b] = (energy[b] << 8) / (state->noiseLevel[b] + 1);
            else
                ratioQ8[b] = energy[b] / ((state->noiseLevel[b] >> 8) + 1);
            int32_t snrQ7 = linToLog(ratioQ8[b]) - 1024;
            sumSquared = addW(sumSquared, smulbb(snrQ7, snrQ7));
            if (d < 1048576)
                snrQ7 = smulwb(sqrtApprox(d) << 6, snrQ7);
            tilt = smlawb(tilt, tiltWeights[b], snrQ7);
        } else {
            ratioQ8[b] = 256;
        }
    }
    sumSquared /= 4;
    const int32_t snrDb = static_cast<int16_t>(3 * sqrtApprox(sumSquared));
    int32_t activityQ15 = sigmoidQ15(smulwb(45000, snrDb) - 128);
    *tiltQ15 = 2 * sigmoidQ15(tilt) - 32768;

    int32_t power = 0;
    for (int b = 0; b < 4; ++b)
        power = addW(power, (b + 1) * ((energy[b] - state->noiseLevel[b]) >> 4));
    if (power <= 0)
        activityQ15 >>= 1;
    else if (power < 32768)
        activityQ15 = smulwb(32768 + sqrtApprox(power << 15), activityQ15);
    *speechActivityQ8 = minInt(activityQ15 >> 7, 255);

    const int32_t smoothCoef = smulwb(4096, smulwb(activityQ15, activityQ15));
    for (int b = 0; b < 4; ++b) {
        state->ratioSmoothQ8[b]
            = smlawb(state->ratioSmoothQ8[b], ratioQ8[b] - state->ratioSmoothQ8[b], smoothCoef);
        const int32_t snrQ7 = 3 * (linToLog(state->ratioSmoothQ8[b]) - 1024);
        qualityQ15[b] = sigmoidQ15((snrQ7 - 2048) >> 4);
    }
    *snrDbQ7 = snrDb;
    return 0;
}

}  // namespace vq
