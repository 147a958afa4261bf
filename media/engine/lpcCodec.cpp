// The LPC vocoder: analysis by autocorrelation and the Levinson recursion, pitch from the
// whitened, decimated low band, synthesis by a lattice filter with per-sample interpolation.
#include "media/lpcCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq {

void lpcInit(LpcEncoderState* encoder, LpcDecoderState* decoder)
{
    std::memset(encoder, 0, sizeof *encoder);
    for (int i = 0; i < 240; ++i)
        encoder->window[i] = float(1.5863 * (0.54 - 0.46 * std::cos(6.2831853 * i / 239)));
    const float w = 0.4712389f;
    const float p = 0.36891079f * w, q = 0.18445539f * w, r = 0.92307711f * w;
    encoder->c1 = -std::exp(-p);
    encoder->c2 = 1 + encoder->c1;
    encoder->c3 = -2 * std::exp(-q) * std::cos(r);
    encoder->c4 = std::exp(-2 * q);
    encoder->c5 = 1 + encoder->c3 + encoder->c4;
    std::memset(decoder, 0, sizeof *decoder);
    decoder->noise = 1;
}

void lpcAutocorrelate(const float* x, int n, int p, float* r)
{
    for (int i = 0; i <= p; ++i) {
        float sum = 0;
        for (int j = 0; j + i < n; ++j)
            sum += x[j] * x[i + j];
        r[i] = sum;
    }
}

void lpcLevinson(const float* r, int p, float* k, float* gain)
{
    float a[11] = {}, previous[11] = {};
    float e = r[0];
    for (int i = 1; i <= p; ++i)
        k[i] = 0;
    for (int i = 1; i <= p && e > 0; ++i) {
        float sum = r[i];
        for (int j = 1; j < i; ++j)
            sum += a[j] * r[i - j];
        k[i] = -sum / e;
        std::memcpy(previous, a, sizeof a);
        a[i] = k[i];
        for (int j = 1; j < i; ++j)
            a[j] = previous[j] + k[i] * previous[i - j];
        e = (1 - k[i] * k[i]) * e;
    }
    *gain = std::sqrt(std::max(e, 0.0f));
}

void lpcWhiten(float* d, const float* k)
{
    float back[5] = {};
    for (int m = 0; m < 48; ++m) {
        float f[5], b[5];
        f[0] = b[0] = d[m];
        for (int j = 1; j <= 4; ++j) {
            f[j] = f[j - 1] + k[j] * back[j - 1];
            b[j] = k[j] * f[j - 1] + back[j - 1];
            back[j - 1] = b[j - 1];
        }
        d[m] = f[4];
    }
}

float lpcEstimatePitch(const float* lowPassed, int* voicing)
{
    float d[48];
    for (int m = 0; m < 48; ++m)
        d[m] = lowPassed[5 * m];
    float r[34], k[5], gain;
    lpcAutocorrelate(d, 48, 4, r);
    lpcLevinson(r, 4, k, &gain);
    lpcWhiten(d, k);
    lpcAutocorrelate(d, 48, 33, r);
    int best = 0;
    for (int lag = 5; lag <= 32; ++lag)
        if (r[lag] > 0 && (best == 0 || r[lag] > r[best]))
            best = lag;
    const int last = *voicing & 1;
    if (best == 0 || !(r[0] > 0)) {
        *voicing = 2 * last;
        return 0;
    }
    const double p = r[best - 1], q = r[best + 1], m = r[best], L = best;
    const double a = p / 2 - m + q / 2;
    const double b = -(p / 2) * (2 * L + 1) + 2 * L * m + (q / 2) * (1 - 2 * L);
    const double c = (p / 2) * (L * L + L) + (1 - L * L) * m + (q / 2) * (L * L - L);
    // Three points on a line have no vertex: the peak is the lag itself. The vertex is kept
    // between the neighbouring lags.
    const double x = a != 0 ? std::clamp(-b / (2 * a), L - 1, L + 1) : L;
    const double peak = a != 0 ? a * x * x + b * x + c : m;
    const double v = peak / r[0];
    if (v >= 0.4 || (*voicing == 3 && v >= 0.3)) {
        *voicing = 2 * last + 1;
        return float(5 * x);
    }
    *voicing = 2 * last;
    return 0;
}

