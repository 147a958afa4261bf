#pragma once
// The decoder's memory of one stream, in one record that the caller allocates (its size comes from
// silkGetDecoderSize), and the per-frame parameters the frame decoder works with.
#include <cstdint>

#include "codecs/silk/rangeDecoder.h"
#include "codecs/silk/silkResampler.h"
#include "codecs/silk/silkTables.h"

namespace vq {

constexpr int silkMaxFrameLength = 480;
constexpr int silkMaxSubframeLength = 120;
constexpr int silkMaxLpcOrder = 16;
constexpr int silkMaxFramesPerPacket = 5;

struct silkDecoderFrameControl {
    int pitchLags[4];
    int32_t gainsQ16[4];
    int seed;
    int16_t predCoefQ12[2][silkMaxLpcOrder];
    int16_t ltpCoefQ14[20];
    int ltpScaleQ14;
    int periodicityIndex;
    int rateLevelIndex;
    int quantOffsetType;
    int signalType;  // 0 voiced, 1 unvoiced
    int nlsfInterpCoefQ2;
};

struct silkConcealmentState {
    int32_t pitchLagQ8;
    int16_t ltpCoefQ14[5];
    int16_t prevLpcQ12[silkMaxLpcOrder];
    int lastFrameLost;
    int32_t randSeed;
    int16_t randScaleQ14;
    int32_t concEnergy;
    int concEnergyShift;
    int16_t prevLtpScaleQ14;
    int32_t prevGainQ16[4];
    int rateKHz;
};

struct silkComfortNoiseState {
    int32_t excitationBufferQ10[silkMaxFrameLength];
    int smoothNlsfQ15[silkMaxLpcOrder];
    int32_t synthStateQ14[silkMaxLpcOrder];
    int32_t smoothGainQ16;
    int32_t randSeed;
    int rateKHz;
};

struct silkDecoderState {
    ::vq::rangeDecoder rangeDecoder;
    int32_t prevInverseGainQ16;
    int32_t ltpStateQ16[2 * silkMaxFrameLength];
    int32_t lpcStateQ14[silkMaxSubframeLength + silkMaxLpcOrder];
    int32_t excitationQ10[silkMaxFrameLength];
    int32_t residualQ10[silkMaxFrameLength];
    int16_t outputHistory[2 * silkMaxFrameLength];
    int prevLag;
    int lastGainIndex;
    int prevTypeOffset;
    int32_t highPassState[2];
    const int16_t* highPassA;
    const int16_t* highPassB;
    int internalRateKHz;
    int prevApiSampleRate;
    int frameLength;
    int subframeLength;
    int lpcOrder;
    int prevNlsfQ15[silkMaxLpcOrder];
    int firstFrameAfterReset;
    int bytesLeft;
    int framesDecoded;
    int framesInPacket;
    int moreFrames;
    int terminationCode;
    silk::resamplerState outputResampler;
    const nlsfCodebook* nlsfCodebooks[2];
    int vadFlag;
    int noFecCounter;
    int inBandFecOffset;
    silkComfortNoiseState cngState;
    int lossCount;
    int prevSignalType;
    silkConcealmentState plcState;
    // The rates the output resampler was last set up for (0 before the first set-up).
    int resamplerInRate;
    int resamplerOutRate;
};

namespace silk {

int initDecoder(silkDecoderState* state);
void setDecoderRate(silkDecoderState* state, int rateKHz);
// Parses one frame's symbols (and, with fullDecoding, converts its NLSFs to LPC coefficients).
void parseFrameParameters(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int32_t pulses[], int fullDecoding);
// Decodes or conceals one frame; returns 0, -11 or -12.
int decodeFrame(silkDecoderState* state, int16_t* out, int16_t* count, const uint8_t* payload,
    int bytes, int lost, int* usedBytes);
void synthesiseFrame(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* out, const int32_t pulses[]);
void shortTermSynthesis(int32_t* vecQ10, const int32_t* resQ10, int32_t* lpcStateQ14,
    const int16_t* aQ12, int order, int length);
void biquad(
    const int16_t* in, const int16_t* B, const int16_t* A, int32_t* S, int16_t* out, int length);

// Concealment of lost frames and the joint to the next good one.
void resetConcealment(silkDecoderState* state);
void concealmentStep(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal, int length, int lost);
void updateConcealment(silkDecoderState* state, silkDecoderFrameControl* ctrl);
void concealFrame(silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal);
void glueFrames(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal, int length);

// Comfort noise during losses.
void resetComfortNoise(silkDecoderState* state);
void comfortNoise(
    silkDecoderState* state, silkDecoderFrameControl* ctrl, int16_t* signal, int length);
void comfortNoiseExcitation(
    int16_t* out, const int32_t* excitationBufferQ10, int32_t gainQ16, int length, int32_t* seed);

}  // namespace silk
}  // namespace vq
