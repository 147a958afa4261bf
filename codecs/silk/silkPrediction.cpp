// Short-term prediction of a frame: Burg's LPC analysis over the subframes, conversion to NLSFs
// (with the search for the best interpolation of the first half frame), multi-stage vector
// quantisation of the NLSFs and the residual energies of the quantised predictors.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "codecs/silk/silkDequantise.h"
#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkLpc.h"
#include "codecs/silk/silkQuantisers.h"

namespace vq::silk {

namespace {

constexpr int maxOrder = 16;
constexpr int maxSurvivors = 16;
constexpr int maxStages = 10;

int roundQ15(float x)
{
    return floatToInt(x * 32768.0f);
}

}  // namespace

float burgLpc(float* coefsOut, const float* x, int blockLength, int blocks,
    float whiteNoiseFraction, int order)
{
    const int L = blockLength;
    double c0 = 0;
    double firstRow[maxOrder] = {};
    for (int s = 0; s < blocks; ++s) {
        const float* xs = x + s * L;
        c0 += energy(xs, L);
        for (int n = 1; n <= order; ++n)
            firstRow[n - 1] += innerProduct(xs, xs + n, L - n);
    }
    double lastRow[maxOrder];
    std::memcpy(lastRow, firstRow, sizeof lastRow);
    double caf[maxOrder + 1] = {};
    double cab[maxOrder + 1] = {};
    double af[maxOrder] = {};
    caf[0] = cab[0] = c0 + whiteNoiseFraction * c0 + 1e-9;

    for (int n = 0; n < order; ++n) {
        for (int s = 0; s < blocks; ++s) {
            const float* xs = x + s * L;
            double t1 = xs[n];
            double t2 = xs[L - n - 1];
            for (int k = 0; k < n; ++k) {
                firstRow[k] -= static_cast<double>(xs[n]) * xs[n - k - 1];
                lastRow[k] -= static_cast<double>(xs[L - n - 1]) * xs[L - n + k];
                t1 += xs[n - k - 1] * af[k];
                t2 += xs[L - n + k] * af[k];
            }
            for (int k = 0; k <= n; ++k) {
                caf[k] -= t1 * xs[n - k];
                cab[k] -= t2 * xs[L - n + k - 1];
            }
        }
        double t1 = firstRow[n];
        double t2 = lastRow[n];
        for (int k = 0; k < n; ++k) {
            t1 += lastRow[n - k - 1] * af[k];
            t2 += firstRow[n - k - 1] * af[k];
        }
        caf[n + 1] = t1;
        cab[n + 1] = t2;
        double num = cab[n + 1];
        double eb = cab[0];
        double ef = caf[0];
        for (int k = 0; k < n; ++k) {
            num += cab[n - k] * af[k];
            eb += cab[k + 1] * af[k];
            ef += caf[k + 1] * af[k];
        }
        const double den = ef + eb;
        const double rc = den > 0 ? -2.0 * num / den : 0.0;
        for (int k = 0; k < (n + 1) / 2; ++k) {
            const double a = af[k];
            const double b = af[n - k - 1];
            af[k] = a + rc * b;
            af[n - k - 1] = b + rc * a;
        }
        af[n] = rc;
        for (int k = 0; k <= n + 1; ++k) {
            const double t = caf[k];
            caf[k] += rc * cab[n - k + 1];
            cab[n - k + 1] += rc * t;
        }
    }
    double e = caf[0];
    double s = 1.0;
    for (int k = 0; k < order; ++k) {
        e += caf[k + 1] * af[k];
        s += af[k] * af[k];
        coefsOut[k] = static_cast<float>(-af[k]);
    }
    return static_cast<float>(e - whiteNoiseFraction * c0 * s);
}

namespace {

int32_t evalPoly(const int32_t* p, int32_t x, int h)
{
    int32_t y = p[h];
    const int32_t x16 = lshW(x, 4);
    for (int n = h - 1; n >= 0; --n)
        y = addW(p[n], smulww(y, x16));
    return y;
}

void nlsfPolynomials(int32_t* P, int32_t* Q, const int32_t* a, int h)
{
    P[h] = Q[h] = 65536;
    for (int k = 0; k < h; ++k) {
        P[k] = subW(-a[h - k - 1], a[h + k]);
        Q[k] = addW(-a[h - k - 1], a[h + k]);
    }
    for (int k = h; k > 0; --k) {
        P[k - 1] = subW(P[k - 1], P[k]);
        Q[k - 1] = addW(Q[k - 1], Q[k]);
    }
    for (int32_t* p : {P, Q}) {
        for (int k = 2; k <= h; ++k) {
            for (int n = h; n > k; --n)
                p[n - 2] = subW(p[n - 2], p[n]);
            p[k - 2] = subW(p[k - 2], lshW(p[k], 1));
        }
    }
}

bool signChange(int32_t lo, int32_t hi)
{
    return (lo <= 0 && hi >= 0) || (lo >= 0 && hi <= 0);
}

// One attempt of the root search; false when the roots were not all found.
bool findNlsfRoots(int nlsfQ15[], const int32_t* a, int order)
{
    const int h = order / 2;
    int32_t P[maxOrder / 2 + 1], Q[maxOrder / 2 + 1];
    nlsfPolynomials(P, Q, a, h);
    const int32_t* poly[2] = {P, Q};
    const int32_t* p = P;
    int32_t xlo = nlsfCosTable[0];
    int32_t ylo = evalPoly(p, xlo, h);
    int root = 0;
    if (ylo < 0) {
        nlsfQ15[0] = 0;
        p = Q;
        ylo = evalPoly(p, xlo, h);
        root = 1;
    }
    int k = 1;
    for (;;) {
        int32_t xhi = nlsfCosTable[k];
        int32_t yhi = evalPoly(p, xhi, h);
        if (signChange(ylo, yhi)) {
            int f = -256;
            for (int m = 0; m < 3; ++m) {
                const int32_t sum = xlo + xhi;
                const int32_t xmid = (sum >> 1) + (sum & 1);
                const int32_t ymid = evalPoly(p, xmid, h);
                if (signChange(ylo, ymid)) {
                    xhi = xmid;
                    yhi = ymid;
                } else {
                    xlo = xmid;
                    ylo = ymid;
                    f += 128 >> m;
                }
            }
            const int64_t diff = static_cast<int64_t>(ylo) - yhi;
            if (ylo > -65536 && ylo < 65536) {
                if (diff != 0)
                    f += static_cast<int>(((static_cast<int64_t>(ylo) << 5) + diff / 2) / diff);
            } else if ((diff >> 5) != 0) {
                f += static_cast<int>(ylo / (diff >> 5));
            }
            nlsfQ15[root] = minInt((k << 8) + f, 32767);
            ++root;
            if (root >= order)
                return true;
            p = poly[root & 1];
            xlo = nlsfCosTable[k - 1];
            ylo = 4096 * (1 - (root & 2));
        } else {
            ++k;
            xlo = xhi;
            ylo = yhi;
            if (k > 128)
                return false;
        }
    }
}

}  // namespace

void lpcToNlsfQ15(int nlsfQ15[], const int32_t coefsQ16[], int order)
{
    int32_t a[maxOrder] = {};
    std::memcpy(a, coefsQ16, static_cast<size_t>(order) * sizeof(int32_t));
    for (int attempt = 1; attempt <= 30; ++attempt) {
        if (findNlsfRoots(nlsfQ15, a, order))
            return;
        bandwidthExpand32(a, order, 65536 - (10 + attempt) * attempt);
    }
    if (findNlsfRoots(nlsfQ15, a, order))
        return;
    nlsfQ15[0] = 32768 / (order + 1);
    for (int k = 1; k < order; ++k)
        nlsfQ15[k] = (k + 1) * nlsfQ15[0];
}

void lpcToNlsf(float* nlsfOut, const float* coefs, int order)
{
    int32_t a[maxOrder] = {};
    for (int i = 0; i < order; ++i) {
        const double v = static_cast<double>(coefs[i]) * 65536.0;
        a[i] = static_cast<int32_t>(std::fmax(std::fmin(std::round(v), 2147483647.0), -2147483648.0));
    }
    int q[maxOrder] = {};
    lpcToNlsfQ15(q, a, order);
    for (int i = 0; i < order; ++i)
        nlsfOut[i] = static_cast<float>(q[i]) / 32768.0f;
}

void nlsfToLpcFloat(float* coefsOut, const float* nlsf, int order)
{
    int q[maxOrder] = {};
    for (int i = 0; i < order; ++i)
        q[i] = roundQ15(nlsf[i]);
    int16_t a[maxOrder];
    nlsfToStableLpc(a, q, order);
    for (int i = 0; i < order; ++i)
        coefsOut[i] = static_cast<float>(a[i]) / 4096.0f;
}

void interpolateNlsf(float* out, const float* nlsf0, const float* nlsf1, float factor, int order)
{
    const int q = static_cast<int>(factor * 4.0f);
    for (int i = 0; i < order; ++i) {
        const int x0 = roundQ15(nlsf0[i]);
        const int x1 = roundQ15(nlsf1[i]);
        out[i] = static_cast<float>(x0 + ((q * (x1 - x0)) >> 2)) / 32768.0f;
    }
}

void nlsfWeights(float* w, const float* x, int order)
{
    auto inv = [](float d) { return 1.0f / (d > 0.0001f ? d : 0.0001f); };
    float t1 = inv(x[0]);
    float t2 = inv(x[1] - x[0]);
    w[0] = t1 + t2;
    for (int k = 1; k < order - 1; k += 2) {
        t1 = inv(x[k + 1] - x[k]);
        w[k] = t1 + t2;
        t2 = inv(x[k + 2] - x[k + 1]);
        w[k + 1] = t1 + t2;
    }
    t1 = inv(1.0f - x[order - 1]);
    w[order - 1] = t1 + t2;
}

void msvqDecode(float* nlsfOut, const nlsfCodebook* codebook, const int indices[], int order)
{
    int q[maxOrder] = {};
    decodeNlsfs(q, codebook, indices, order);
    for (int i = 0; i < order; ++i)
        nlsfOut[i] = static_cast<float>(q[i]) / 32768.0f;
}

void msvqEncode(int indicesOut[], float* nlsfInOut, const nlsfCodebook* codebook,
    const float* prevNlsf, const float* weights, float mu, float muFluctuation, int survivors,
    int order, int skipFluctuation)
{
    survivors = maxInt(1, minInt(survivors, maxSurvivors));
    float residual[maxSurvivors][maxOrder];
    float rate[maxSurvivors];
    int paths[maxSurvivors][maxStages];
    float costs[maxSurvivors];
    std::memcpy(residual[0], nlsfInOut, static_cast<size_t>(order) * sizeof(float));
    rate[0] = 0.0f;
    int inputs = 1;
    const int minSurvivors = maxInt(1, survivors / 2);

    for (int s = 0; s < codebook->stageCount; ++s) {
        const nlsfStage& stage = codebook->stages[s];
        const int count = stage.vectorCount;
        int n = minInt(survivors, inputs * count);
        // The n best (input, vector) pairs, in increasing cost.
        float best[maxSurvivors];
        int bestPair[maxSurvivors];
        int kept = 0;
        for (int in = 0; in < inputs; ++in) {
            for (int v = 0; v < count; ++v) {
                const int16_t* vec = stage.vectors + v * order;
                float err = 0.0f;
                for (int i = 0; i < order; ++i) {
                    const float d = residual[in][i] - static_cast<float>(vec[i]) / 32768.0f;
                    err += weights[i] * d * d;
                }
                const float cost
                    = err + mu * (rate[in] + static_cast<float>(stage.rates[v]) / 32.0f);
                if (kept == n && cost >= best[n - 1])
                    continue;
                int j = kept < n ? kept++ : n - 1;
                while (j > 0 && best[j - 1] > cost) {
                    best[j] = best[j - 1];
                    bestPair[j] = bestPair[j - 1];
                    --j;
                }
                best[j] = cost;
                bestPair[j] = in * count + v;
            }
        }
        n = kept;
        while (n > minSurvivors
            && best[n - 1] > (1.0f + 0.1f * static_cast<float>(survivors)) * best[0])
            --n;
        float newResidual[maxSurvivors][maxOrder];
        float newRate[maxSurvivors];
        int newPaths[maxSurvivors][maxStages];
        for (int j = 0; j < n; ++j) {
            const int in = bestPair[j] / count;
            const int v = bestPair[j] % count;
            const int16_t* vec = stage.vectors + v * order;
            for (int i = 0; i < order; ++i)
                newResidual[j][i] = residual[in][i] - static_cast<float>(vec[i]) / 32768.0f;
            newRate[j] = rate[in] + static_cast<float>(stage.rates[v]) / 32.0f;
            std::memcpy(newPaths[j], paths[in], static_cast<size_t>(s) * sizeof(int));
            newPaths[j][s] = v;
            costs[j] = best[j];
        }
        std::memcpy(residual, newResidual, sizeof residual);
        std::memcpy(rate, newRate, sizeof rate);
        std::memcpy(paths, newPaths, sizeof paths);
        inputs = n;
    }

    int chosen = 0;
    if (!skipFluctuation) {
        float bestTotal = FLT_MAX;
        for (int j = 0; j < inputs; ++j) {
            float decoded[maxOrder];
            msvqDecode(decoded, codebook, paths[j], order);
            float e = 0.0f;
            for (int i = 0; i < order; ++i) {
                const float d = decoded[i] - prevNlsf[i];
                e += weights[i] * d * d;
            }
            const float total = costs[j] + muFluctuation * e;
            if (total < bestTotal) {
                bestTotal = total;
                chosen = j;
            }
        }
    }
    std::memcpy(indicesOut, paths[chosen], static_cast<size_t>(codebook->stageCount) * sizeof(int));
    msvqDecode(nlsfInOut, codebook, paths[chosen], order);
}

namespace {

void quantiseNlsfs(silkEncoderState* state, silkFrameControl* control, float* nlsf)
{
    const int order = state->predictionLpcOrder;
    const float act = state->speechActivity;
    const bool voiced = control->indices.signalType == 0;
    const float mu = voiced ? 0.002f - 0.001f * act : 0.005f - 0.004f * act;
    const float muFluct
        = voiced ? 0.1f - 0.05f * act : 0.2f - 0.1f * (act + control->sparseness);
    float w[maxOrder];
    nlsfWeights(w, nlsf, order);
    const int coefQ2 = control->indices.nlsfInterpCoefQ2;
    const bool interpolated = state->useInterpolatedNlsfs && coefQ2 < 4;
    const float f = 0.25f * static_cast<float>(coefQ2);
    if (interpolated) {
        float half0[maxOrder], w0[maxOrder];
        interpolateNlsf(half0, state->prevNlsfQ, nlsf, f, order);
        nlsfWeights(w0, half0, order);
        for (int i = 0; i < order; ++i)
            w[i] = 0.5f * (w[i] + f * f * w0[i]);
    }
    const nlsfCodebook* cb = state->nlsfCodebooks[voiced ? 0 : 1];
    msvqEncode(control->indices.nlsfIndices, nlsf, cb, state->prevNlsfQ, w, mu, muFluct,
        state->nlsfSurvivors, order, state->firstFrameAfterReset);
    nlsfToLpcFloat(control->predCoef[1], nlsf, order);
    if (interpolated) {
        float half0[maxOrder];
        interpolateNlsf(half0, state->prevNlsfQ, nlsf, f, order);
        nlsfToLpcFloat(control->predCoef[0], half0, order);
    } else {
        std::memcpy(control->predCoef[0], control->predCoef[1], sizeof control->predCoef[1]);
    }
}

void findLpc(float* nlsfOut, int* interpCoefOut, const float* prevNlsf, int useInterpolation,
    int order, const float* x, int blockLength)
{
    *interpCoefOut = 4;
    float a[maxOrder];
    float e = burgLpc(a, x, blockLength, 4, 2.5e-5f, order);
    bandwidthExpandFloat(a, order, 0.99995f);
    if (useInterpolation) {
        float b[maxOrder];
        e -= burgLpc(b, x + 2 * blockLength, blockLength, 2, 2.5e-5f, order);
        bandwidthExpandFloat(b, order, 0.99995f);
        lpcToNlsf(nlsfOut, b, order);
        float previous = FLT_MAX;
        for (int k = 3; k >= 0; --k) {
            float half0[maxOrder], c[maxOrder];
            interpolateNlsf(half0, prevNlsf, nlsfOut, 0.25f * static_cast<float>(k), order);
            nlsfToLpcFloat(c, half0, order);
            float res[2 * (silkEncMaxFrameLength / 4 + maxOrder)];
            lpcAnalysisFilterFloat(res, c, x, 2 * blockLength, order);
            const float ek = static_cast<float>(energy(res + order, blockLength - order)
                + energy(res + order + blockLength, blockLength - order));
            if (ek < e) {
                e = ek;
                *interpCoefOut = k;
            } else if (ek > previous) {
                break;
            }
            previous = ek;
        }
    }
    if (*interpCoefOut == 4)
        lpcToNlsf(nlsfOut, a, order);
}

void ltpAnalysisFilter(float* out, const float* x, const float* ltpCoef, const int* lags,
    const float* inverseGains, int subframeLength, int preLength)
{
    for (int k = 0; k < 4; ++k) {
        const float* b = ltpCoef + 5 * k;
        const int lag = lags[k];
        for (int i = 0; i < subframeLength + preLength; ++i) {
            const float* past = x + i - lag + 2;
            float pred = 0.0f;
            for (int j = 0; j < 5; ++j)
                pred += b[j] * past[-j];
            out[i] = (x[i] - pred) * inverseGains[k];
        }
        out += subframeLength + preLength;
        x += subframeLength;
    }
}

void residualEnergies(float* energiesOut, const float* lpcInput, const float predCoef[2][16],
    const float* gains, int subframeLength, int order)
{
    const int offset = order + subframeLength;
    float res[2 * (silkEncMaxFrameLength / 4 + maxOrder)];
    for (int half = 0; half < 2; ++half) {
        lpcAnalysisFilterFloat(res, predCoef[half], lpcInput + half * 2 * offset, 2 * offset, order);
        for (int j = 0; j < 2; ++j) {
            const int k = 2 * half + j;
            energiesOut[k] = static_cast<float>(static_cast<double>(gains[k]) * gains[k]
                * energy(res + j * offset + order, subframeLength));
        }
    }
}

}  // namespace

void findPredictionCoefs(silkEncoderState* state, silkFrameControl* control,
    const float* resPitch, const float* frameStart)
{
    const int sub = state->subframeLength;
    const int order = state->predictionLpcOrder;
    const int L = state->frameLength;
    float invGains[4], weights[4];
    for (int k = 0; k < 4; ++k) {
        invGains[k] = 1.0f / control->gains[k];
        weights[k] = invGains[k] * invGains[k];
    }
    float lpcInput[4 * (silkEncMaxFrameLength / 4 + maxOrder)];
    if (control->indices.signalType == 0) {
        float matrices[4][25];
        findLtp(control->ltpCoef, matrices, &control->ltpPredGain, resPitch + L,
            control->pitchLags, weights, sub);
        quantiseLtpGains(control->ltpCoef, control->indices.ltpIndex,
            &control->indices.periodicityIndex, matrices, state->ltpRateWeight,
            state->ltpLowComplexity);
        controlLtpScale(state, control);
        ltpAnalysisFilter(lpcInput, frameStart - order, control->ltpCoef, control->pitchLags,
            invGains, sub, order);
    } else {
        for (int k = 0; k < 4; ++k)
            scaleCopy(lpcInput + k * (sub + order), frameStart + k * sub - order, invGains[k],
                sub + order);
        std::memset(control->ltpCoef, 0, sizeof control->ltpCoef);
        control->ltpPredGain = 0.0f;
        control->ltpScale = 0.0f;
        control->indices.ltpScaleIndex = 0;
        control->indices.periodicityIndex = 0;
        std::memset(control->indices.ltpIndex, 0, sizeof control->indices.ltpIndex);
    }

    float nlsf[maxOrder];
    findLpc(nlsf, &control->indices.nlsfInterpCoefQ2, state->prevNlsfQ,
        state->useInterpolatedNlsfs && !state->firstFrameAfterReset, order, lpcInput,
        sub + order);
    quantiseNlsfs(state, control, nlsf);
    residualEnergies(control->residualEnergy, lpcInput, control->predCoef, control->gains, sub,
        order);
    std::memcpy(state->prevNlsfQ, nlsf, static_cast<size_t>(order) * sizeof(float));
}

}  // namespace vq::silk