int32_t lpcNoise(LpcDecoderState* state)
{
    const int32_t n = state->noise;
    int32_t next = 16807 * (n % 127773) - 2836 * (n / 127773);
    if (next <= 0)
        next += 2147483647;
    state->noise = next;
    return next;
}

void lpcEncodeFrame(LpcEncoderState* state, const int16_t* samples, LpcFrame* frame)
{
    LpcEncoderState& s = *state;
    for (int i = 0; i < 160; ++i) {
        const int j = 80 + i;
        s.input[j] = samples[i] / 32768.0f;
        const float u = s.c2 * s.input[j] - s.c1 * s.u1;
        s.lowPassed[j] = s.c5 * s.u1 - s.c3 * s.y1 - s.c4 * s.y2;
        s.u1 = u;
        s.y2 = s.y1;
        s.y1 = s.lowPassed[j];
    }
    const float period = lpcEstimatePitch(s.lowPassed, &s.voicing);
    float windowed[240], r[11], k[11], gain = 0;
    for (int i = 0; i < 240; ++i)
        windowed[i] = s.input[i] * s.window[i];
    lpcAutocorrelate(windowed, 240, 10, r);
    lpcLevinson(r, 10, k, &gain);
    std::memset(frame, 0, sizeof *frame);
    frame->period = uint16_t(int(period * 256));
    if (r[0] != 0) {
        frame->gain = uint8_t(int(gain * 256) & 0xFF);
        for (int i = 0; i < 10; ++i)
            frame->k[i] = int8_t(std::clamp(int(k[i + 1] * 128), -128, 127));
    }
    std::memmove(s.input, s.input + 160, 80 * sizeof(float));
    std::memmove(s.lowPassed, s.lowPassed + 160, 80 * sizeof(float));
}

void lpcDecodeFrame(int16_t* samples, const LpcFrame* frame, LpcDecoderState* state)
{
    LpcDecoderState& d = *state;
    const double per = frame->period / 256.0;
    double gain = frame->gain / 256.0;
    double k[11] = {};
    for (int j = 1; j <= 10; ++j)
        k[j] = frame->k[j - 1] / 128.0;
    gain = gain / std::sqrt(240 / (per != 0 ? per : 3));

    double perStep = 0, gainStep = 0, kStep[11] = {};
    if (d.period != 0 && per != 0) {
        perStep = (per - d.period) / 160;
        gainStep = (gain - d.gain) / 160;
        for (int j = 1; j <= 10; ++j)
            kStep[j] = (k[j] - d.k[j]) / 160;
    }
    double runPeriod = d.period, runGain = d.gain, runK[11];
    std::memcpy(runK, d.k, sizeof runK);
    if (runPeriod == 0)
        d.countdown = 0;
    // The lattice's state is held within the 16-bit range, as its output is.
    constexpr double LIMIT = 32767.0 / 32768.0;
    for (int i = 0; i < 160; ++i) {
        double e;
        if (runPeriod == 0)
            e = runGain * lpcNoise(&d) / 2147483648.0;
        else if (d.countdown == 0) {
            e = runGain;
            d.countdown = int(runPeriod);
        } else {
            e = 0;
            --d.countdown;
        }
        double f = e;
        for (int j = 10; j >= 1; --j) {
            const double kj = runK[j];
            runK[j] += kStep[j];
            f = std::clamp(f - kj * d.b[j - 1], -1.0, LIMIT);
            d.b[j] = std::clamp(f * kj + d.b[j - 1], -1.0, LIMIT);
        }
        d.b[0] = f;
        samples[i] = int16_t(std::clamp(int(f * 32768), -32768, 32767));
        runPeriod += perStep;
        runGain += gainStep;
    }
    d.period = per;
    d.gain = gain;
    std::memcpy(d.k, k, sizeof k);
}

} // namespace vq
