// Long-term (pitch) prediction of voiced frames: 5-tap predictors per subframe by weighted least
// squares on the whitened pitch residual, their vector quantisation with one of the three tap
// codebooks, and the LTP scaling that limits error propagation after a loss.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkQuantisers.h"

namespace vq::silk {

namespace {

// Bits x 64 of each tap vector.
constexpr int16_t ltpRates0[10] = {26, 236, 321, 325, 339, 344, 362, 379, 412, 418};
constexpr int16_t ltpRates1[20] = {88, 231, 237, 244, 300, 309, 313, 324, 325, 341, 346, 351,
    352, 352, 354, 356, 367, 393, 396, 406};
constexpr int16_t ltpRates2[40] = {238, 248, 255, 257, 258, 274, 284, 311, 317, 326, 326, 327,
    339, 349, 350, 351, 352, 355, 358, 366, 371, 379, 383, 387, 388, 393, 394, 394, 407, 409, 412,
    412, 413, 422, 426, 432, 434, 449, 454, 455};
constexpr const int16_t* ltpRates[3] = {ltpRates0, ltpRates1, ltpRates2};
constexpr int ltpVectorCounts[3] = {10, 20, 40};

constexpr float lossThresholds[11]
    = {0.95f, 0.8f, 0.5f, 0.4f, 0.3f, 0.2f, 0.15f, 0.1f, 0.08f, 0.075f, 0.0f};

// W[i][j] = <p - i, p - j> over L samples with p = x + 4.
void correlationMatrix(double W[5][5], const float* x, int L)
{
    const float* p = x + 4;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j <= i; ++j)
            W[i][j] = W[j][i] = innerProduct(p - i, p - j, L);
}

// Solves W b = c by an LDL factorisation, loading the diagonal while it is badly conditioned.
void solveLdl(double W[5][5], const double c[5], double b[5])
{
    const double floor = 5e-6 * (W[0][0] + W[4][4]);
    double Lm[5][5] = {};
    double D[5] = {};
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool ok = true;
        for (int j = 0; j < 5 && ok; ++j) {
            double t = W[j][j];
            for (int i = 0; i < j; ++i)
                t -= Lm[j][i] * Lm[j][i] * D[i];
            if (t < floor) {
                const double add = (attempt + 1) * floor - t;
                for (int i = 0; i < 5; ++i)
                    W[i][i] += add;
                ok = false;
                break;
            }
            D[j] = t;
            Lm[j][j] = 1.0;
            for (int i = j + 1; i < 5; ++i) {
                double s = W[i][j];
                for (int k = 0; k < j; ++k)
                    s -= Lm[i][k] * Lm[j][k] * D[k];
                Lm[i][j] = s / t;
            }
        }
        if (ok)
            break;
    }
    double z[5];
    for (int i = 0; i < 5; ++i) {
        double s = c[i];
        for (int k = 0; k < i; ++k)
            s -= Lm[i][k] * z[k];
        z[i] = s;
    }
    for (int i = 0; i < 5; ++i)
        z[i] = D[i] != 0.0 ? z[i] / D[i] : 0.0;
    for (int i = 4; i >= 0; --i) {
        double s = z[i];
        for (int k = i + 1; k < 5; ++k)
            s -= Lm[k][i] * b[k];
        b[i] = s;
    }
}

double residualEnergyQuadratic(const double b[5], double W[5][5], const double c[5], double e)
{
    double reg = 1e-8 * (W[0][0] + W[4][4]);
    for (int attempt = 0; attempt < 10; ++attempt) {
        double E = e;
        for (int i = 0; i < 5; ++i)
            E -= 2.0 * c[i] * b[i];
        for (int i = 0; i < 5; ++i) {
            double row = 0.0;
            for (int j = i + 1; j < 5; ++j)
                row += W[i][j] * b[j];
            E += b[i] * (W[i][i] * b[i] + 2.0 * row);
        }
        if (E > 0)
            return E;
        for (int i = 0; i < 5; ++i)
            W[i][i] += reg;
        reg *= 2.0;
    }
    return 1.0;
}

}  // namespace

