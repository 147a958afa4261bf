#pragma once
// A small linear-prediction vocoder for 8000-Hz speech: every 20-ms frame of 160 samples becomes a
// pitch period, a gain and ten reflection coefficients in a 14-octet record, resynthesised from a
// pulse train or noise through a lattice filter.
#include <cstdint>

namespace vq {

struct LpcFrame {
    uint16_t period;  // pitch period in samples x 256; 0: unvoiced (big-endian on the wire)
    uint8_t gain;     // residual gain x 256, low 8 bits
    int8_t k[10];     // reflection coefficients 1 to 10 x 128
    uint8_t pad;      // 0
};
static_assert(sizeof(LpcFrame) == 14, "an LPC record is 14 octets");

struct LpcEncoderState {
    // Positions 0-79: the last 80 samples of the previous frame; 80-239: the current frame.
    float input[240];
    float lowPassed[240];
    float window[240];
    float c1, c2, c3, c4, c5;
    float u1, y1, y2;
    // Bit 0: the last frame was voiced; bit 1: the one before.
    int voicing;
};

struct LpcDecoderState {
    double period;
    double gain;
    double k[11];  // k[0] stays 0
    double b[11];
    int countdown;
    int32_t noise;
};

// Sets up both states: window and filter coefficients, cleared buffers, the generator at 1.
void lpcInit(LpcEncoderState* encoder, LpcDecoderState* decoder);
void lpcEncodeFrame(LpcEncoderState* state, const int16_t* samples, LpcFrame* frame);
// The period must be in host order. Output samples are clamped to 16 bits.
void lpcDecodeFrame(int16_t* samples, const LpcFrame* frame, LpcDecoderState* state);

// r[i] = sum over j < n - i of x[j] x[i + j], for i = 0..p.
void lpcAutocorrelate(const float* x, int n, int p, float* r);
// k[1..p] and the residual gain of the autocorrelation r[0..p]; once the residual energy is no
// longer positive (silence, or a predictor that is already exact) the remaining k are 0.
void lpcLevinson(const float* r, int p, float* k, float* gain);
// Inverse filters 48 samples in place through the lattice k[1..4].
void lpcWhiten(float* d, const float* k);
// The pitch period in samples (0: unvoiced) of a low-passed 240-sample buffer; updates voicing.
float lpcEstimatePitch(const float* lowPassed, int* voicing);
// The generator's next value (1 to 2147483646).
int32_t lpcNoise(LpcDecoderState* state);

} // namespace vq
