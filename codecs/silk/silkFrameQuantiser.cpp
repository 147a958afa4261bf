// The steps of a frame between pitch analysis and coding: noise-shaping analysis and prefilter,
// prediction coefficients (LTP, LPC and NLSFs), gains, and the noise-shaping quantiser. The
// redundant (LBRR) copy runs the quantiser again on the same prefiltered frame with its own
// quantiser memory, which starts every packet from the main quantiser's memory.
#include <cstring>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkQuantisers.h"

namespace vq::silk {

namespace {

// Memories that a restart or a change of internal rate clears.
void resetQuantiserMemories(silkEncoderState* state)
{
    std::memset(&state->shapeState, 0, sizeof state->shapeState);
    std::memset(&state->prefilterState, 0, sizeof state->prefilterState);
    state->prefilterState.lagPrev = 100;
    resetNsqState(&state->nsqState);
    resetNsqState(&state->lbrrNsqState);
    std::memset(state->prevNlsfQ, 0, sizeof state->prevNlsfQ);
    state->prevLtpPredGain = 0.0f;
    state->ltpPredGainHighPass = 0.0f;
}

}  // namespace

void quantiseFrame(
    silkEncoderState* state, silkFrameControl* control, const float* frame, const float* resPitch)
{
    if (state->firstFrameAfterReset)
        resetQuantiserMemories(state);
    frameIndices& ix = control->indices;
    if (ix.signalType != 0) {
        ix.lagIndex = 0;
        ix.contourIndex = 0;
    }

    analyseNoiseShape(state, control, resPitch, frame);
    prefilterFrame(state, control, control->prefiltered, frame);
    findPredictionCoefs(state, control, resPitch, frame);
    processGains(state, control);

    // The redundant copy of the first frame of a packet starts from the memory the main quantiser
    // has before this frame.
    if (state->framesInPacket == 0)
        std::memcpy(&state->lbrrNsqState, &state->nsqState, sizeof state->nsqState);
    noiseShapeQuantise(state, control, &state->nsqState, state->pulses);
}

void quantiseLbrrFrame(silkEncoderState* state, silkFrameControl* control)
{
    std::memset(state->lbrrPulses, 0, sizeof state->lbrrPulses);
    noiseShapeQuantise(state, control, &state->lbrrNsqState, state->lbrrPulses);
}

}  // namespace vq::silk
