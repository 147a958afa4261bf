#pragma once
// LPC conversion, filters and integer helpers shared by the speech codec's decoder and encoder.
#include <cstdint>

namespace vq::silk {

extern const int32_t nlsfCosTable[129];

void nlsfToLpc(int16_t aQ12[], const int nlsfQ15[], int order);
void nlsfToStableLpc(int16_t aQ12[], const int nlsfQ15[], int order);
// Return 1 if the filter is unstable, else 0; invGainQ30 receives the inverse prediction gain.
int inversePredictionGainQ12(int32_t* invGainQ30, const int16_t aQ12[], int order);
int inversePredictionGainQ24(int32_t* invGainQ30, const int32_t aQ24[], int order);
void bandwidthExpand16(int16_t ar[], int order, int32_t chirpQ16);
void bandwidthExpand32(int32_t ar[], int order, int32_t chirpQ16);

void maPrediction(
    const int16_t* in, const int16_t* bQ12, int32_t* state, int16_t* out, int length, int order);
void lpcAnalysisFilter(
    const int16_t* in, const int16_t* bQ12, int16_t* state, int16_t* out, int length, int order);
void lpcSynthesis(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* stateQ14,
    int16_t* out, int length, int order);
void lpcSynthesisOrder16(const int16_t* in, const int16_t* aQ12, int32_t gainQ26, int32_t* stateQ14,
    int16_t* out, int length);

void sumOfSquaresWithShift(int32_t* energy, int* shift, const int16_t* x, int length);
int32_t inverseVarQ(int32_t b, int q);
int32_t divideVarQ(int32_t a, int32_t b, int q);
void clzFraction(int32_t x, int* lz, int* fracQ7);
int32_t sqrtApprox(int32_t x);
void sortAscending(int a[], int length);

}  // namespace vq::silk
