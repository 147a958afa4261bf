#include <algorithm>
#include <cstring>

#include "codecs/silk/silkDecoderState.h"
#include "codecs/silk/silkDequantise.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkLpc.h"
#include "codecs/silk/silkPulses.h"

namespace vq::silk {

namespace {

// Output high-pass, Q13: feedback coefficients a1, a2 per rate, and the common feed-forward
// ones.
const int16_t highPassA24[2] = {-16220, 8030};
const int16_t highPassA16[2] = {-16127, 7940};
const int16_t highPassA12[2] = {-16043, 7859};
const int16_t highPassA8[2] = {-15885, 7710};
const int16_t highPassB[3] = {8000, -16000, 8000};

const uint16_t* lagCdfOf(int rateKHz, int* start)
{
    switch (rateKHz) {
    case 8:
        *start = 43;
        return lagCdf8;
    case 12:
        *start = 64;
        return lagCdf12;
    case 16:
        *start = 86;
        return lagCdf16;
    default:
        *start = 128;
        return lagCdf24;
    }
}

}  // namespace

int initDecoder(silkDecoderState* state)
{
    std::memset(state, 0, sizeof(*state));
    setDecoderRate(state, 24);
    state->firstFrameAfterReset = 1;
    state->prevInverseGainQ16 = 65536;
    resetComfortNoise(state);
    resetConcealment(state);
    return 0;
}

void setDecoderRate(silkDecoderState* state, int rateKHz)
{
    if (state->internalRateKHz == rateKHz)
        return;
    state->internalRateKHz = rateKHz;
    state->frameLength = 20 * rateKHz;
    state->subframeLength = 5 * rateKHz;
    if (rateKHz == 8) {
        state->lpcOrder = 10;
        state->nlsfCodebooks[0] = &nlsfCodebookVoiced10;
        state->nlsfCodebooks[1] = &nlsfCodebookUnvoiced10;
    } else {
        state->lpcOrder = 16;
        state->nlsfCodebooks[0] = &nlsfCodebookVoiced16;
        state->nlsfCodebooks[1] = &nlsfCodebookUnvoiced16;
    }
    std::memset(state->lpcStateQ14, 0, silkMaxLpcOrder * sizeof(int32_t));
    std::fill_n(state->outputHistory, silkMaxFrameLength, int16_t {0});
    std::memset(state->prevNlsfQ15, 0, sizeof(state->prevNlsfQ15));
    state->prevLag = 100;
    state->lastGainIndex = 1;
    state->prevSignalType = 0;
    state->firstFrameAfterReset = 1;
    switch (rateKHz) {
    case 24:
        state->highPassA = highPassA24;
        break;
    case 16:
        state->highPassA = highPassA16;
        break;
    case 12:
        state->highPassA = highPassA12;
        break;
    default:
        state->highPassA = highPassA8;
        break;
    }
    state->highPassB = highPassB;
}

void parseFrameParameters(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int32_t pulses[], int fullDecoding)
{
    rangeDecoder* rc = &state->rangeDecoder;
    const int first = state->framesDecoded == 0;
    if (first) {
        int rateIndex = 0;
        decodeSymbol(&rateIndex, rc, rateCdf, 2);
        if (rateIndex < 0 || rateIndex > 3) {
            rc->error = rangeErrorRateIndex;
            return;
        }
        if (rc->error)
            return;
        setDecoderRate(state, rateTableKHz[rateIndex]);
    }
    int typeOffset = 0;
    if (first)
        decodeSymbol(&typeOffset, rc, typeOffsetCdf, 2);
    else
        decodeSymbol(&typeOffset, rc, typeOffsetJointCdf[state->prevTypeOffset], 2);
    ctrl->signalType = typeOffset >> 1;
    ctrl->quantOffsetType = typeOffset & 1;
    state->prevTypeOffset = typeOffset;

    int gainIndices[4];
    if (first)
        decodeSymbol(&gainIndices[0], rc, gainFirstCdf[ctrl->signalType], 32);
    else
        decodeSymbol(&gainIndices[0], rc, gainDeltaCdf, 5);
    for (int k = 1; k < 4; ++k)
        decodeSymbol(&gainIndices[k], rc, gainDeltaCdf, 5);
    dequantiseGains(ctrl->gainsQ16, gainIndices, &state->lastGainIndex, !first);

    const nlsfCodebook* cb = state->nlsfCodebooks[ctrl->signalType];
    const int order = state->lpcOrder;
    int nlsfIndices[10];
    decodeSymbols(nlsfIndices, rc, cb->stageCdfs, cb->startIndices, cb->stageCount);
    int nlsf[silkMaxLpcOrder];
    decodeNlsfs(nlsf, cb, nlsfIndices, order);

    decodeSymbol(&ctrl->nlsfInterpCoefQ2, rc, nlsfInterpCdf, 4);
    if (state->firstFrameAfterReset)
        ctrl->nlsfInterpCoefQ2 = 4;
    if (fullDecoding) {
        nlsfToStableLpc(ctrl->predCoefQ12[1], nlsf, order);
        if (ctrl->nlsfInterpCoefQ2 < 4) {
            int interp[silkMaxLpcOrder];
            for (int i = 0; i < order; ++i)
                interp[i] = state->prevNlsfQ15[i]
                    + (((nlsf[i] - state->prevNlsfQ15[i]) * ctrl->nlsfInterpCoefQ2) >> 2);
            nlsfToStableLpc(ctrl->predCoefQ12[0], interp, order);
        } else {
            std::memcpy(ctrl->predCoefQ12[0], ctrl->predCoefQ12[1],
                static_cast<size_t>(order) * sizeof(int16_t));
        }
    }
    std::memcpy(state->prevNlsfQ15, nlsf, static_cast<size_t>(order) * sizeof(int));
    if (fullDecoding && state->lossCount) {
        bandwidthExpand16(ctrl->predCoefQ12[0], order, 63570);
        bandwidthExpand16(ctrl->predCoefQ12[1], order, 63570);
    }

    if (ctrl->signalType == 0) {
        int start = 0;
        const uint16_t* lagCdf = lagCdfOf(state->internalRateKHz, &start);
        int lagIndex = 0, contourIndex = 0;
        decodeSymbol(&lagIndex, rc, lagCdf, start);
        if (state->internalRateKHz == 8)
            decodeSymbol(&contourIndex, rc, contourCdf8, 5);
        else
            decodeSymbol(&contourIndex, rc, contourCdf, 17);
        decodePitchLags(lagIndex, contourIndex, ctrl->pitchLags, state->internalRateKHz);
        decodeSymbol(&ctrl->periodicityIndex, rc, periodicityCdf, 1);
        const int16_t* book = ltpCodebooks[ctrl->periodicityIndex];
        for (int k = 0; k < 4; ++k) {
            int index = 0;
            decodeSymbol(&index, rc, ltpGainCdfs[ctrl->periodicityIndex],
                ltpGainStartIndices[ctrl->periodicityIndex]);
            std::memcpy(&ctrl->ltpCoefQ14[5 * k], book + 5 * index, 5 * sizeof(int16_t));
        }
        int scaleIndex = 0;
        decodeSymbol(&scaleIndex, rc, ltpScaleCdf, 2);
        ctrl->ltpScaleQ14 = ltpScalesQ14[scaleIndex];
    } else {
        std::memset(ctrl->pitchLags, 0, sizeof(ctrl->pitchLags));
        std::memset(ctrl->ltpCoefQ14, 0, sizeof(ctrl->ltpCoefQ14));
        ctrl->periodicityIndex = 0;
        ctrl->ltpScaleQ14 = 0;
    }

    decodeSymbol(&ctrl->seed, rc, seedCdf, 2);
    pulseFrameInfo info {ctrl->signalType, ctrl->quantOffsetType, 0};
    decodePulses(rc, &info, pulses, state->frameLength);
    ctrl->rateLevelIndex = info.rateLevelIndex;
    decodeSymbol(&state->vadFlag, rc, vadFlagCdf, 1);
    decodeSymbol(&state->terminationCode, rc, terminationCdf, 2);

    int bytes = 0;
    rangeCoderLength(rc, &bytes);
    state->bytesLeft = rc->bufferLength - bytes;
    if (state->bytesLeft < 0)
        rc->error = rangeErrorFrameLength;
    else if (state->bytesLeft == 0)
        checkRangeDecoderEnd(rc);
}

void biquad(
    const int16_t* in, const int16_t* B, const int16_t* A, int32_t* S, int16_t* out, int length)
{
    int32_t s0 = S[0], s1 = S[1];
    const int32_t a0 = -A[0], a1 = -A[1];
    for (int k = 0; k < length; ++k) {
        const int32_t x = in[k];
        const int32_t y = addW(s0, x * B[0]);
        s0 = addW(addW(s1, x * B[1]), lshW(smulwb(y, a0), 3));
        s1 = addW(lshW(smulwb(y, a1), 3), x * B[2]);
        out[k] = sat16(addW(rshiftRound(y, 13), 1));
    }
    S[0] = s0;
    S[1] = s1;
}

void shortTermSynthesis(
    int32_t* vecQ10, const int32_t* resQ10, int32_t* s, const int16_t* aQ12, int order, int length)
{
    for (int i = 0; i < length; ++i) {
        int32_t pred = 0;
        for (int j = 0; j < order; ++j)
            pred = addW(pred, smulwb(s[silkMaxLpcOrder + i - 1 - j], aQ12[j]));
        vecQ10[i] = addW(resQ10[i], pred);
        s[silkMaxLpcOrder + i] = lshW(vecQ10[i], 4);
    }
}

void synthesiseFrame(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* out, const int32_t pulses[])
{
    const int L = state->frameLength;
    const int n = state->subframeLength;
    const int order = state->lpcOrder;
    const int32_t offset = quantOffsetsQ10[ctrl->signalType][ctrl->quantOffsetType];
    const int interpolated = ctrl->nlsfInterpCoefQ2 < 4;

    uint32_t seed = static_cast<uint32_t>(ctrl->seed);
    for (int i = 0; i < L; ++i) {
        seed = seed * 196314165u + 907633515u;
        const int32_t dither = static_cast<int32_t>(seed) >> 31;
        const int32_t e = addW(lshW(pulses[i], 10), offset);
        state->excitationQ10[i] = subW(e ^ dither, dither);
        seed += static_cast<uint32_t>(pulses[i]);
    }

    int w = L;
    int32_t vec[silkMaxSubframeLength];
    int16_t temp[silkMaxFrameLength];
    for (int k = 0; k < 4; ++k) {
        const int16_t* A = ctrl->predCoefQ12[k >> 1];
        const int16_t* B = &ctrl->ltpCoefQ14[5 * k];
        const int32_t gain = ctrl->gainsQ16[k];
        int32_t scale = ctrl->ltpScaleQ14;
        int type = ctrl->signalType;
        int32_t invGain = inverseVarQ(gain > 1 ? gain : 1, 32);
        if (invGain > 32767)
            invGain = 32767;
        const int32_t gainAdj = invGain != state->prevInverseGainQ16
            ? divideVarQ(invGain, state->prevInverseGainQ16, 16)
            : 65536;

        static const int16_t transitionTaps[5] = {0, 0, 4096, 0, 0};
        if (state->lossCount && state->prevSignalType == 0 && ctrl->signalType == 1 && k < 2) {
            B = transitionTaps;
            type = 0;
            ctrl->pitchLags[k] = state->prevLag;
            scale = 16384;
        }

        if (type == 0) {
            const int lag = ctrl->pitchLags[k];
            if ((k & (3 - 2 * interpolated)) == 0) {
                const int start = L - lag - order - 2;
                // The frame decoder refuses lags that would reach before the buffers (it conceals
                // them).
                if (start >= 0) {
                    int32_t maState[silkMaxLpcOrder] = {};
                    maPrediction(&state->outputHistory[start + k * n], A, maState, &temp[start],
                        L - start, order);
                    int32_t g = lshW(invGain, 16);
                    if (k == 0)
                        g = lshW(invGain * scale, 2);
                    for (int i = 0; i <= lag + 1; ++i)
                        state->ltpStateQ16[w - i - 1] = smulwb(g, temp[L - i - 1]);
                }
            } else if (gainAdj != 65536) {
                for (int i = 0; i <= lag + 1; ++i)
                    state->ltpStateQ16[w - i - 1] = smulww(gainAdj, state->ltpStateQ16[w - i - 1]);
            }
        }

        for (int i = 0; i < silkMaxLpcOrder; ++i)
            state->lpcStateQ14[i] = smulww(gainAdj, state->lpcStateQ14[i]);
        state->prevInverseGainQ16 = invGain;

        int32_t* res = &state->residualQ10[k * n];
        const int32_t* exc = &state->excitationQ10[k * n];
        if (type == 0) {
            const int32_t* p = &state->ltpStateQ16[w - ctrl->pitchLags[k] + 2];
            for (int i = 0; i < n; ++i) {
                int32_t pred = smulwb(p[0], B[0]);
                pred = addW(pred, smulwb(p[-1], B[1]));
                pred = addW(pred, smulwb(p[-2], B[2]));
                pred = addW(pred, smulwb(p[-3], B[3]));
                pred = addW(pred, smulwb(p[-4], B[4]));
                ++p;
                res[i] = addW(exc[i], rshiftRound(pred, 4));
                state->ltpStateQ16[w] = lshW(res[i], 6);
                ++w;
            }
        } else {
            std::memcpy(res, exc, static_cast<size_t>(n) * sizeof(int32_t));
            w += n;
        }

        shortTermSynthesis(vec, res, state->lpcStateQ14, A, order, n);
        for (int i = 0; i < n; ++i)
            state->outputHistory[L + k * n + i] = sat16(rshiftRound(smulww(vec[i], gain), 10));
        std::memmove(state->lpcStateQ14, &state->lpcStateQ14[n], silkMaxLpcOrder * sizeof(int32_t));
    }
    std::memcpy(out, &state->outputHistory[L], static_cast<size_t>(L) * sizeof(int16_t));
}

int decodeFrame(silkDecoderState* state, int16_t* out, int16_t* count, const uint8_t* payload,
    int bytes, int lost, int* usedBytes)
{
    int result = 0;
    int L = state->frameLength;
    silkDecoderFrameControl ctrl;
    std::memset(&ctrl, 0, sizeof(ctrl));
    *usedBytes = 0;
    if (!lost) {
        const int rateBefore = state->internalRateKHz;
        if (state->framesDecoded == 0)
            initRangeDecoder(&state->rangeDecoder, payload, bytes);
        int32_t pulses[silkMaxFrameLength];
        parseFrameParameters(state, &ctrl, pulses, 1);
        int error = state->rangeDecoder.error;
        if (!error && ctrl.signalType == 0) {
            // A lag that reaches further back than one frame (possible only in a corrupt 12 kHz
            // stream) cannot be re-whitened from the buffers: such a frame is treated as
            // unparseable.
            for (int k = 0; k < 4; ++k)
                if (ctrl.pitchLags[k] + state->lpcOrder + 2 > state->frameLength)
                    error = rangeErrorFrameLength;
        }
        // A fifth frame that announces a sixth makes the packet corrupt.
        if (!error && state->terminationCode == 1
            && state->framesDecoded == silkMaxFramesPerPacket - 1)
            error = rangeErrorFrameLength;
        if (error) {
            state->bytesLeft = 0;
            lost = 1;
            setDecoderRate(state, rateBefore);
            *usedBytes = bytes;
            result = error == rangeErrorTooLong ? -11 : -12;
            std::memset(&ctrl, 0, sizeof(ctrl));
        } else {
            *usedBytes = bytes - state->bytesLeft;
            state->framesDecoded += 1;
            L = state->frameLength;
            synthesiseFrame(state, &ctrl, out, pulses);
            concealmentStep(state, &ctrl, out, L, 0);
            state->lossCount = 0;
            state->prevSignalType = ctrl.signalType;
            state->firstFrameAfterReset = 0;
        }
    }
    if (lost) {
        L = state->frameLength;
        concealmentStep(state, &ctrl, out, L, 1);
    }
    std::memcpy(state->outputHistory, out, static_cast<size_t>(L) * sizeof(int16_t));
    glueFrames(state, &ctrl, out, L);
    comfortNoise(state, &ctrl, out, L);
    biquad(out, state->highPassB, state->highPassA, state->highPassState, out, L);
    *count = static_cast<int16_t>(L);
    state->prevLag = ctrl.pitchLags[3];
    return result;
}

}  // namespace vq::silk
