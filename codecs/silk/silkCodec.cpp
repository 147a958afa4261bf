#include "codecs/silk/silkCodec.h"

#include <cstring>

#include "codecs/silk/silkDecoderState.h"

namespace vq {

namespace {

// A decoder state for inspecting a packet without decoding it: frame counter 0, internal rate 0
// (so that the first frame sets the rate up), loss counter 0, previous NLSFs zeroed.
void initInspector(silkDecoderState* state, const uint8_t* payload, int payloadBytes)
{
    std::memset(state, 0, sizeof(*state));
    initRangeDecoder(&state->rangeDecoder, payload, payloadBytes);
}

}  // namespace

int silkGetDecoderSize(int* size)
{
    *size = static_cast<int>(sizeof(silkDecoderState));
    return 0;
}

int silkInitDecoder(silkDecoderState* state)
{
    return silk::initDecoder(state);
}

const char* silkGetVersion()
{
    return "1.0.8";
}

int silkDecode(silkDecoderState* state, silkDecoderSettings* settings, int lost,
    const uint8_t* payload, int payloadBytes, int16_t* samples, int16_t* sampleCount)
{
    int result = 0;
    int16_t frame[silkMaxFrameLength];
    int16_t count = 0;

    if (state->moreFrames == 0)
        state->framesDecoded = 0;
    if (!lost && (payloadBytes < 0 || payload == nullptr)) {
        result = silkErrorPayloadCorrupt;
        lost = 1;
        state->moreFrames = 0;
    }
    if (state->framesDecoded == 0 && !lost && payloadBytes > silkMaxPacketBytes) {
        result = silkErrorPayloadTooLong;
        lost = 1;
    }

    const int rateBefore = state->internalRateKHz;
    int usedBytes = 0;
    result += silk::decodeFrame(state, frame, &count, payload, payloadBytes, lost, &usedBytes);

    if (usedBytes) {
        if (state->bytesLeft > 0 && state->terminationCode == 1
            && state->framesDecoded < silkMaxFramesPerPacket) {
            state->moreFrames = 1;
        } else {
            state->moreFrames = 0;
            state->framesInPacket = state->framesDecoded;
            if (state->vadFlag == 1) {
                if (state->terminationCode == 0) {
                    state->noFecCounter += 1;
                    if (state->noFecCounter > 10)
                        state->inBandFecOffset = 0;
                } else if (state->terminationCode == 2) {
                    state->inBandFecOffset = 1;
                    state->noFecCounter = 0;
                } else if (state->terminationCode == 3) {
                    state->inBandFecOffset = 2;
                    state->noFecCounter = 0;
                }
            }
        }
    }

    const int apiRate = settings->apiSampleRate;
    if (apiRate > 48000 || apiRate < 8000) {
        *sampleCount = 0;
        return silkErrorApiRate;
    }

    const int internalRate = state->internalRateKHz * 1000;
    if (internalRate != apiRate) {
        // Also when the rates moved during a call that delivered nothing (output rate out of
        // range): a resampler set up for other rates would write more samples than the frame holds.
        if (state->internalRateKHz != rateBefore || apiRate != state->prevApiSampleRate
            || state->resamplerInRate != internalRate || state->resamplerOutRate != apiRate) {
            result += silk::initResampler(&state->outputResampler, internalRate, apiRate);
            state->resamplerInRate = internalRate;
            state->resamplerOutRate = apiRate;
        }
        result += silk::resample(&state->outputResampler, samples, frame, count);
        *sampleCount = static_cast<int16_t>(count * apiRate / internalRate);
    } else {
        std::memcpy(samples, frame, static_cast<size_t>(count) * sizeof(int16_t));
        *sampleCount = count;
    }

    state->prevApiSampleRate = apiRate;
    settings->frameSize = static_cast<uint16_t>(apiRate / 50);
    settings->framesPerPacket = state->framesInPacket;
    settings->inBandFecOffset = state->inBandFecOffset;
    settings->moreFrames = state->moreFrames;
    return result;
}

void silkGetPacketInfo(const uint8_t* payload, int payloadBytes, silkPacketInfo* info)
{
    silkDecoderState state;
    initInspector(&state, payload, payloadBytes);
    silkDecoderFrameControl ctrl;
    int32_t pulses[silkMaxFrameLength];
    std::memset(info, 0, sizeof(*info));
    int frames = 0;
    for (;;) {
        std::memset(&ctrl, 0, sizeof(ctrl));
        silk::parseFrameParameters(&state, &ctrl, pulses, 0);
        if (state.rangeDecoder.error) {
            info->corrupt = 1;
            break;
        }
        info->vadFlags[frames] = state.vadFlag;
        info->signalTypes[frames] = ctrl.signalType;
        frames += 1;
        if (state.bytesLeft > 0 && state.terminationCode == 1) {
            if (frames == silkMaxFramesPerPacket) {  // a sixth frame is announced
                info->corrupt = 1;
                break;
            }
            state.framesDecoded = frames;
            continue;
        }
        break;
    }
    if (info->corrupt || state.terminationCode == 1) {
        std::memset(info, 0, sizeof(*info));
        info->corrupt = 1;
        return;
    }
    info->framesInPacket = frames;
    info->internalRateKHz = state.internalRateKHz;
    info->lbrrFlag = state.terminationCode == 0 ? 0 : state.terminationCode - 1;
}

void silkExtractLbrr(const uint8_t* payload, int payloadBytes, int lostOffset, uint8_t* lbrrPayload,
    int16_t* lbrrBytes)
{
    *lbrrBytes = 0;
    if (lostOffset != 1 && lostOffset != 2)
        return;
    silkDecoderState state;
    initInspector(&state, payload, payloadBytes);
    silkDecoderFrameControl ctrl;
    int32_t pulses[silkMaxFrameLength];
    int frames = 0;
    for (;;) {
        std::memset(&ctrl, 0, sizeof(ctrl));
        silk::parseFrameParameters(&state, &ctrl, pulses, 0);
        if (state.rangeDecoder.error)
            return;
        const int code = state.terminationCode;
        if (((code - 1) & lostOffset) && code > 0 && state.bytesLeft >= 0) {
            const int left = state.bytesLeft;  // at most the payload length, itself at most 1024
            if (left > 0)
                std::memcpy(
                    lbrrPayload, payload + (payloadBytes - left), static_cast<size_t>(left));
            *lbrrBytes = static_cast<int16_t>(left);
            return;
        }
        if (state.bytesLeft > 0 && code == 1 && frames + 1 < silkMaxFramesPerPacket) {
            frames += 1;
            state.framesDecoded = frames;
            continue;
        }
        return;
    }
}

}  // namespace vq
