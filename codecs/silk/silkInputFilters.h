#pragma once
// The two filters every encoder frame passes before analysis: a second-order high-pass whose
// cut-off follows the speaker's pitch, and a low-pass that is active only while the encoder changes
// its internal rate, so that the audio bandwidth closes or opens gradually instead of jumping.
#include <cstdint>

namespace vq::silk {

struct transitionLowPassState {
    int32_t state[2];
    int transitionFrameNo;
    int transitionMode;  // 0 switching down (closing), 1 switching up (opening)
};

// Frames over which the low-pass closes before a switch down and opens after a switch up.
constexpr int transitionFramesDown = 128;
constexpr int transitionFramesUp = 256;

// What the high-pass needs of the encoder and keeps between frames.
struct highPassContext {
    int32_t* state;  // 2 words
    float* smooth1;  // log2 of the cut-off, fast smoother
    float* smooth2;  // slow smoother
    int rateKHz;
    int prevSignalType;  // 0 voiced
    int prevLag;
    float speechActivity;
    float inputQualityBand0;
};

// Direct form II transposed biquad with Q28 coefficients.
void biquadQ28(const int16_t* in, const int32_t b[3], const int32_t a[2], int32_t state[2],
    int16_t* out, int length);
void interpolateTransition(int32_t b[3], int32_t a[2], int row, int32_t fracQ16);
// Returns the cut-off frequency in Hz (80..150).
float highPassFrame(const highPassContext& context, int16_t* out, const int16_t* in, int length);
void transitionLowPassFrame(
    transitionLowPassState* lp, int16_t* out, const int16_t* in, int length);

}  // namespace vq::silk
