#pragma once
// The encoder's floating-point signal-processing toolbox: single-precision vectors with double
// accumulators, windows, correlations, recursions, analysis filters and partial sorts.
#include <cstdint>

namespace vq::silk {

double energy(const float* x, int n);
double innerProduct(const float* x, const float* y, int n);
// type 1 rising, type 2 falling; n a multiple of 4.
void sineWindow(float* out, const float* in, int type, int n);
void scaleCopy(float* out, const float* in, float gain, int n);
void scaleInPlace(float* x, float gain, int n);
void bandwidthExpandFloat(float* a, int order, float chirp);
void autocorrelation(float* r, const float* x, int n, int lags);
void warpedAutocorrelation(float* r, const float* x, float lambda, int n, int order);
// Returns the residual energy.
float schur(float* refl, const float* r, int order);
void reflectionToLpc(float* a, const float* refl, int order);
// Returns the prediction error energy, never below 1e-12 r[0] + 1e-9.
float levinsonDurbin(float* a, const float* r, int order);
// Returns 1 when the filter is unstable (gain then holds the product so far), else 0.
int inversePredictionGainFloat(float* gain, const float* a, int order);
// res[i] = x[i] - sum a[j] x[i-1-j] for i >= order; res[0..order) = 0. Orders 6, 8, 10, 12, 16.
void lpcAnalysisFilterFloat(float* res, const float* a, const float* x, int n, int order);
// Keep the K best of L values at the front, with their input positions in indices.
void sortDecreasingTopK(float* values, int* indices, int L, int K);
void sortIncreasingTopK(float* values, int* indices, int L, int K);

// Round half away from zero, then saturate.
int16_t floatToInt16(double x);
int floatToInt(float x);
float log2Float(double x);
float sigmoidFloat(float x);

}  // namespace vq::silk
