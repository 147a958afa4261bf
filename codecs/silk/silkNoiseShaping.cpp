// Noise-shaping analysis and the prefilter: per subframe a (warped) LPC envelope of the input sets
// the shaping filters, the working SNR sets the subframe gains, and the prefilter applies the
// analysis half of the shaping to the input before quantisation.
#include <cmath>
#include <cstring>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkQuantisers.h"

namespace vq::silk {

float warpedGain(const float* coefs, float lambda, int order)
{
    float g = coefs[order - 1];
    for (int i = order - 2; i >= 0; --i)
        g = coefs[i] - lambda * g;
    return 1.0f / (1.0f + lambda * g);
}

namespace {

void warpForward(float* s, float* a, float lambda, int order, float* gs, float* ga)
{
    for (int i = order - 1; i > 0; --i) {
        s[i - 1] -= lambda * s[i];
        a[i - 1] -= lambda * a[i];
    }
    *gs = (1.0f - lambda * lambda) / (1.0f + lambda * s[0]);
    *ga = (1.0f - lambda * lambda) / (1.0f + lambda * a[0]);
    for (int i = 0; i < order; ++i) {
        s[i] *= *gs;
        a[i] *= *ga;
    }
}

}  // namespace

void limitWarpedCoefs(float* s, float* a, float lambda, float limit, int order)
{
    float gs = 1.0f, ga = 1.0f;
    warpForward(s, a, lambda, order, &gs, &ga);
    for (int iteration = 0; iteration < 10; ++iteration) {
        float maxAbs = -1.0f;
        int index = 0;
        for (int i = 0; i < order; ++i) {
            const float v = std::fmax(std::fabs(s[i]), std::fabs(a[i]));
            if (v > maxAbs) {
                maxAbs = v;
                index = i;
            }
        }
        if (maxAbs <= limit)
            return;
        for (int i = 1; i < order; ++i) {
            s[i - 1] += lambda * s[i];
            a[i - 1] += lambda * a[i];
        }
        for (int i = 0; i < order; ++i) {
            s[i] /= gs;
            a[i] /= ga;
        }
        const float chirp = 0.99f
            - (0.8f + 0.1f * static_cast<float>(iteration)) * (maxAbs - limit)
                / (maxAbs * static_cast<float>(index + 1));
        bandwidthExpandFloat(s, order, chirp);
        bandwidthExpandFloat(a, order, chirp);
        warpForward(s, a, lambda, order, &gs, &ga);
    }
}

void analyseNoiseShape(silkEncoderState* state, silkFrameControl* control,
    const float* pitchResidual, const float* frameStart)
{
    const int kHz = state->internalRateKHz;
    const int sub = state->subframeLength;
    const int order = state->shapingLpcOrder;
    const bool voiced = control->indices.signalType == 0;
    silkShapeState& shape = state->shapeState;

    control->currentSnrDb = state->snrDb - 0.05f * state->bufferedInChannelMs;
    if (state->speechActivity > 0.5f)
        control->currentSnrDb -= state->fecSnrCompensation;
    control->inputQuality
        = 0.5f * (control->inputQualityBands[0] + control->inputQualityBands[1]);
    control->codingQuality = sigmoidFloat(0.25f * (control->currentSnrDb - 18.0f));
    const float quiet = 1.0f - state->speechActivity;
    float snrAdj = control->currentSnrDb
        - 4.0f * control->codingQuality * (0.5f + 0.5f * control->inputQuality) * quiet * quiet;
    if (voiced) {
        snrAdj += 2.0f * state->ltpCorrelation;
        control->indices.quantOffsetType = 0;
        control->sparseness = 0.0f;
    } else {
        snrAdj += (6.0f - 0.4f * control->currentSnrDb) * (1.0f - control->inputQuality);
        const int segment = 2 * kHz;
        const float* res = pitchResidual + state->frameLength;
        float variation = 0.0f, previous = 0.0f;
        for (int s = 0; s < 10; ++s) {
            const float e = log2Float(
                static_cast<double>(segment) + energy(res + s * segment, segment));
            if (s > 0)
                variation += std::fabs(e - previous);
            previous = e;
        }
        control->sparseness = sigmoidFloat(0.4f * (variation - 5.0f));
        control->indices.quantOffsetType = control->sparseness > 0.75f ? 0 : 1;
        snrAdj += 2.0f * (control->sparseness - 0.5f);
    }

    const float s = 0.001f * control->predGain;
    const float b = 0.95f / (1.0f + s * s);
    const float d = 0.01f * (1.0f - 0.75f * control->codingQuality);
    const float bw2 = b + d;
    const float bw1 = (b - d) / (b + d);
    const float lambda = state->warpingQ16 > 0
        ? static_cast<float>(state->warpingQ16) / 65536.0f + 0.01f * control->codingQuality
        : 0.0f;

    const int flat = 5 * kHz;
    const int windowLength = state->shapeWindowLength;
    const int slope = (windowLength - flat) / 2;
    const float* x = frameStart - state->shapeLookahead;
    float windowed[5 * 24 + 2 * 5 * 24];
    for (int k = 0; k < 4; ++k) {
        sineWindow(windowed, x, 1, slope);
        std::memcpy(windowed + slope, x + slope, static_cast<size_t>(flat) * sizeof(float));
        sineWindow(windowed + slope + flat, x + slope + flat, 2, slope);
        x += sub;

        float r[17] = {};
        if (state->warpingQ16 > 0)
            warpedAutocorrelation(r, windowed, lambda, windowLength, order);
        else
            autocorrelation(r, windowed, windowLength, order + 1);
        r[0] += 0.00001f * r[0];
        float* ar2 = control->ar2[k];
        float* ar1 = control->ar1[k];
        std::memset(ar2, 0, 16 * sizeof(float));
        std::memset(ar1, 0, 16 * sizeof(float));
        const float nrg = levinsonDurbin(ar2, r, order);
        control->gains[k] = std::sqrt(nrg);
        if (state->warpingQ16 > 0)
            control->gains[k] *= warpedGain(ar2, lambda, order);
        bandwidthExpandFloat(ar2, order, bw2);
        std::memcpy(ar1, ar2, static_cast<size_t>(order) * sizeof(float));
        bandwidthExpandFloat(ar1, order, bw1);
        float pre = 1.0f, full = 1.0f;
        inversePredictionGainFloat(&pre, ar2, order);
        inversePredictionGainFloat(&full, ar1, order);
        control->gainsPre[k] = 1.0f - 0.7f * (1.0f - pre / (full > 0.0f ? full : 1.0f));
        limitWarpedCoefs(ar2, ar1, lambda, 3.999f, order);
    }

    const float m = std::exp2(-0.16f * snrAdj);
    const float add = std::exp2(0.64f) + state->avgGain / 256.0f;
    for (int k = 0; k < 4; ++k) {
        control->gains[k] = control->gains[k] * m + add;
        state->avgGain += state->speechActivity * 0.001f * (control->gains[k] - state->avgGain);
    }

    float g = 1.05f + 0.1f * control->codingQuality;
    if (!voiced && control->inputTilt <= 0.0f) {
        const float z = -control->inputTilt * state->speechActivity * (1.0f - control->sparseness);
        if (kHz == 24)
            g *= std::exp2(-0.32f * z);
        else if (kHz == 16)
            g *= std::exp2(-0.16f * z);
    }
    for (int k = 0; k < 4; ++k)
        control->gainsPre[k] *= g;

    const float strength = 3.0f * (1.0f + 0.5f * (control->inputQualityBands[0] - 1.0f));
    float tiltTarget;
    if (voiced) {
        for (int k = 0; k < 4; ++k) {
            const float bb = 0.2f / static_cast<float>(kHz)
                + 3.0f / static_cast<float>(control->pitchLags[k]);
            control->lfMaShape[k] = bb - 1.0f;
            control->lfArShape[k] = 1.0f - bb - bb * strength;
        }
        tiltTarget = -0.3f - 0.245f * state->speechActivity;
    } else {
        const float bb = 1.3f / static_cast<float>(kHz);
        for (int k = 0; k < 4; ++k) {
            control->lfMaShape[k] = bb - 1.0f;
            control->lfArShape[k] = 1.0f - bb - 0.6f * bb * strength;
        }
        tiltTarget = -0.3f;
    }

    const float boostTarget = 0.1f * (1.0f - control->codingQuality) * state->ltpCorrelation
        + 0.1f * (1.0f - control->inputQuality);
    const float harmTarget = voiced
        ? (0.3f + 0.2f * (1.0f - (1.0f - control->codingQuality) * control->inputQuality))
            * std::sqrt(state->ltpCorrelation > 0.0f ? state->ltpCorrelation : 0.0f)
        : 0.0f;
    for (int k = 0; k < 4; ++k) {
        shape.harmBoostSmooth += 0.4f * (boostTarget - shape.harmBoostSmooth);
        control->harmBoost[k] = shape.harmBoostSmooth;
        shape.harmShapeGainSmooth += 0.4f * (harmTarget - shape.harmShapeGainSmooth);
        control->harmShapeGain[k] = shape.harmShapeGainSmooth;
        shape.tiltSmooth += 0.4f * (tiltTarget - shape.tiltSmooth);
        control->tilt[k] = shape.tiltSmooth;
    }
}

namespace {

void warpedAnalysisFilter(
    float* state, float* out, const float* in, const float* c, float lambda, int length, int order)
{
    for (int n = 0; n < length; ++n) {
        float t2 = state[0] + lambda * state[1];
        state[0] = in[n];
        float t1 = state[1] + lambda * (state[2] - t2);
        state[1] = t2;
        float acc = c[0] * t2;
        for (int i = 2; i < order; i += 2) {
            t2 = state[i] + lambda * (state[i + 1] - t1);
            state[i] = t1;
            acc += c[i - 1] * t1;
            t1 = state[i + 1] + lambda * (state[i + 2] - t2);
            state[i + 1] = t2;
            acc += c[i] * t2;
        }
        state[order] = t1;
        acc += c[order - 1] * t1;
        out[n] = in[n] - acc;
    }
}

void prefilterSection(silkPrefilterState* p, const float* in, float* out, const float taps[3],
    float tilt, float lfMa, float lfAr, int lag, int length)
{
    float* buf = p->ltpShapeBuffer;
    int idx = p->ltpShapeIndex;
    for (int i = 0; i < length; ++i) {
        float nLtp = 0.0f;
        if (lag > 0)
            nLtp = taps[2] * buf[(idx + lag) & 511] + taps[1] * buf[(idx + lag - 1) & 511]
                + taps[0] * buf[(idx + lag - 2) & 511];
        const float nTilt = p->lfArState * tilt;
        const float nLf = p->lfArState * lfAr + p->lfMaState * lfMa;
        p->lfArState = in[i] - nTilt;
        p->lfMaState = p->lfArState - nLf;
        idx = (idx - 1) & 511;
        buf[idx] = p->lfMaState;
        out[i] = p->lfMaState - nLtp;
    }
    p->ltpShapeIndex = idx;
}

}  // namespace

void prefilterFrame(silkEncoderState* state, silkFrameControl* control, float* prefilteredOut,
    const float* frameStart)
{
    silkPrefilterState* p = &state->prefilterState;
    const int sub = state->subframeLength;
    const int order = state->shapingLpcOrder;
    const float lambda = static_cast<float>(state->warpingQ16) / 65536.0f;
    int lag = p->lagPrev;
    float residual[silkEncMaxFrameLength / 4];
    float section[silkEncMaxFrameLength / 4];
    for (int k = 0; k < 4; ++k) {
        if (control->indices.signalType == 0)
            lag = control->pitchLags[k];
        const float h = control->harmShapeGain[k] * (1.0f - control->harmBoost[k]);
        const float taps[3] = {0.25f * h, 0.49998474f * h, 0.25f * h};
        warpedAnalysisFilter(p->arShapeState, residual, frameStart + k * sub, control->ar1[k],
            lambda, sub, order);
        const float b0 = control->gainsPre[k];
        const float b1 = -control->gainsPre[k]
            * (control->harmBoost[k] * h + 0.05f + 0.1f * control->codingQuality);
        section[0] = b0 * residual[0] + b1 * p->harmHighPassState;
        for (int j = 1; j < sub; ++j)
            section[j] = b0 * residual[j] + b1 * residual[j - 1];
        p->harmHighPassState = residual[sub - 1];
        prefilterSection(p, section, prefilteredOut + k * sub, taps, control->tilt[k],
            control->lfMaShape[k], control->lfArShape[k], lag, sub);
    }
    p->lagPrev = control->pitchLags[3];
}

}  // namespace vq::silk
