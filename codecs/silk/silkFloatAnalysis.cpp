#include "codecs/silk/silkFloatAnalysis.h"

#include <cmath>
#include <cstring>

namespace vq::silk {

double energy(const float* x, int n)
{
    double s = 0;
    int i = 0;
    for (; i + 3 < n; i += 4)
        s += static_cast<double>(x[i]) * x[i] + static_cast<double>(x[i + 1]) * x[i + 1]
            + static_cast<double>(x[i + 2]) * x[i + 2] + static_cast<double>(x[i + 3]) * x[i + 3];
    for (; i < n; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return s;
}

double innerProduct(const float* x, const float* y, int n)
{
    double s = 0;
    int i = 0;
    for (; i + 3 < n; i += 4)
        s += static_cast<double>(x[i]) * y[i] + static_cast<double>(x[i + 1]) * y[i + 1]
            + static_cast<double>(x[i + 2]) * y[i + 2] + static_cast<double>(x[i + 3]) * y[i + 3];
    for (; i < n; ++i)
        s += static_cast<double>(x[i]) * y[i];
    return s;
}

void sineWindow(float* out, const float* in, int type, int n)
{
    const float f = 3.1415927f / static_cast<float>(n + 1);
    const float c = 2.0f - f * f;
    float s0, s1;
    if (type == 1) {
        s0 = 0.0f;
        s1 = f;
    } else {
        s0 = 1.0f;
        s1 = 0.5f * c;
    }
    for (int k = 0; k < n; k += 4) {
        out[k] = in[k] * 0.5f * (s0 + s1);
        out[k + 1] = in[k + 1] * s1;
        s0 = c * s1 - s0;
        out[k + 2] = in[k + 2] * 0.5f * (s1 + s0);
        out[k + 3] = in[k + 3] * s0;
        s1 = c * s0 - s1;
    }
}

void scaleCopy(float* out, const float* in, float gain, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = gain * in[i];
}

void scaleInPlace(float* x, float gain, int n)
{
    for (int i = 0; i < n; ++i)
        x[i] *= gain;
}

void bandwidthExpandFloat(float* a, int order, float chirp)
{
    float c = chirp;
    for (int i = 0; i < order - 1; ++i) {
        a[i] *= c;
        c *= chirp;
    }
    if (order > 0)
        a[order - 1] *= c;
}

void autocorrelation(float* r, const float* x, int n, int lags)
{
    const int count = lags < n ? lags : n;
    for (int i = 0; i < count; ++i)
        r[i] = static_cast<float>(innerProduct(x, x + i, n - i));
}

void warpedAutocorrelation(float* r, const float* x, float lambda, int n, int order)
{
    double s[17] = {}, C[17] = {};
    for (int k = 0; k < n; ++k) {
        double t1 = x[k];
        for (int i = 0; i < order; i += 2) {
            const double t2 = s[i] + lambda * (s[i + 1] - t1);
            s[i] = t1;
            C[i] += s[0] * t1;
            t1 = s[i + 1] + lambda * (s[i + 2] - t2);
            s[i + 1] = t2;
            C[i + 1] += s[0] * t2;
        }
        s[order] = t1;
        C[order] += s[0] * t1;
    }
    for (int i = 0; i <= order; ++i)
        r[i] = static_cast<float>(C[i]);
}

float schur(float* refl, const float* r, int order)
{
    double C[17][2];
    for (int k = 0; k <= order; ++k)
        C[k][0] = C[k][1] = r[k];
    for (int k = 0; k < order; ++k) {
        const double rc = -C[k + 1][0] / (C[0][1] > 1e-9 ? C[0][1] : 1e-9);
        refl[k] = static_cast<float>(rc);
        for (int n = 0; n < order - k; ++n) {
            const double t1 = C[n + k + 1][0];
            const double t2 = C[n][1];
            C[n + k + 1][0] = t1 + t2 * rc;
            C[n][1] = t2 + t1 * rc;
        }
    }
    return static_cast<float>(C[0][1]);
}

void reflectionToLpc(float* a, const float* refl, int order)
{
    float old[16];
    for (int k = 0; k < order; ++k) {
        std::memcpy(old, a, static_cast<size_t>(k) * sizeof(float));
        for (int n = 0; n < k; ++n)
            a[n] += old[k - n - 1] * refl[k];
        a[k] = -refl[k];
    }
}

float levinsonDurbin(float* a, const float* r, int order)
{
    const double floor = 1e-12 * r[0] + 1e-9;
    double e = r[0] > floor ? r[0] : floor;
    a[0] = static_cast<float>(r[1] / e);
    e = e - a[0] * static_cast<double>(r[1]);
    e = e > floor ? e : floor;
    for (int m = 1; m < order; ++m) {
        double t = r[m + 1];
        for (int i = 0; i < m; ++i)
            t -= static_cast<double>(a[i]) * r[m - i];
        const double k = t / e;
        e = e - k * t;
        e = e > floor ? e : floor;
        for (int i = 0; i < m / 2; ++i) {
            const float ai = a[i], aj = a[m - i - 1];
            a[i] = static_cast<float>(ai - k * aj);
            a[m - i - 1] = static_cast<float>(aj - k * ai);
        }
        if (m & 1)
            a[m / 2] = static_cast<float>(a[m / 2] - k * a[m / 2]);
        a[m] = static_cast<float>(k);
    }
    return static_cast<float>(e);
}

int inversePredictionGainFloat(float* gain, const float* a, int order)
{
    double A[16], B[16];
    for (int i = 0; i < order; ++i)
        A[i] = a[i];
    double g = 1.0;
    *gain = 1.0f;
    for (int k = order - 1; k > 0; --k) {
        const double rc = -A[k];
        if (rc > 0.9999 || rc < -0.9999) {
            *gain = static_cast<float>(g);
            return 1;
        }
        const double m = 1.0 - rc * rc;
        g *= m;
        for (int n = 0; n < k; ++n)
            B[n] = (A[n] - A[k - n - 1] * rc) / m;
        std::memcpy(A, B, static_cast<size_t>(k) * sizeof(double));
    }
    const double rc = order > 0 ? -A[0] : 0.0;
    if (rc > 0.9999 || rc < -0.9999) {
        *gain = static_cast<float>(g);
        return 1;
    }
    g *= 1.0 - rc * rc;
    *gain = static_cast<float>(g);
    return 0;
}

void lpcAnalysisFilterFloat(float* res, const float* a, const float* x, int n, int order)
{
    const bool supported = order == 6 || order == 8 || order == 10 || order == 12 || order == 16;
    for (int i = 0; i < order && i < n; ++i)
        res[i] = 0.0f;
    if (!supported)
        return;
    for (int i = order; i < n; ++i) {
        float prediction = 0.0f;
        for (int j = 0; j < order; ++j)
            prediction += a[j] * x[i - 1 - j];
        res[i] = x[i] - prediction;
    }
}

namespace {

template <typename Better> void sortTopK(float* values, int* indices, int L, int K, Better better)
{
    for (int i = 0; i < K; ++i)
        indices[i] = i;
    for (int i = 1; i < K; ++i) {
        const float v = values[i];
        int j = i - 1;
        for (; j >= 0 && better(v, values[j]); --j) {
            values[j + 1] = values[j];
            indices[j + 1] = indices[j];
        }
        values[j + 1] = v;
        indices[j + 1] = i;
    }
    for (int i = K; i < L; ++i) {
        const float v = values[i];
        if (!better(v, values[K - 1]))
            continue;
        int j = K - 2;
        for (; j >= 0 && better(v, values[j]); --j) {
            values[j + 1] = values[j];
            indices[j + 1] = indices[j];
        }
        values[j + 1] = v;
        indices[j + 1] = i;
    }
}

}  // namespace

void sortDecreasingTopK(float* values, int* indices, int L, int K)
{
    sortTopK(values, indices, L, K, [](float a, float b) { return a > b; });
}

void sortIncreasingTopK(float* values, int* indices, int L, int K)
{
    sortTopK(values, indices, L, K, [](float a, float b) { return a < b; });
}

int16_t floatToInt16(double x)
{
    const double r = std::round(x);
    return static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

int floatToInt(float x) { return x > 0 ? static_cast<int>(x + 0.5f) : static_cast<int>(x - 0.5f); }

float log2Float(double x) { return static_cast<float>(std::log10(x) * 3.32192809488736); }

float sigmoidFloat(float x)
{
    return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
}

}  // namespace vq::silk
