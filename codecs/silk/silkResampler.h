#pragma once
// Fixed-point resampler between the codec's internal rates and the caller's rate. It keeps its
// filter memories between calls, so consecutive calls give one continuous signal.
#include <cstdint>

namespace vq::silk {

enum class resamplerSection : int { none, copy, up2HighQuality, iirFir, downFir };
enum class resamplerStage : int { none, down2, down4, up2LowQuality, up4 };

struct resamplerState {
    int32_t iirState[6];
    int32_t firState[16];
    int32_t down2State[2];
    resamplerSection mainSection;
    int up2HighQualityInIirFir;  // the 2x up-sampler inside IIR/FIR: 1 high quality, 0 low quality
    int batchSize;
    int32_t invRatioQ16;
    int firPhases;
    int input2x;
    const int16_t* coefficients;
    int32_t preDownState[2];
    int32_t postUpState[2];
    resamplerStage preDown;
    resamplerStage postUp;
    int batchSizePrePost;
    int32_t ratioQ16;
    int preDownStages;
    int postUpStages;
    int magic;
};

constexpr int resamplerMagic = 123456789;

int initResampler(resamplerState* s, int inRate, int outRate);
// Output length is inLength x outRate / inRate (exact for whole 10 ms blocks).
int resample(resamplerState* s, int16_t* out, const int16_t* in, int inLength);
int clearResampler(resamplerState* s);

void up2LowQuality(int32_t state[2], int16_t* out, const int16_t* in, int length);
void up2HighQuality(int32_t state[6], int16_t* out, const int16_t* in, int length);
void down2(int32_t state[2], int16_t* out, const int16_t* in, int inLength);
void up4(int32_t state[2], int16_t* out, const int16_t* in, int length);
void down4(int32_t state[2], int16_t* out, const int16_t* in, int inLength);
void allPole2(
    int32_t state[2], int32_t* outQ8, const int16_t* in, const int16_t aQ14[2], int length);
void arma4(int32_t state[4], int16_t* out, const int16_t* in, const int16_t coef[7], int length);

// Down-FIR tables: two AR2 coefficients (Q14), then 6 taps per phase.
extern const int16_t resample3to4[20];
extern const int16_t resample2to3[14];
extern const int16_t resample1to2[8];
extern const int16_t resample3to8[20];
extern const int16_t resample1to3[8];
// ARMA4 tables for out : in = 320, 240, 160, 120, 80 : 441.
extern const int16_t resampleArma320to441[7];
extern const int16_t resampleArma240to441[7];
extern const int16_t resampleArma160to441[7];
extern const int16_t resampleArma120to441[7];
extern const int16_t resampleArma80to441[7];

}  // namespace vq::silk
