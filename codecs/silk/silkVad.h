#pragma once
// Voice activity detection of the speech encoder: a 4-band fixed-point filter bank, band energies
// against slowly adapting noise floors, and from their ratios a speech activity level, four band
// quality values and a spectral tilt. Integer arithmetic only, so results are exactly reproducible.
#include <cstdint>

namespace vq {

struct vadState {
    int32_t analysisState[2];   // first split: whole band into lower and upper half
    int32_t analysisState1[2];  // second split
    int32_t analysisState2[2];  // third split
    int32_t lastSubframeEnergy[4];
    int32_t ratioSmoothQ8[4];
    int16_t highPassState;  // last sample of the lowest band before differencing
    int32_t noiseLevel[4];
    int32_t inverseNoiseLevel[4];
    int32_t noiseLevelBias[4];
    int32_t counter;  // frames seen, for the adaptation speed
};

int initVad(vadState* state);
// frameLength is a multiple of 8 and at most 480. speechActivityQ8 is 0..255; qualityQ15 and
// tiltQ15 describe the four bands.
int detectVoiceActivity(vadState* state, const int16_t* frame, int frameLength,
    int* speechActivityQ8, int* snrDbQ7, int qualityQ15[4], int* tiltQ15);

namespace silk {

void updateNoiseLevels(const int32_t energies[4], vadState* state);
// About 128 x log2(x) for x > 0.
int32_t linToLog(int32_t x);
// The sigmoid of x (Q5) in Q15.
int32_t sigmoidQ15(int32_t x);
// Halfband split of n samples into n / 2 low-band and n / 2 high-band samples.
void splitBands(const int16_t* in, int32_t state[2], int16_t* outLow, int16_t* outHigh, int n);

}  // namespace silk
}  // namespace vq
