// Subframe gains: adjusted for voicing and the residual energy, quantised to the decoder's
// 64-level logarithmic scale; also the quantiser offset type of voiced frames and the
// rate-distortion weight of the noise-shaping quantiser.
#include <cmath>

#include "codecs/silk/silkDequantise.h"
#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkQuantisers.h"
#include "codecs/silk/silkVad.h"

namespace vq::silk {

void quantiseGains(int indicesOut[4], int32_t gainsQ16InOut[4], int* prevIndexInOut,
    int conditional)
{
    int prev = *prevIndexInOut;
    for (int k = 0; k < 4; ++k) {
        int i = smulwb(2420, static_cast<int16_t>(linToLog(gainsQ16InOut[k]) - 2176));
        if (i < prev)
            i += 1;
        if (k == 0 && !conditional) {
            i = maxInt(minInt(i, 63), 0);
            i = maxInt(i, prev - 4);
            prev = i;
            indicesOut[k] = i;
        } else {
            const int d = maxInt(minInt(i - prev, 40), -4);
            prev += d;
            indicesOut[k] = d + 4;
        }
        gainsQ16InOut[k] = logToLin(minInt(smulwb(1774673, prev) + 2176, 3967));
    }
    *prevIndexInOut = prev;
}

void processGains(silkEncoderState* state, silkFrameControl* control)
{
    const bool voiced = control->indices.signalType == 0;
    if (voiced) {
        const float s = 1.0f - 0.5f * sigmoidFloat(0.25f * (control->ltpPredGain - 12.0f));
        for (float& g : control->gains)
            g *= s;
    }
    const float w = std::exp2(0.33f * (21.0f - control->currentSnrDb))
        / static_cast<float>(state->subframeLength);
    int32_t gainsQ16[4];
    for (int k = 0; k < 4; ++k) {
        const float g = control->gains[k];
        float v = std::sqrt(g * g + control->residualEnergy[k] * w);
        // Above the quantiser's range (and for a NaN) the gain is the largest the scale holds.
        if (!(v <= 32767.0f))
            v = 32767.0f;
        gainsQ16[k] = static_cast<int32_t>(v * 65536.0f);
    }
    quantiseGains(control->indices.gainIndices, gainsQ16, &state->lastGainIndex,
        state->framesInPacket > 0);
    for (int k = 0; k < 4; ++k)
        control->gains[k] = static_cast<float>(gainsQ16[k]) / 65536.0f;

    if (voiced)
        control->indices.quantOffsetType
            = control->ltpPredGain + control->inputTilt > 1.0f ? 0 : 1;
    const float offset = static_cast<float>(
                             quantOffsetsQ10[control->indices.signalType]
                                            [control->indices.quantOffsetType])
        / 1024.0f;
    control->lambda = 1.2f - 0.05f * static_cast<float>(state->delayedDecisionStates)
        - 0.3f * state->speechActivity - 0.2f * control->inputQuality
        - 0.1f * control->codingQuality + 1.5f * offset;
}

}  // namespace vq::silk
