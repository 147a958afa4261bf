#include <climits>
#include <cmath>
#include <cstring>

#include "codecs/silk/silkDequantise.h"
#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkPitch.h"

namespace vq {

using namespace silk;

namespace {

bool isApiRate(int rate)
{
    switch (rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
        return true;
    default:
        return false;
    }
}

bool isInternalRate(int rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000;
}

// Codes the termination symbol into a copy of the coder and returns the length it would give.
int lengthWithSymbol(const rangeEncoder* rc, int symbol)
{
    rangeEncoder trial;
    trial.bufferLength = rc->bufferLength;
    trial.bufferIndex = rc->bufferIndex;
    trial.base = rc->base;
    trial.range = rc->range;
    trial.error = rc->error;
    // The symbol writes at most two bytes and a carry may reach back through earlier ones; the
    // length depends only on the count of bytes written and the range.
    if (trial.bufferIndex > 0)
        std::memcpy(trial.buffer, rc->buffer, static_cast<size_t>(trial.bufferIndex));
    encodeSymbol(&trial, symbol, terminationCdf);
    int bytes = 0;
    rangeCoderLength(&trial, &bytes);
    return bytes;
}

}  // namespace

int silkGetEncoderSize(int* size)
{
    *size = static_cast<int>(sizeof(silkEncoderState));
    return 0;
}

int silkInitEncoder(silkEncoderState* state, silkEncoderSettings* settings)
{
    int result = initEncoderState(state);
    result += readEncoderSettings(state, settings);
    return result;
}

int silkEncode(silkEncoderState* state, const silkEncoderSettings* settings, const int16_t* samples,
    int sampleCount, uint8_t* payload, int16_t* payloadBytes)
{
    const int16_t capacity = *payloadBytes;
    *payloadBytes = 0;
    if (!isApiRate(settings->apiSampleRate) || !isInternalRate(settings->maxInternalSampleRate))
        return silkErrorSampleRate;
    const int apiRate = settings->apiSampleRate;
    const int maxInternalKHz = (settings->maxInternalSampleRate >> 10) + 1;
    const int packetMs
        = static_cast<int>(static_cast<int64_t>(settings->packetSize) * 1000 / apiRate);

    if (sampleCount < 0 || (static_cast<int64_t>(100) * sampleCount) % apiRate != 0)
        return silkErrorInputLength;
    int tenMs = static_cast<int>(static_cast<int64_t>(100) * sampleCount / apiRate);

    state->apiSampleRate = apiRate;
    state->maxInternalRateKHz = maxInternalKHz;
    state->useInBandFec = settings->useInBandFec;
    int bitRate = settings->bitRate;
    bitRate = bitRate < 5000 ? 5000 : (bitRate > 100000 ? 100000 : bitRate);

    int result = controlEncoder(state, packetMs, bitRate, settings->packetLossPercent,
        settings->useDtx, settings->complexity);
    if (result != 0)
        return result;
    if (static_cast<int64_t>(1000) * sampleCount
        > static_cast<int64_t>(state->packetSizeMs) * apiRate)
        return silkErrorInputLength;

    if (minInt(apiRate, maxInternalKHz * 1000) == 24000
        && !state->wideBandDetector.superWideBandDetected
        && !state->wideBandDetector.wideBandDetected)
        detectWideBandInput(&state->wideBandDetector, samples, sampleCount);

    int remaining = sampleCount;
    int reported = 0;
    for (;;) {
        const int rateKHz = state->internalRateKHz;
        int need = state->frameLength - state->inputBufferIndex;
        if (apiRate == rateKHz * 1000) {
            need = minInt(need, remaining);
            if (need > 0)
                std::memcpy(state->inputBuffer + state->inputBufferIndex, samples,
                    static_cast<size_t>(need) * sizeof(int16_t));
            samples += need;
            remaining -= need;
        } else {
            need = minInt(need, 10 * tenMs * rateKHz);
            const int consumed = need * apiRate / (rateKHz * 1000);
            result += resample(&state->inputResampler, state->inputBuffer + state->inputBufferIndex,
                samples, consumed);
            samples += consumed;
            remaining -= consumed;
            tenMs = static_cast<int>(static_cast<int64_t>(100) * remaining / apiRate);
        }
        state->inputBufferIndex += need;
        if (state->inputBufferIndex < state->frameLength)
            break;
        int16_t bytes = capacity;
        const int frameResult = encodeFrame(state, payload, &bytes);
        if (result == 0)
            result = frameResult;
        if (bytes > 0)
            reported = bytes;
        state->inputBufferIndex = 0;
        state->controlledSinceLastPacket = 0;
        if (remaining <= 0)
            break;
    }
    *payloadBytes = static_cast<int16_t>(reported);
    if (state->useDtx && state->inDtx)
        *payloadBytes = 0;
    return result;
}

namespace silk {

void encodeLbrrFrame(silkEncoderState* state, silkFrameControl* control, uint8_t* lbrrPayload,
    int* lbrrCapacityInOut)
{
    control->lbrrUsage
        = state->lbrrEnabled && state->speechActivity > 0.5f && state->packetLossPercent > 1 ? 1
                                                                                             : 0;
    if (!state->lbrrEnabled) {
        *lbrrCapacityInOut = 0;
        return;
    }
    int savedGainIndices[4];
    float savedGains[4];
    std::memcpy(savedGainIndices, control->indices.gainIndices, sizeof savedGainIndices);
    std::memcpy(savedGains, control->gains, sizeof savedGains);
    const int savedTypeOffset = state->prevTypeOffset;
    const int savedLtpScale = control->indices.ltpScaleIndex;
    const int savedSeed = control->indices.seed;

    const int kHz = state->internalRateKHz;
    const int threshold = kHz == 8 ? 13500 : kHz == 12 ? 15500 : kHz == 16 ? 17500 : 19500;
    if (state->complexity > 0 && state->targetBitRate > threshold) {
        if (state->framesInPacket == 0) {
            state->lbrrPrevLastGainIndex = state->lastGainIndex;
            int& g = control->indices.gainIndices[0];
            g = minInt(maxInt(g + state->lbrrGainIncrease, 0), 63);
        }
        int32_t gainsQ16[4];
        dequantiseGains(gainsQ16, control->indices.gainIndices, &state->lbrrPrevLastGainIndex,
            state->framesInPacket > 0);
        for (int k = 0; k < 4; ++k)
            control->gains[k] = static_cast<float>(gainsQ16[k]) / 65536.0f;
        quantiseLbrrFrame(state, control);
    } else {
        std::memset(state->lbrrPulses, 0, sizeof state->lbrrPulses);
        control->indices.ltpScaleIndex = 0;
    }

    if (state->framesInPacket == 0)
        initRangeEncoder(&state->lbrrRangeCoder);
    frameCodingContext context {kHz, state->framesInPacket, state->prevTypeOffset, state->vadFlag};
    frameIndices indices = control->indices;
    encodeFrameParameters(
        &state->lbrrRangeCoder, &indices, &context, state->lbrrPulses, state->frameLength);

    const int m = state->lbrrRangeCoder.error ? 0 : state->framesInPacket + 1;
    if (m * 20 < state->packetSizeMs) {
        *lbrrCapacityInOut = 0;
        encodeSymbol(&state->lbrrRangeCoder, 1, terminationCdf);
    } else {
        encodeSymbol(&state->lbrrRangeCoder, 0, terminationCdf);
        int bytes = 0;
        rangeCoderLength(&state->lbrrRangeCoder, &bytes);
        if (state->lbrrRangeCoder.error || bytes > *lbrrCapacityInOut) {
            *lbrrCapacityInOut = 0;
        } else {
            finishRangeEncoder(&state->lbrrRangeCoder);
            std::memcpy(lbrrPayload, state->lbrrRangeCoder.buffer, static_cast<size_t>(bytes));
            *lbrrCapacityInOut = bytes;
        }
    }

    std::memcpy(control->indices.gainIndices, savedGainIndices, sizeof savedGainIndices);
    std::memcpy(control->gains, savedGains, sizeof savedGains);
    state->prevTypeOffset = savedTypeOffset;
    control->indices.ltpScaleIndex = savedLtpScale;
    control->indices.seed = savedSeed;
}

int encodeFrame(silkEncoderState* state, uint8_t* payload, int16_t* capacityInOut)
{
    const int capacity = *capacityInOut;
    *capacityInOut = 0;
    int result = 0;
    silkFrameControl control {};
    const int L = state->frameLength;
    const int kHz = state->internalRateKHz;
    const int lookahead = 5 * kHz;

    control.indices.seed = state->frameCounter & 3;
    state->frameCounter += 1;

    // Voice activity of the unfiltered frame.
    int activityQ8 = 0, snrQ7 = 0, qualityQ15[4] = {}, tiltQ15 = 0;
    detectVoiceActivity(
        &state->vadState, state->inputBuffer, L, &activityQ8, &snrQ7, qualityQ15, &tiltQ15);
    state->speechActivity = static_cast<float>(activityQ8) / 256.0f;
    for (int b = 0; b < 4; ++b)
        control.inputQualityBands[b] = static_cast<float>(qualityQ15[b]) / 32768.0f;
    control.inputTilt = static_cast<float>(tiltQ15) / 32768.0f;

    // Input filters, then into the analysis buffer behind the look-ahead of the previous call.
    int16_t filtered[silkEncMaxFrameLength];
    const highPassContext hp {state->highPassState, &state->hpSmooth1, &state->hpSmooth2, kHz,
        state->prevSignalType, state->prevLag, state->speechActivity, control.inputQualityBands[0]};
    control.pitchFreqLowHz = highPassFrame(hp, filtered, state->inputBuffer, L);
    transitionLowPassFrame(&state->transitionLowPass, filtered, filtered, L);
    float* x = state->analysisBuffer + L + lookahead;
    for (int i = 0; i < L; ++i)
        x[i] = filtered[i];
    for (int i = 0; i < 8; ++i)
        x[i * (L / 8)] += (i & 2) ? -0.000001f : 0.000001f;

    // Pitch, then the quantisers.
    float resPitch[2 * silkEncMaxFrameLength + 2 * 24];
    findPitchLags(state, &control, resPitch);
    quantiseFrame(state, &control, state->analysisBuffer + L, resPitch);

    uint8_t lbrrPayload[silkMaxPayloadBytes];
    int lbrrBytes = silkMaxPayloadBytes;
    encodeLbrrFrame(state, &control, lbrrPayload, &lbrrBytes);

    // DTX bookkeeping.
    if (state->speechActivity < 0.1f) {
        state->vadFlag = 0;
        state->noSpeechCounter += 1;
        if (state->noSpeechCounter > 5)
            state->inDtx = 1;
        if (state->noSpeechCounter > 20) {
            state->noSpeechCounter = 0;
            state->inDtx = 0;
        }
    } else {
        state->noSpeechCounter = 0;
        state->inDtx = 0;
        state->vadFlag = 1;
    }

    if (state->framesInPacket == 0) {
        initRangeEncoder(&state->rangeCoder);
        state->bytesInPacket = 0;
    }
    frameCodingContext context {kHz, state->framesInPacket, state->prevTypeOffset, state->vadFlag};
    encodeFrameParameters(&state->rangeCoder, &control.indices, &context, state->pulses, L);
    state->prevTypeOffset = context.prevTypeOffset;

    std::memmove(state->analysisBuffer, state->analysisBuffer + L,
        static_cast<size_t>(lookahead + L) * sizeof(float));

    const bool failed = state->rangeCoder.error != 0;
    if (!failed) {
        state->prevSignalType = control.indices.signalType;
        state->prevLag = control.pitchLags[3];
        state->firstFrameAfterReset = 0;
        state->framesInPacket += 1;
    } else {
        // The packet restarts with the next frame; nothing of this one is remembered.
        state->framesInPacket = 0;
    }

    int n = 0;
    if (failed) {
        result = silkErrorRangeCoder;
        state->bytesInPacket = 0;
    } else if (state->framesInPacket * 20 < state->packetSizeMs) {
        encodeSymbol(&state->rangeCoder, 1, terminationCdf);
        rangeCoderLength(&state->rangeCoder, &n);
    } else {
        int k = (state->oldestLbrrIndex + 1) & 1;
        int symbol = 0;
        if (state->lbrrBuffers[k].usage == 1)
            symbol = 2;
        if (state->lbrrBuffers[state->oldestLbrrIndex].usage == 2) {
            symbol = 3;
            k = state->oldestLbrrIndex;
        }
        // LBRR bytes are announced only when they fit behind the packet.
        if (symbol > 1
            && lengthWithSymbol(&state->rangeCoder, symbol) + state->lbrrBuffers[k].byteCount
                > capacity)
            symbol = 0;
        encodeSymbol(&state->rangeCoder, symbol, terminationCdf);
        rangeCoderLength(&state->rangeCoder, &n);
        if (state->rangeCoder.error) {
            result = silkErrorRangeCoder;
            n = 0;
        } else if (capacity < n) {
            result = silkErrorPayloadTooSmall;
            n = 0;
        } else {
            finishRangeEncoder(&state->rangeCoder);
            std::memcpy(payload, state->rangeCoder.buffer, static_cast<size_t>(n));
            if (symbol > 1) {
                std::memcpy(payload + n, state->lbrrBuffers[k].payload,
                    static_cast<size_t>(state->lbrrBuffers[k].byteCount));
                n += state->lbrrBuffers[k].byteCount;
            }
            *capacityInOut = static_cast<int16_t>(n);
            silkLbrrBuffer& slot = state->lbrrBuffers[state->oldestLbrrIndex];
            std::memcpy(slot.payload, lbrrPayload, static_cast<size_t>(lbrrBytes));
            slot.byteCount = lbrrBytes;
            slot.usage = control.lbrrUsage;
            state->oldestLbrrIndex = (state->oldestLbrrIndex + 1) & 1;
        }
        state->framesInPacket = 0;
    }

    if (state->targetBitRate > 0) {
        state->bufferedInChannelMs += static_cast<float>(n - state->bytesInPacket) * 8000.0f
            / static_cast<float>(state->targetBitRate);
        state->bufferedInChannelMs -= 20.0f;
        state->bufferedInChannelMs = state->bufferedInChannelMs < 0 ? 0
            : state->bufferedInChannelMs > 100                      ? 100
                                                                    : state->bufferedInChannelMs;
    }
    state->bytesInPacket = n;
    if (state->speechActivity > 0.7f && state->wideBandDetector.activeSpeechMs <= INT_MAX - 20)
        state->wideBandDetector.activeSpeechMs += 20;
    return result;
}

}  // namespace silk
}  // namespace vq
