#include "media/radix2FFT.h"

#include <cmath>

namespace vq {

namespace {
constexpr double twoPi = 6.2831853;
}

radix2FFT::radix2FFT(int size) : n(size) {
    while ((1 << stages) < n) ++stages;
    twiddleRe.resize(size_t(n / 2 + 1));
    twiddleIm.resize(size_t(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
        twiddleRe[size_t(k)] = std::cos(twoPi * k / n);
        twiddleIm[size_t(k)] = -std::sin(twoPi * k / n);
    }
    reversed.resize(size_t(n));
    for (uint32_t k = 0; k < uint32_t(n); ++k) {
        uint32_t r = 0, v = k;
        for (int b = 0; b < stages; ++b) {
            r = (r << 1) | (v & 1);
            v >>= 1;
        }
        reversed[k] = r;
    }
}

uint32_t radix2FFT::reverse(uint32_t k) const {
    if (k < reversed.size()) return reversed[k];
    uint32_t r = 0;
    for (int b = 0; b < stages; ++b) {
        r = (r << 1) | (k & 1);
        k >>= 1;
    }
    return r;
}

void radix2FFT::forward(double* re, double* im) const {
    for (int len = n; len >= 2; len /= 2) {
        const int half = len / 2;
        const int step = n / len;
        for (int start = 0; start < n; start += len) {
            double* ar = re + start;
            double* ai = im + start;
            for (int j = 0; j < half; ++j) {
                const double wr = twiddleRe[size_t(j * step)], wi = twiddleIm[size_t(j * step)];
                const double xr = ar[j], xi = ai[j];
                const double yr = ar[j + half], yi = ai[j + half];
                ar[j] = xr + yr;
                ai[j] = xi + yi;
                const double dr = xr - yr, di = xi - yi;
                ar[j + half] = dr * wr - di * wi;
                ai[j + half] = dr * wi + di * wr;
            }
        }
    }
}

} // namespace vq
