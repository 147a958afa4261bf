#pragma once
// The encoder's steps between pitch analysis and coding: noise-shaping analysis and prefilter,
// LPC and NLSF analysis and quantisation, long-term prediction, gains and the noise-shaping
// quantisers.
#include <cstdint>

#include "codecs/silk/silkTables.h"

namespace vq {

struct silkEncoderState;
struct silkFrameControl;
struct silkPrefilterState;
struct silkNsqState;

namespace silk {

// Noise shaping.
void analyseNoiseShape(silkEncoderState* state, silkFrameControl* control,
    const float* pitchResidual, const float* frameStart);
void prefilterFrame(silkEncoderState* state, silkFrameControl* control, float* prefilteredOut,
    const float* frameStart);
float warpedGain(const float* coefs, float lambda, int order);
void limitWarpedCoefs(float* synthesis, float* analysis, float lambda, float limit, int order);

// Prediction: LPC by Burg's method, NLSF conversion and quantisation.
void findPredictionCoefs(silkEncoderState* state, silkFrameControl* control,
    const float* resPitch, const float* frameStart);
// Returns the residual energy; a zero-energy input yields a zero (stable) filter.
float burgLpc(float* coefsOut, const float* x, int blockLength, int blocks,
    float whiteNoiseFraction, int order);
void lpcToNlsfQ15(int nlsfQ15[], const int32_t coefsQ16[], int order);
void lpcToNlsf(float* nlsfOut, const float* coefs, int order);
void nlsfToLpcFloat(float* coefsOut, const float* nlsf, int order);
void interpolateNlsf(float* out, const float* nlsf0, const float* nlsf1, float factor, int order);
void nlsfWeights(float* weightsOut, const float* nlsf, int order);
// Multi-stage vector quantisation: the stage indices and, in nlsfInOut, the decoded NLSFs
// (stabilised to the codebook's minimum spacings).
void msvqEncode(int indicesOut[], float* nlsfInOut, const nlsfCodebook* codebook,
    const float* prevNlsf, const float* weights, float mu, float muFluctuation, int survivors,
    int order, int skipFluctuation);
void msvqDecode(float* nlsfOut, const nlsfCodebook* codebook, const int indices[], int order);

// Long-term prediction.
void findLtp(float coefsOut[20], float matricesOut[4][25], float* predGainOut,
    const float* target, const int lags[4], const float weights[4], int subframeLength);
void quantiseLtpGains(float coefsInOut[20], int indicesOut[4], int* periodicityOut,
    const float matrices[4][25], float mu, int lowComplexity);
void controlLtpScale(silkEncoderState* state, silkFrameControl* control);

// Gains.
void processGains(silkEncoderState* state, silkFrameControl* control);
void quantiseGains(int indicesOut[4], int32_t gainsQ16InOut[4], int* prevIndexInOut,
    int conditional);

// Noise-shaping quantisation of control->prefiltered with the given quantiser memory.
void noiseShapeQuantise(silkEncoderState* state, silkFrameControl* control, silkNsqState* nsq,
    int8_t* pulsesOut);
void resetNsqState(silkNsqState* nsq);

}  // namespace silk
}  // namespace vq
