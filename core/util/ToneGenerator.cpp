#include "core/util/ToneGenerator.h"

#include <cmath>

namespace vq {

namespace {

constexpr double twoPi = 6.2831853;

// The level divides full scale; 0 (which no caller means) is taken as 1.
double scale(double amplitude, uint8_t level) {
    return amplitude / (level ? level : 1);
}

} // namespace

bool ToneGenerator::GetDigitFrequencies(char digit, unsigned& high, unsigned& low) const {
    static const char keys[4][5] = {"123A", "456B", "789C", "*0#D"};
    static const unsigned rows[4] = {697, 770, 852, 941};
    static const unsigned columns[4] = {1209, 1336, 1477, 1633};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (keys[r][c] == digit) {
                high = columns[c];
                low = rows[r];
                return true;
            }
    high = low = 0;
    return false;
}

unsigned ToneGenerator::GenerateSingle(unsigned f, int16_t* samples, unsigned count, uint8_t level) const {
    if (count == 0 && f != 0) count = rate / f;
    const double amplitude = scale(32767.0, level);
    for (unsigned i = 0; i < count; ++i)
        samples[i] = int16_t(int32_t(amplitude * std::cos(double(f) * twoPi * double(i) / double(rate))));
    return count;
}

unsigned ToneGenerator::GenerateDual(unsigned f1, unsigned f2, int16_t* samples, unsigned count,
                                     uint8_t level) const {
    if (count == 0 && f1 != 0 && f2 != 0) count = (rate / f1) * (rate / f2);
    const double amplitude = scale(16387.0, level);
    for (unsigned i = 0; i < count; ++i) {
        int32_t a = int32_t(amplitude * std::cos(double(f1) * twoPi * double(i) / double(rate)));
        int32_t b = int32_t(amplitude * std::cos(double(f2) * twoPi * double(i) / double(rate)));
        int32_t sum = a + b;
        if (sum > 32767) sum = 32767;
        if (sum < -32768) sum = -32768;
        samples[i] = int16_t(sum);
    }
    return count;
}

unsigned ToneGenerator::GenerateDigit(char digit, int16_t* samples, unsigned count, uint8_t level) const {
    unsigned high = 0, low = 0;
    if (!GetDigitFrequencies(digit, high, low)) return 0;
    return GenerateDual(high, low, samples, count, level);
}

} // namespace vq
