#include "codecs/silk/silkPitch.h"

#include <cmath>
#include <cstring>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkResampler.h"
#include "codecs/silk/silkTables.h"

namespace vq {

using namespace silk;

namespace {

constexpr int stage3ContourCount[3] = {16, 24, 34};
constexpr int stage3FirstContour[3] = {9, 5, 0};
constexpr int stage3LagRange[3][4][2] = {
    {{-2, 6}, {-1, 5}, {-1, 5}, {-2, 7}},
    {{-4, 8}, {-1, 6}, {-1, 6}, {-4, 9}},
    {{-9, 12}, {-3, 7}, {-2, 7}, {-7, 13}},
};
constexpr float flatNoise = 1.1920929e-7f;

void allPassBranch(float* x, int n, const float* coefficients, int sections)
{
    for (int s = 0; s < sections; ++s) {
        float state = 0.0f;
        const float a = coefficients[s];
        for (int i = 0; i < n; ++i) {
            const float t = (x[i] - state) * a;
            const float y = state + t;
            state = x[i] + t;
            x[i] = y;
        }
    }
}

}  // namespace

namespace silk {

void halfbandDecimate(float* out, const float* in, int n, bool fourSections)
{
    static constexpr float even4[2] = {0.24566650390625f, 0.819732666015625f};
    static constexpr float odd4[2] = {0.064666748046875f, 0.508514404296875f};
    static constexpr float even2[1] = {0.780487060546875f};
    static constexpr float odd2[1] = {0.28900146484375f};
    float even[480], odd[480];
    const int half = n / 2;
    for (int i = 0; i < half; ++i) {
        even[i] = in[2 * i];
        odd[i] = in[2 * i + 1];
    }
    allPassBranch(even, half, fourSections ? even4 : even2, fourSections ? 2 : 1);
    allPassBranch(odd, half, fourSections ? odd4 : odd2, fourSections ? 2 : 1);
    for (int i = 0; i < half; ++i)
        out[i] = 0.5f * (even[i] + odd[i]);
}

void decimate2of3(int16_t* out, const int16_t* in, int n)
{
    static constexpr int16_t ar[2] = {-2797, -6507};
    int32_t arState[2] = {0, 0};
    int32_t buffer[4 + 480] = {};
    int produced = 0;
    while (n > 0) {
        const int block = n < 480 ? n : 480;
        allPole2(arState, buffer + 4, in, ar, block);
        for (int p = 0; p < block; p += 3) {
            const int32_t* b = buffer + p;
            const int32_t o1 = smulwb(b[0], 4697) + smulwb(b[1], 10739) + smulwb(b[2], 8276)
                + smulwb(b[3], 1567);
            const int32_t o2 = smulwb(b[1], 1567) + smulwb(b[2], 8276) + smulwb(b[3], 10739)
                + smulwb(b[4], 4697);
            out[produced++] = sat16(rshiftRound(o1, 6));
            out[produced++] = sat16(rshiftRound(o2, 6));
        }
        std::memmove(buffer, buffer + block, 4 * sizeof(int32_t));
        in += block;
        n -= block;
    }
}

void decimate1of3(int16_t* out, const int16_t* in, int n)
{
    static constexpr int16_t ar[2] = {16777, -9792};
    int32_t arState[2] = {0, 0};
    int32_t buffer[6 + 480] = {};
    int produced = 0;
    while (n > 0) {
        const int block = n < 480 ? n : 480;
        allPole2(arState, buffer + 6, in, ar, block);
        for (int p = 0; p < block; p += 3) {
            const int32_t* b = buffer + p;
            const int32_t o
                = smulwb(b[0] + b[5], 890) + smulwb(b[1] + b[4], 1614) + smulwb(b[2] + b[3], 2148);
            out[produced++] = sat16(rshiftRound(o, 6));
        }
        std::memmove(buffer, buffer + block, 6 * sizeof(int32_t));
        in += block;
        n -= block;
    }
}

}  // namespace silk

int searchPitch(const float* residual, int lagsOut[4], int* lagIndexOut, int* contourIndexOut,
    float* ltpCorrInOut, int prevLag, float threshold1, float threshold2, int rateKHz,
    int complexity)
{
    const int r = rateKHz;
    float x8[320];
    float x4[160];

    // To 8 kHz.
    if (r == 8) {
        std::memcpy(x8, residual, sizeof x8);
    } else if (r == 16) {
        halfbandDecimate(x8, residual, 640, complexity == 2);
    } else {
        int16_t in[960], out[320];
        const int n = 40 * r;
        for (int i = 0; i < n; ++i)
            in[i] = floatToInt16(residual[i]);
        if (r == 12)
            decimate2of3(out, in, n);
        else
            decimate1of3(out, in, n);
        for (int i = 0; i < 320; ++i)
            x8[i] = out[i];
    }
    // To 4 kHz, then a two-tap sum.
    halfbandDecimate(x4, x8, 320, complexity == 2);
    for (int i = 159; i > 0; --i)
        x4[i] += x4[i - 1];

    // Stage 1: normalised correlations over lags 8..72 at 4 kHz.
    float C[65] = {};
    const float* target = x4 + 80;
    for (int block = 0; block < 2; ++block) {
        const float* basis = target - 8;
        double cross = innerProduct(target, basis, 40);
        double norm = energy(basis, 40) + 40.0 * 4000.0;
        C[0] += static_cast<float>(cross / std::sqrt(norm));
        for (int d = 9; d <= 72; ++d) {
            basis -= 1;
            cross = innerProduct(target, basis, 40);
            norm += static_cast<double>(basis[0]) * basis[0]
                - static_cast<double>(basis[40]) * basis[40];
            C[d - 8] += static_cast<float>(cross / std::sqrt(norm));
        }
        target += 40;
    }
    for (int d = 72; d >= 8; --d)
        C[d - 8] -= C[d - 8] * static_cast<float>(d) / 4096.0f;

    int K = 2 * complexity + 4;
    int candidates[65];
    sortDecreasingTopK(C, candidates, 65, K);
    const float Cmax = C[0];
    const double targetEnergy = 1000.0 + energy(x4 + 80, 80);

    auto unvoiced = [&]() {
        for (int k = 0; k < 4; ++k)
            lagsOut[k] = 0;
        *ltpCorrInOut = 0.0f;
        *lagIndexOut = 0;
        *contourIndexOut = 0;
        return 1;
    };
    if (targetEnergy / 16.0 > static_cast<double>(Cmax) * Cmax)
        return unvoiced();

    const float keep = threshold1 * Cmax;
    for (int i = 0; i < K; ++i) {
        if (!(C[i] > keep)) {
            K = i;
            break;
        }
        candidates[i] = 2 * (candidates[i] + 8);
    }

    // Spread the candidates into the stage-2 lag list and the lags to correlate.
    int16_t marks[152] = {};
    for (int i = 0; i < K; ++i)
        marks[candidates[i]] = 1;
    for (int i = 147; i >= 16; --i)
        marks[i] = static_cast<int16_t>(marks[i] + marks[i - 1] + marks[i - 2]);
    int lagList[130];
    int lagCount = 0;
    for (int i = 16; i <= 144; ++i)
        if (marks[i + 1] > 0)
            lagList[lagCount++] = i;
    for (int i = 147; i >= 16; --i)
        marks[i] = static_cast<int16_t>(marks[i] + marks[i - 1] + marks[i - 2] + marks[i - 3]);
    int corrList[132];
    int corrCount = 0;
    for (int i = 16; i <= 147; ++i)
        if (marks[i] > 0)
            corrList[corrCount++] = i - 2;

    // Stage 2: normalised squared correlations per 5 ms subframe at 8 kHz.
    float C2[4][152] = {};
    const float* t8 = x8 + 160;
    for (int k = 0; k < 4; ++k) {
        const double et = energy(t8, 40);
        for (int n = 0; n < corrCount; ++n) {
            const int d = corrList[n];
            const float* basis = t8 - d;
            const double c = innerProduct(basis, t8, 40);
            C2[k][d]
                = c > 0 ? static_cast<float>(c * c / (energy(basis, 40) * et + flatNoise)) : 0.0f;
        }
        t8 += 40;
    }

    int prevLag8 = prevLag;
    if (r == 12)
        prevLag8 = prevLag * 2 / 3;
    else if (r == 16)
        prevLag8 = prevLag / 2;
    else if (r == 24)
        prevLag8 = prevLag / 3;
    const float prevLagLog = prevLag8 > 0 ? log2Float(prevLag8) : 0.0f;

    const int contours = (r == 8 && complexity > 0) ? 11 : 3;
    float bestScore = -1000.0f;
    float CCmax = 0.0f;
    int bestLag = -1;
    int bestContour = 0;
    const float accept = 4.0f * threshold2 * threshold2;
    for (int n = 0; n < lagCount; ++n) {
        const int d = lagList[n];
        float best = -1000.0f;
        int contour = 0;
        for (int j = 0; j < contours; ++j) {
            float cc = 0.0f;
            for (int k = 0; k < 4; ++k)
                cc += C2[k][d + contour8[k][j]];
            if (cc > best) {
                best = cc;
                contour = j;
            }
        }
        const float ccNew = best > 0 ? best : 0.0f;
        const float lagLog = log2Float(d);
        float score = ccNew - 0.8f * lagLog;
        if (prevLag8 > 0) {
            const float D = lagLog - prevLagLog;
            score -= 0.8f * *ltpCorrInOut * D * D / (D * D + 0.5f);
        }
        if (score > bestScore && ccNew > accept) {
            bestScore = score;
            bestLag = d;
            bestContour = contour;
            CCmax = ccNew;
        }
    }
    if (bestLag < 0)
        return unvoiced();

    *ltpCorrInOut = std::sqrt(CCmax / 4.0f);
    if (r == 8) {
        for (int k = 0; k < 4; ++k)
            lagsOut[k] = bestLag + contour8[k][bestContour];
        *lagIndexOut = bestLag - 16;
        *contourIndexOut = bestContour;
        return 0;
    }

    // Stage 3 at the internal rate.
    int lag = r == 12 ? (3 * bestLag + 1) / 2 : r == 16 ? 2 * bestLag : 3 * bestLag;
    lag = lag < 2 * r ? 2 * r : (lag > 18 * r ? 18 * r : lag);
    const int startLag = lag - 2 > 2 * r ? lag - 2 : 2 * r;
    const int endLag = lag + 2 < 18 * r ? lag + 2 : 18 * r;

    const int L = 5 * r;
    const int first = stage3FirstContour[complexity];
    const int count = stage3ContourCount[complexity];
    float corr[4][34][5];
    float energies[4][34][5];
    for (int k = 0; k < 4; ++k) {
        const float* t = residual + 20 * r + L * k;
        const int low = stage3LagRange[complexity][k][0];
        const int high = stage3LagRange[complexity][k][1];
        float scratch[32];
        for (int o = low; o <= high; ++o)
            scratch[o - low] = static_cast<float>(innerProduct(t, t - startLag - o, L));
        for (int j = first; j < first + count; ++j)
            for (int i = 0; i < 5; ++i)
                corr[k][j][i] = scratch[contour[k][j] - low + i];

        const float* basis = t - (startLag + low);
        double e = energy(basis, L) + 0.001;
        scratch[0] = static_cast<float>(e);
        for (int i = 1; i <= high - low; ++i) {
            e -= static_cast<double>(basis[L - i]) * basis[L - i];
            e += static_cast<double>(basis[-i]) * basis[-i];
            scratch[i] = static_cast<float>(e > 0.001 ? e : 0.001);
        }
        for (int j = first; j < first + count; ++j)
            for (int i = 0; i < 5; ++i)
                energies[k][j][i] = scratch[contour[k][j] - low + i];
    }

    const float bias = 0.05f / static_cast<float>(lag);
    float best = -1000.0f;
    int finalLag = startLag;
    int finalContour = 0;
    for (int d = startLag, n = 0; d <= endLag; ++d, ++n) {
        for (int j = first; j < first + count; ++j) {
            float cross = 0.0f, en = flatNoise;
            for (int k = 0; k < 4; ++k) {
                cross += corr[k][j][n];
                en += energies[k][j][n];
            }
            const float score = cross > 0
                ? cross * cross / en * (1.0f - bias * static_cast<float>((j - 17) * (j - 17)))
                : 0.0f;
            if (score > best && d + contour[0][j] <= 18 * r) {
                best = score;
                finalLag = d;
                finalContour = j;
            }
        }
    }
    for (int k = 0; k < 4; ++k)
        lagsOut[k] = finalLag + contour[k][finalContour];
    *lagIndexOut = finalLag - 2 * r;
    *contourIndexOut = finalContour;
    return 0;
}

namespace silk {

int findPitchLags(silkEncoderState* state, silkFrameControl* control, float* resPitch)
{
    const int r = state->internalRateKHz;
    const int length = state->pitchLookahead + 2 * state->frameLength;
    const float* span = state->analysisBuffer;
    const int windowLength = state->pitchLpcWindowLength;
    const int look = state->pitchLookahead;
    const int order = state->pitchLpcOrder;

    float windowed[24 * 24];
    const float* block = span + length - windowLength;
    sineWindow(windowed, block, 1, look);
    std::memcpy(windowed + look, block + look,
        static_cast<size_t>(windowLength - 2 * look) * sizeof(float));
    sineWindow(windowed + windowLength - look, block + windowLength - look, 2, look);

    float rr[17] = {};
    autocorrelation(rr, windowed, windowLength, order + 1);
    rr[0] += 0.001f * rr[0];
    float refl[16] = {};
    const float residualEnergy = schur(refl, rr, order);
    control->predGain = rr[0] / (residualEnergy > 1.0f ? residualEnergy : 1.0f);
    float a[16] = {};
    reflectionToLpc(a, refl, order);
    bandwidthExpandFloat(a, order, 0.99f);
    lpcAnalysisFilterFloat(resPitch, a, span, length, order);

    const float threshold2 = 0.45f - 0.004f * static_cast<float>(order)
        - 0.1f * state->speechActivity + 0.15f * static_cast<float>(state->prevSignalType)
        - 0.1f * control->inputTilt;
    control->indices.signalType = searchPitch(resPitch, control->pitchLags,
        &control->indices.lagIndex, &control->indices.contourIndex, &state->ltpCorrelation,
        state->prevLag, static_cast<float>(state->pitchThresholdQ16) / 65536.0f, threshold2, r,
        state->pitchComplexity);
    return control->indices.signalType;
}

}  // namespace silk
}  // namespace vq
