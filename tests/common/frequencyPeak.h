#pragma once
// Where a tone lies in a run of 16-bit samples: the strongest frequency near a guess, found by a
// Goertzel filter at every step of a scan. Header only: tests/common holds no test program.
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

} // namespace vq::test
