#pragma once
// Pitch analysis of the encoder: whitening by a short LPC filter and a three-stage lag search
// (normalised correlations at 4 kHz, lag contours at 8 kHz, and at higher internal rates a final
// contour search at the internal rate).
#include <cstdint>

namespace vq {

struct silkEncoderState;
struct silkFrameControl;

// residual holds 42 x rateKHz whitened samples (previous frame, current frame, look-ahead).
// ltpCorrInOut: in, the previous frame's normalised correlation; out, this frame's. Returns 0 for
// a voiced frame (lagsOut, lagIndexOut and contourIndexOut set), 1 for an unvoiced one.
int searchPitch(const float* residual, int lagsOut[4], int* lagIndexOut, int* contourIndexOut,
    float* ltpCorrInOut, int prevLag, float threshold1, float threshold2, int rateKHz,
    int complexity);

namespace silk {

// Whitens the pitch span of the analysis buffer into resPitch (2 x frameLength + pitchLookahead
// samples) and searches it; fills the control's signal type, lags and their indices. Returns the
// signal type.
int findPitchLags(silkEncoderState* state, silkFrameControl* control, float* resPitch);

// Decimators of the search: int16 in and out (2/3 and 1/3), float all-pass halfband (n even).
void decimate2of3(int16_t* out, const int16_t* in, int n);
void decimate1of3(int16_t* out, const int16_t* in, int n);
void halfbandDecimate(float* out, const float* in, int n, bool fourSections);

}  // namespace silk
}  // namespace vq
