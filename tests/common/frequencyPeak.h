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

// How closely the samples are one sine of hz: the power of the least-squares fit of a sine and
// cosine at hz against that of the rest, in dB. A seam where samples are missing or repeated
// breaks the phase and brings it down to a few dB.
inline double sineFitSnr(const std::vector<int16_t>& samples, double sampleRate, double hz)
{
    const double w = 2 * std::numbers::pi * hz / sampleRate;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, yy = 0;
    for (size_t n = 0; n < samples.size(); ++n) {
        const double s = std::sin(w * double(n)), c = std::cos(w * double(n)), y = samples[n];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
        yy += y * y;
    }
    const double det = ss * cc - sc * sc;
    if (det <= 0)
        return 0;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    const double fitted = a * ys + b * yc;
    return 10 * std::log10(std::max(fitted, 1.0) / std::max(yy - fitted, 1.0));
}

} // namespace vq::test