void findLtp(float coefsOut[20], float matricesOut[4][25], float* predGainOut,
    const float* target, const int lags[4], const float weights[4], int subframeLength)
{
    const int L = subframeLength;
    double w[4];
    double numer = 0.0, denom = 1e-6;
    for (int k = 0; k < 4; ++k) {
        const float* r = target + k * L;
        const float* x = r - lags[k] - 2;
        double W[5][5];
        correlationMatrix(W, x, L);
        double c[5];
        for (int j = 0; j < 5; ++j)
            c[j] = innerProduct(x + 4 - j, r, L);
        double er = energy(r, L);
        const double d = (1.0 + er + W[0][0] + W[4][4]) * 0.01 / 3.0;
        for (int i = 0; i < 5; ++i)
            W[i][i] += d;
        er += d;
        double b[5];
        solveLdl(W, c, b);
        const double eres = residualEnergyQuadratic(b, W, c, er);
        const double s = weights[k] / (eres * weights[k] + 0.01 * L);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j)
                matricesOut[k][5 * i + j] = static_cast<float>(W[i][j] * s);
        w[k] = matricesOut[k][12];
        for (int j = 0; j < 5; ++j)
            coefsOut[5 * k + j] = static_cast<float>(b[j]);
        numer += er * weights[k];
        denom += eres * weights[k];
    }
    *predGainOut = 3.0f * log2Float(numer / denom);

    double dsum[4];
    double m = 0.0, wsum = 0.0;
    for (int k = 0; k < 4; ++k) {
        dsum[k] = 0.0;
        for (int j = 0; j < 5; ++j)
            dsum[k] += coefsOut[5 * k + j];
        m += dsum[k] * w[k];
        wsum += w[k];
    }
    m /= 0.001 + wsum;
    for (int k = 0; k < 4; ++k) {
        const double g = 0.1 / (0.1 + w[k]) * (m - dsum[k]);
        double q[5], qsum = 0.0;
        for (int j = 0; j < 5; ++j) {
            q[j] = coefsOut[5 * k + j] > 0.1f ? coefsOut[5 * k + j] : 0.1;
            qsum += q[j];
        }
        for (int j = 0; j < 5; ++j)
            coefsOut[5 * k + j] += static_cast<float>(q[j] * g / qsum);
    }
}

void quantiseLtpGains(float coefsInOut[20], int indicesOut[4], int* periodicityOut,
    const float matrices[4][25], float mu, int lowComplexity)
{
    float bestTotal = FLT_MAX;
    int bestIndices[4] = {};
    int bestBook = 0;
    for (int p = 0; p < 3; ++p) {
        const int16_t* book = ltpCodebooks[p];
        float total = 0.0f;
        int indices[4];
        for (int k = 0; k < 4; ++k) {
            const float* W = matrices[k];
            const float* b = coefsInOut + 5 * k;
            float best = FLT_MAX;
            int bestVector = 0;
            for (int v = 0; v < ltpVectorCounts[p]; ++v) {
                float d[5];
                for (int j = 0; j < 5; ++j)
                    d[j] = b[j] - static_cast<float>(book[5 * v + j]) / 16384.0f;
                float cost = mu * static_cast<float>(ltpRates[p][v]) / 64.0f;
                for (int i = 0; i < 5; ++i) {
                    float row = W[5 * i + i] * d[i];
                    for (int j = i + 1; j < 5; ++j)
                        row += 2.0f * W[5 * i + j] * d[j];
                    cost += d[i] * row;
                }
                if (cost < best) {
                    best = cost;
                    bestVector = v;
                }
            }
            indices[k] = bestVector;
            total += best;
        }
        if (total < bestTotal) {
            bestTotal = total;
            bestBook = p;
            std::memcpy(bestIndices, indices, sizeof bestIndices);
        }
        if (lowComplexity && total * 16384.0f < 11010.0f)
            break;
    }
    *periodicityOut = bestBook;
    for (int k = 0; k < 4; ++k) {
        indicesOut[k] = bestIndices[k];
        for (int j = 0; j < 5; ++j)
            coefsInOut[5 * k + j]
                = static_cast<float>(ltpCodebooks[bestBook][5 * bestIndices[k] + j]) / 16384.0f;
    }
}

void controlLtpScale(silkEncoderState* state, silkFrameControl* control)
{
    const float gain = control->ltpPredGain;
    const float rise = gain - state->prevLtpPredGain;
    state->ltpPredGainHighPass = (rise > 0.0f ? rise : 0.0f) + 0.5f * state->ltpPredGainHighPass;
    state->prevLtpPredGain = gain;
    const float g = sigmoidFloat(0.5f * (0.5f * gain + 0.5f * state->ltpPredGainHighPass - 6.0f));
    int index = 0;
    if (state->framesInPacket == 0) {
        const int n = (state->packetLossPercent > 0 ? state->packetLossPercent : 0)
            + state->packetSizeMs / 20;
        if (g > lossThresholds[n - 1 < 10 ? n - 1 : 10])
            index = 2;
        else if (g > lossThresholds[n < 10 ? n : 10])
            index = 1;
    }
    control->indices.ltpScaleIndex = index;
    control->ltpScale = static_cast<float>(ltpScalesQ14[index]) / 16384.0f;
}

}  // namespace vq::silk
