// The quantisers of a frame in their simplest form: the frame is coded by its level alone. Each
// subframe's gain index follows the subframe's RMS, the spectrum is flat (the first vector of every
// NLSF stage), voiced frames take the first LTP vector of the smallest codebook and there are no
// excitation pulses, so the decoder plays noise of the right level. Pitch lags and the signal type
// come from the pitch analysis and are coded as found.
#include <cmath>
#include <cstring>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkFixedPoint.h"

namespace vq::silk {

namespace {

// The absolute gain index (0..63) whose dequantised gain is nearest above rms.
int gainIndexOf(double rms)
{
    // Dequantised gain in Q16 is about 2^((index x 27.08 + 2176) / 128).
    const double logQ7 = 128.0 * std::log2((rms > 1.0 ? rms : 1.0) * 65536.0);
    const int index = static_cast<int>(std::lround((logQ7 - 2176.0) / 27.08));
    return index < 0 ? 0 : (index > 63 ? 63 : index);
}

}  // namespace

void quantiseFrame(silkEncoderState* state, silkFrameControl* control, const float* frame)
{
    frameIndices& ix = control->indices;
    const int L = state->frameLength;
    const int sub = state->subframeLength;
    int prev = state->lastGainIndex;
    for (int k = 0; k < 4; ++k) {
        double e = 0;
        for (int i = 0; i < sub; ++i)
            e += static_cast<double>(frame[k * sub + i]) * frame[k * sub + i];
        const int target = gainIndexOf(std::sqrt(e / sub));
        if (k == 0 && state->framesInPacket == 0) {
            ix.gainIndices[0] = target;
            prev = target;
        } else {
            const int delta = minInt(maxInt(target - prev, -4), 40);
            ix.gainIndices[k] = delta + 4;
            prev += delta;
        }
        control->gains[k]
            = std::exp2(static_cast<float>(prev * 27.08 + 2176.0) / 128.0f) / 65536.0f;
    }
    state->lastGainIndex = prev;

    std::memset(ix.nlsfIndices, 0, sizeof ix.nlsfIndices);
    ix.nlsfInterpCoefQ2 = 4;
    ix.quantOffsetType = 0;
    ix.periodicityIndex = 0;
    std::memset(ix.ltpIndex, 0, sizeof ix.ltpIndex);
    ix.ltpScaleIndex = 0;
    if (ix.signalType != 0) {
        ix.lagIndex = 0;
        ix.contourIndex = 0;
    }
    std::memset(state->pulses, 0, static_cast<size_t>(L));
}

void quantiseLbrrFrame(silkEncoderState* state, silkFrameControl* /*control*/)
{
    std::memcpy(state->lbrrPulses, state->pulses, sizeof state->lbrrPulses);
}

}  // namespace vq::silk
