#pragma once
// Where a tone lies in a run of 16-bit samples: the strongest frequency near a guess, found by a
// Goertzel filter at every step of a scan. Header only: tests/common holds no test program.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vq::test {

// The frequency of the strongest component within span Hz of near, in steps of step Hz.
inline double frequencyPeak(const std::vector<int16_t>& samples, double sampleRate, double near, double span = 30,
                           double step = 0.25)
{
    double best = near, bestPower = -1;
    for (double f = near - span; f <= near + span; f += step) {
        const double coefficient = 2 * std::cos(2 * std::numbers::pi * f / sampleRate);
        double s1 = 0, s2 = 0;
        for (int16_t x : samples) {
            const double s0 = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

// How closely the samples are a sum of sines of the frequencies: the power of their
// least-squares fit (a sine and a cosine of each) against that of the rest, in dB. A seam where
// samples are missing or repeated breaks the phase and brings it down to a few dB.
inline double toneFitSnr(const std::vector<int16_t>& samples, double sampleRate, const std::vector<double>& hz)
{
    const size_t k = 2 * hz.size();
    // The normal equations, solved by elimination with partial pivoting.
    std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
    std::vector<double> basis(k);
    double yy = 0;
    for (size_t n = 0; n < samples.size(); ++n) {
        for (size_t f = 0; f < hz.size(); ++f) {
            const double w = 2 * std::numbers::pi * hz[f] / sampleRate * double(n);
            basis[2 * f] = std::sin(w);
            basis[2 * f + 1] = std::cos(w);
        }
        const double y = samples[n];
        yy += y * y;
        for (size_t i = 0; i < k; ++i) {
            for (size_t j = 0; j < k; ++j)
                a[i][j] += basis[i] * basis[j];
            a[i][k] += basis[i] * y;
        }
    }
    const std::vector<std::vector<double>> normal = a;
    for (size_t c = 0; c < k; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < k; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                pivot = r;
        std::swap(a[c], a[pivot]);
        if (std::abs(a[c][c]) < 1e-9)
            return 0;
        for (size_t r = 0; r < k; ++r)
            if (r != c) {
                const double m = a[r][c] / a[c][c];
                for (size_t j = c; j <= k; ++j)
                    a[r][j] -= m * a[c][j];
            }
    }
    // The fitted power: the coefficients against the samples' projections.
    double fitted = 0;
    for (size_t i = 0; i < k; ++i)
        fitted += a[i][k] / a[i][i] * normal[i][k];
    return 10 * std::log10(std::max(fitted, 1.0) / std::max(yy - fitted, 1.0));
}

} // namespace vq::test
