#pragma once
// The encoder's memory of one stream, in one record that the caller allocates (its size comes from
// silkGetEncoderSize), and the per-frame record that the analysis fills and the coder reads.
#include <cstdint>

#include "codecs/silk/rangeEncoder.h"
#include "codecs/silk/silkCodec.h"
#include "codecs/silk/silkEncoderCoding.h"
#include "codecs/silk/silkInputFilters.h"
#include "codecs/silk/silkResampler.h"
#include "codecs/silk/silkTables.h"
#include "codecs/silk/silkVad.h"

namespace vq {

constexpr int silkEncMaxFrameLength = 480;  // 20 ms at 24 kHz
// Previous frame, current frame and 5 ms of look-ahead at 24 kHz.
constexpr int silkAnalysisBufferLength = 2 * silkEncMaxFrameLength + 5 * 24;

struct silkLbrrBuffer {
    uint8_t payload[silkMaxPayloadBytes];
    int byteCount;
    int usage;  // 0 none, 1 send with the next packet, 2 with the packet after next
};

struct silkWideBandDetector {
    int32_t filterState[3][2];
    int consecutiveSamplesAboveThreshold;
    int activeSpeechMs;
    int superWideBandDetected;
    int wideBandDetected;
};

struct silkFrameControl {
    silk::frameIndices indices;
    int pitchLags[4];
    int lbrrUsage;
    float gains[4];
    float pitchFreqLowHz;
    float predGain;
    float inputQualityBands[4];
    float inputTilt;
    // Filled by the shaping analysis, the prediction analysis and the gain processing.
    float predCoef[2][16];  // first and second half of the frame
    float ltpCoef[20];      // 5 taps per subframe
    float ltpScale;
    float ar1[4][16];  // analysis shaping (prefilter)
    float ar2[4][16];  // synthesis shaping (quantiser)
    float lfMaShape[4];
    float lfArShape[4];
    float gainsPre[4];
    float harmBoost[4];
    float tilt[4];
    float harmShapeGain[4];
    float lambda;
    float inputQuality;
    float codingQuality;
    float currentSnrDb;
    float sparseness;
    float ltpPredGain;
    float residualEnergy[4];
    float prefiltered[silkEncMaxFrameLength];  // quantiser input, kept for the redundant copy
};

// Smoothed shaping parameters across frames.
struct silkShapeState {
    float harmBoostSmooth;
    float harmShapeGainSmooth;
    float tiltSmooth;
};

struct silkPrefilterState {
    float ltpShapeBuffer[512];
    float arShapeState[17];
    int ltpShapeIndex;
    float lfArState;
    float lfMaState;
    float harmHighPassState;
    int lagPrev;
};

// The noise-shaping quantiser's memory: the reconstruction of the previous frame and the
// shaping filter states, all in the decoder's fixed-point domain.
struct silkNsqState {
    int16_t outputHistory[2 * silkEncMaxFrameLength];
    int32_t ltpShapeHistory[2 * silkEncMaxFrameLength];  // Q10
    int32_t lpcHistory[32 + silkEncMaxFrameLength / 4];  // Q14
    int32_t arShapeState[16];                            // Q14
    int32_t lfArShapeState;                              // Q12
    int lagPrev;
    int ltpBufferIndex;
    int ltpShapeIndex;
    int32_t randSeed;
    int32_t prevInverseGainQ16;
    int rewhiteFlag;
};

struct silkEncoderState {
    ::vq::rangeEncoder rangeCoder;
    ::vq::rangeEncoder lbrrRangeCoder;
    int32_t highPassState[2];
    silk::transitionLowPassState transitionLowPass;
    ::vq::vadState vadState;
    int lbrrPrevLastGainIndex;
    int prevSignalType;  // 0 voiced, 1 unvoiced
    int prevTypeOffset;
    int prevLag;
    int apiSampleRate;
    int prevApiSampleRate;
    int maxInternalRateKHz;
    int internalRateKHz;  // 0 until chosen
    int frameLength;
    int subframeLength;
    int pitchLookahead;
    int shapeLookahead;
    int shapeWindowLength;
    int targetBitRate;
    int packetSizeMs;
    int packetLossPercent;
    int frameCounter;
    int complexity;
    int delayedDecisionStates;
    int useInterpolatedNlsfs;
    int shapingLpcOrder;
    int predictionLpcOrder;
    int pitchComplexity;
    int pitchLpcOrder;
    int pitchThresholdQ16;
    int ltpLowComplexity;
    int nlsfSurvivors;
    int firstFrameAfterReset;
    int controlledSinceLastPacket;
    int warpingQ16;
    int16_t inputBuffer[silkEncMaxFrameLength];
    int inputBufferIndex;
    int framesInPacket;
    int bytesInPacket;
    const nlsfCodebook* nlsfCodebooks[2];  // voiced, unvoiced
    silkLbrrBuffer lbrrBuffers[2];
    int oldestLbrrIndex;
    int useInBandFec;
    int lbrrEnabled;
    int lbrrGainIncrease;
    int bitRateDiffAccumulator;
    int bitRateThresholdUp;
    int bitRateThresholdDown;
    silk::resamplerState inputResampler;
    int noSpeechCounter;
    int useDtx;
    int inDtx;
    int vadFlag;
    silkWideBandDetector wideBandDetector;
    int8_t pulses[silkEncMaxFrameLength];
    int8_t lbrrPulses[silkEncMaxFrameLength];
    float hpSmooth1;
    float hpSmooth2;
    int lastGainIndex;  // gain index memory of the quantiser
    int minPitchLag;
    int maxPitchLag;
    int pitchLpcWindowLength;
    float analysisBuffer[silkAnalysisBufferLength];
    float ltpCorrelation;
    float ltpRateWeight;
    float snrDb;
    float bufferedInChannelMs;
    float speechActivity;  // 0..1
    float fecSnrCompensation;
    float avgGain;
    float prevLtpPredGain;
    float ltpPredGainHighPass;
    float prevNlsfQ[16];  // quantised NLSFs of the previous frame
    silkShapeState shapeState;
    silkPrefilterState prefilterState;
    silkNsqState nsqState;
    silkNsqState lbrrNsqState;
};

namespace silk {

int initEncoderState(silkEncoderState* state);
int readEncoderSettings(const silkEncoderState* state, silkEncoderSettings* settings);
int controlEncoder(silkEncoderState* state, int packetSizeMs, int targetBitRate,
    int packetLossPercent, int useDtx, int complexity);
int chooseInternalRate(silkEncoderState* state, int targetBitRate);
void detectWideBandInput(silkWideBandDetector* detector, const int16_t* samples, int count);
// Codes the frame in state->inputBuffer; capacityInOut as silkEncode's payloadBytes. Returns 0,
// silkErrorPayloadTooSmall or silkErrorRangeCoder.
int encodeFrame(silkEncoderState* state, uint8_t* payload, int16_t* capacityInOut);
void encodeLbrrFrame(silkEncoderState* state, silkFrameControl* control, uint8_t* lbrrPayload,
    int* lbrrCapacityInOut);

// The analysis and quantisers between pitch analysis and coding: noise shaping and prefilter,
// prediction coefficients, gains and the noise-shaping quantiser. They fill the control's remaining
// indices and gains and write state->pulses. frame is the coded frame inside the analysis buffer,
// resPitch the pitch analysis' whitened residual of the whole buffer.
void quantiseFrame(
    silkEncoderState* state, silkFrameControl* control, const float* frame, const float* resPitch);
// Quantises the prefiltered frame again, with the control's (redundant-copy) gains, into
// state->lbrrPulses; the control's seed becomes that of the redundant copy.
void quantiseLbrrFrame(silkEncoderState* state, silkFrameControl* control);

}  // namespace silk
}  // namespace vq
