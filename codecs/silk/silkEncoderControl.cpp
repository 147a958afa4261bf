#include <cmath>
#include <cstring>

#include "codecs/silk/silkDecoderState.h"
#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkLpc.h"

namespace vq::silk {

namespace {

// Carries the analysis buffer over to a new internal rate and sets the input resampler up.
int setupResampler(silkEncoderState* state, int newRateKHz)
{
    int result = 0;
    if (newRateKHz != state->internalRateKHz || state->apiSampleRate != state->prevApiSampleRate) {
        if (state->internalRateKHz == 0) {
            result
                += initResampler(&state->inputResampler, state->apiSampleRate, newRateKHz * 1000);
        } else {
            const int oldRate = state->internalRateKHz;
            int count = 5 * oldRate + 2 * state->frameLength;
            // 45 ms at 48 kHz at most.
            int16_t samples[45 * 48];
            int16_t atApi[45 * 48];
            for (int i = 0; i < count; ++i)
                samples[i] = floatToInt16(state->analysisBuffer[i]);
            const int16_t* current = samples;
            if (newRateKHz * 1000 <= state->apiSampleRate) {
                resamplerState temporary;
                result += initResampler(&temporary, oldRate * 1000, state->apiSampleRate);
                result += resample(&temporary, atApi, samples, count);
                count = static_cast<int>(
                    static_cast<int64_t>(count) * state->apiSampleRate / (oldRate * 1000));
                current = atApi;
            }
            if (newRateKHz * 1000 < state->apiSampleRate) {
                result += initResampler(
                    &state->inputResampler, state->apiSampleRate, newRateKHz * 1000);
                result += resample(&state->inputResampler, samples, atApi, count);
                current = samples;
            }
            const int newCount = 45 * newRateKHz;
            for (int i = 0; i < newCount; ++i)
                state->analysisBuffer[i] = current[i];
        }
    }
    state->prevApiSampleRate = state->apiSampleRate;
    return result;
}

void setupInternalRate(silkEncoderState* state, int rateKHz)
{
    if (rateKHz == state->internalRateKHz)
        return;
    state->transitionLowPass.state[0] = 0;
    state->transitionLowPass.state[1] = 0;
    state->transitionLowPass.transitionFrameNo
        = state->transitionLowPass.transitionMode == 1 ? 1 : 0;
    std::memset(state->lbrrBuffers, 0, sizeof state->lbrrBuffers);
    state->inputBufferIndex = 0;
    state->framesInPacket = 0;
    state->bytesInPacket = 0;
    state->oldestLbrrIndex = 0;
    state->targetBitRate = 0;
    state->prevLag = 100;
    state->prevSignalType = 1;
    state->firstFrameAfterReset = 1;
    state->lastGainIndex = 1;

    state->internalRateKHz = rateKHz;
    if (rateKHz == 8) {
        state->predictionLpcOrder = 10;
        state->nlsfCodebooks[0] = &nlsfCodebookVoiced10;
        state->nlsfCodebooks[1] = &nlsfCodebookUnvoiced10;
    } else {
        state->predictionLpcOrder = 16;
        state->nlsfCodebooks[0] = &nlsfCodebookVoiced16;
        state->nlsfCodebooks[1] = &nlsfCodebookUnvoiced16;
    }
    state->frameLength = 20 * rateKHz;
    state->subframeLength = state->frameLength / 4;
    state->pitchLookahead = 2 * rateKHz;
    state->minPitchLag = 3 * rateKHz;
    state->maxPitchLag = 18 * rateKHz;
    state->pitchLpcWindowLength = 24 * rateKHz;
    switch (rateKHz) {
    case 24:
        state->ltpRateWeight = 0.016f;
        state->bitRateThresholdUp = 2147483647;
        state->bitRateThresholdDown = 25000;
        break;
    case 16:
        state->ltpRateWeight = 0.02f;
        state->bitRateThresholdUp = 30000;
        state->bitRateThresholdDown = 14000;
        break;
    case 12:
        state->ltpRateWeight = 0.025f;
        state->bitRateThresholdUp = 18000;
        state->bitRateThresholdDown = 10000;
        break;
    default:
        state->ltpRateWeight = 0.03f;
        state->bitRateThresholdUp = 14000;
        state->bitRateThresholdDown = 0;
        break;
    }
}

int setupComplexity(silkEncoderState* state, int complexity)
{
    static constexpr int pitchThreshold[3] = {52429, 49152, 45875};
    static constexpr int pitchOrder[3] = {6, 12, 16};
    static constexpr int shapingOrder[3] = {8, 12, 16};
    static constexpr int decisionStates[3] = {1, 2, 4};
    static constexpr int survivors[3] = {2, 4, 16};
    if (complexity < 0 || complexity > 2)
        return silkErrorComplexity;
    const int kHz = state->internalRateKHz;
    state->complexity = complexity;
    state->pitchComplexity = complexity;
    state->pitchThresholdQ16 = pitchThreshold[complexity];
    state->pitchLpcOrder = minInt(pitchOrder[complexity], state->predictionLpcOrder);
    state->shapingLpcOrder = shapingOrder[complexity];
    state->shapeLookahead = (complexity == 0 ? 3 : 5) * kHz;
    state->delayedDecisionStates = decisionStates[complexity];
    state->useInterpolatedNlsfs = complexity == 2 ? 1 : 0;
    state->ltpLowComplexity = complexity == 0 ? 1 : 0;
    state->nlsfSurvivors = survivors[complexity];
    state->warpingQ16 = complexity == 0 ? 0 : 983 * kHz;
    state->shapeWindowLength = 5 * kHz + 2 * state->shapeLookahead;
    return 0;
}

void setupTargetSnr(silkEncoderState* state, int targetBitRate)
{
    static constexpr int snrHalfDb[8] = {19, 31, 35, 39, 43, 47, 54, 64};
    static constexpr int rates8[8] = {0, 8000, 9000, 11000, 13000, 16000, 22000, 100000};
    static constexpr int rates12[8] = {0, 10000, 12000, 14000, 17000, 21000, 28000, 100000};
    static constexpr int rates16[8] = {0, 11000, 14000, 17000, 21000, 26000, 36000, 100000};
    static constexpr int rates24[8] = {0, 13000, 16000, 19000, 25000, 32000, 46000, 100000};
    if (targetBitRate == state->targetBitRate)
        return;
    state->targetBitRate = targetBitRate;
    const int* table = state->internalRateKHz == 8 ? rates8
        : state->internalRateKHz == 12             ? rates12
        : state->internalRateKHz == 16             ? rates16
                                                   : rates24;
    if (targetBitRate >= table[7]) {
        state->snrDb = 0.5f * static_cast<float>(snrHalfDb[7]);
        return;
    }
    for (int k = 1; k < 8; ++k) {
        if (targetBitRate < table[k]) {
            const float frac = static_cast<float>(targetBitRate - table[k - 1])
                / static_cast<float>(table[k] - table[k - 1]);
            state->snrDb = 0.5f
                * (static_cast<float>(snrHalfDb[k - 1])
                    + frac * static_cast<float>(snrHalfDb[k] - snrHalfDb[k - 1]));
            return;
        }
    }
}

int setupLbrr(silkEncoderState* state)
{
    int result = 0;
    if (state->useInBandFec < 0 || state->useInBandFec > 1)
        result = silkErrorInBandFec;
    state->lbrrEnabled = state->useInBandFec == 1 ? 1 : 0;
    const int kHz = state->internalRateKHz;
    const int threshold = kHz == 8 ? 9000 : kHz == 12 ? 12000 : kHz == 16 ? 15000 : 18000;
    if (state->targetBitRate >= threshold) {
        state->lbrrGainIncrease = maxInt(8 - state->packetLossPercent / 2, 0);
        if (state->lbrrEnabled && state->packetLossPercent > 1) {
            state->fecSnrCompensation = 6.0f - 0.5f * static_cast<float>(state->lbrrGainIncrease);
            return result;
        }
    }
    state->fecSnrCompensation = 0;
    state->lbrrEnabled = 0;
    return result;
}

}  // namespace

int initEncoderState(silkEncoderState* state)
{
    std::memset(state, 0, sizeof(*state));
    state->hpSmooth1 = log2Float(70.0);
    state->hpSmooth2 = state->hpSmooth1;
    state->firstFrameAfterReset = 1;
    return initVad(&state->vadState);
}

int readEncoderSettings(const silkEncoderState* state, silkEncoderSettings* settings)
{
    settings->apiSampleRate = state->apiSampleRate;
    settings->maxInternalSampleRate = state->maxInternalRateKHz * 1000;
    settings->packetSize = state->apiSampleRate * state->packetSizeMs / 1000;
    settings->bitRate = state->targetBitRate;
    settings->packetLossPercent = state->packetLossPercent;
    settings->complexity = state->complexity;
    settings->useInBandFec = state->useInBandFec;
    settings->useDtx = state->useDtx;
    return 0;
}

int chooseInternalRate(silkEncoderState* state, int targetBitRate)
{
    const int current = state->internalRateKHz;
    if (current == 0) {
        int rate = targetBitRate >= 25000 ? 24
            : targetBitRate >= 14000      ? 16
            : targetBitRate >= 10000      ? 12
                                          : 8;
        rate = minInt(rate, state->apiSampleRate / 1000);
        return minInt(rate, state->maxInternalRateKHz);
    }
    if (state->apiSampleRate < current * 1000 || state->maxInternalRateKHz < current)
        return minInt(state->apiSampleRate / 1000, state->maxInternalRateKHz);

    int result = current;
    if (state->apiSampleRate <= 8000)
        return result;
    transitionLowPassState& lp = state->transitionLowPass;
    const int64_t accumulated = static_cast<int64_t>(state->bitRateDiffAccumulator)
        + static_cast<int64_t>(targetBitRate - state->bitRateThresholdDown) * state->packetSizeMs;
    state->bitRateDiffAccumulator = static_cast<int>(
        accumulated > 0 ? 0 : (accumulated < INT32_MIN ? INT32_MIN : accumulated));
    if (state->vadFlag == 0) {
        if (lp.transitionFrameNo == 0
            && (state->bitRateDiffAccumulator <= -30000000
                || state->wideBandDetector.wideBandDetected * current == 24)) {
            lp.transitionFrameNo = 1;
            lp.transitionMode = 0;
        } else if (lp.transitionFrameNo >= transitionFramesDown && lp.transitionMode == 0) {
            lp.transitionFrameNo = 0;
            state->bitRateDiffAccumulator = 0;
            result = current == 24 ? 16 : current == 16 ? 12 : 8;
        }
        const int next = current == 8 ? 12 : current == 12 ? 16 : 24;
        const bool maxAllows = (next == 12 && state->maxInternalRateKHz > 11)
            || (next == 16 && state->maxInternalRateKHz > 15)
            || (next == 24 && state->maxInternalRateKHz > 23);
        if (current * 1000 < state->apiSampleRate && targetBitRate >= state->bitRateThresholdUp
            && state->wideBandDetector.wideBandDetected * current < 16 && maxAllows
            && lp.transitionFrameNo == 0) {
            lp.transitionMode = 1;
            state->bitRateDiffAccumulator = 0;
            result = next;
        }
    }
    if (lp.transitionMode == 1 && lp.transitionFrameNo >= transitionFramesUp
        && state->vadFlag == 0) {
        lp.transitionFrameNo = 0;
        lp.state[0] = 0;
        lp.state[1] = 0;
    }
    return result;
}

int controlEncoder(silkEncoderState* state, int packetSizeMs, int targetBitRate,
    int packetLossPercent, int useDtx, int complexity)
{
    if (state->controlledSinceLastPacket) {
        if (state->apiSampleRate != state->prevApiSampleRate && state->internalRateKHz > 0)
            return setupResampler(state, state->internalRateKHz);
        return 0;
    }
    int result = 0;
    const int rateKHz = chooseInternalRate(state, targetBitRate);
    result += setupResampler(state, rateKHz);

    if (packetSizeMs != 20 && packetSizeMs != 40 && packetSizeMs != 60 && packetSizeMs != 80
        && packetSizeMs != 100) {
        result += silkErrorPacketSize;
    } else if (packetSizeMs != state->packetSizeMs) {
        state->packetSizeMs = packetSizeMs;
        state->lbrrBuffers[0].usage = 0;
        state->lbrrBuffers[1].usage = 0;
    }
    setupInternalRate(state, rateKHz);
    result += setupComplexity(state, complexity);
    setupTargetSnr(state, targetBitRate);
    if (packetLossPercent < 0 || packetLossPercent > 100)
        result += silkErrorLossRate;
    state->packetLossPercent = packetLossPercent;
    result += setupLbrr(state);
    state->useDtx = useDtx;
    if (useDtx < 0 || useDtx > 1)
        return silkErrorDtx;
    // Only settings that were taken wait for the next frame boundary; after a refusal the next
    // call runs the whole step again.
    state->controlledSinceLastPacket = result == 0 ? 1 : 0;
    return result;
}

void detectWideBandInput(silkWideBandDetector* detector, const int16_t* samples, int count)
{
    static constexpr int16_t b[3][3] = {{575, -948, 575}, {575, -221, 575}, {575, 104, 575}};
    static constexpr int16_t a[3][2] = {{14613, 6868}, {12883, 7337}, {11586, 7911}};
    const int n = count < 0 ? 0 : (count > 480 ? 480 : count);
    int16_t filtered[480];
    biquad(samples, b[0], a[0], detector->filterState[0], filtered, n);
    biquad(filtered, b[1], a[1], detector->filterState[1], filtered, n);
    biquad(filtered, b[2], a[2], detector->filterState[2], filtered, n);
    int32_t energy = 0;
    int shift = 0;
    sumOfSquaresWithShift(&energy, &shift, filtered, n);
    if (energy > (10 * n) >> shift) {
        detector->consecutiveSamplesAboveThreshold += count;
        if (detector->consecutiveSamplesAboveThreshold > 7200)
            detector->superWideBandDetected = 1;
    } else {
        detector->consecutiveSamplesAboveThreshold
            = maxInt(detector->consecutiveSamplesAboveThreshold - count, 0);
    }
    if (detector->activeSpeechMs > 15000 && detector->superWideBandDetected == 0)
        detector->wideBandDetected = 1;
}

}  // namespace vq::silk
