#include "media/DTMFEngine.h"

#include "core/util/ToneGenerator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace vq {

namespace {

constexpr double twoPi = 6.2831853;

int16_t clip16(double value) {
    if (value > 32767.0) return 32767;
    if (value < -32768.0) return -32768;
    return int16_t(value);
}

// The recorded shape of one dial pulse: a contact transient, a quiet stretch with line noise and
// the main click with its ring-out.
std::array<int16_t, DTMFEngine::pulseClipLength> makePulseClip() {
    std::array<int16_t, DTMFEngine::pulseClipLength> clip{};
    const double onset[4] = {0, 8000, 20000, 28000};
    uint32_t noise = 12345;
    auto nextNoise = [&noise](int low, int high) {
        noise = noise * 1103515245u + 12345u;
        return low + int((noise >> 16) % uint32_t(high - low + 1));
    };
    for (int n = 0; n < DTMFEngine::pulseClipLength; ++n) {
        double v = 0;
        if (n < 4) {
            v = onset[n];
        } else if (n < 533) {
            // 32124 at sample 4, swinging down to -16764 four samples later, then fading out.
            v = 32124.0 * std::exp(-(n - 4) / 6.15) * std::cos(twoPi * (n - 4) / 8.0);
            if (n >= 120) v += nextNoise(-1300, 1090);
        } else if (n == 533) {
            v = -16000;
        } else if (n <= 535) {
            v = -32124;
        } else if (n <= 545) {
            v = -32124 + (19836.0 + 32124.0) * (1 - std::cos(3.14159265 * (n - 535) / 10.0)) / 2;
        } else if (n <= 591) {
            v = 19836.0 * std::exp(-(n - 545) / 76.6) * std::cos(twoPi * (n - 545) / 46.0);
        } else {
            v = 10876.0 * std::exp(-(n - 591) / 6.0) * std::cos(twoPi * (n - 591) / 12.0);
            if (n >= 630) v += nextNoise(-300, 300);
        }
        clip[size_t(n)] = clip16(std::round(v));
    }
    // The recorded extremes.
    clip[8] = -16764;
    clip[591] = 10876;
    return clip;
}

const std::array<int16_t, DTMFEngine::pulseClipLength>& pulseClip() {
    static const auto clip = makePulseClip();
    return clip;
}

} // namespace

int64_t LevelReference::MeanPower(const int16_t* samples, int count) {
    if (count <= 0) return 0;
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int64_t(samples[i]) * samples[i];
    return sum / count;
}

int LevelReference::Peak(const int16_t* samples, int count) {
    int peak = 0;
    for (int i = 0; i < count; ++i) peak = std::max(peak, int(samples[i]));
    return peak;
}

void LevelReference::ScaleToLevel(int16_t* samples, int count, double level) const {
    const int64_t power = MeanPower(samples, count);
    if (power == 0) return;
    const double gain = std::sqrt(std::pow(10.0, level / 10.0) / (double(power) / double(ReferencePower())));
    for (int i = 0; i < count; ++i) {
        double v = samples[i] * gain;
        if (v > 32767.0) v = 32767.0;
        if (v < -32767.0) v = -32767.0;
        samples[i] = int16_t(v);
    }
}

DTMFEngine::DTMFEngine(int, double rate) : sampleRate(rate) {}

void DTMFEngine::Start(double p1a, double p1b, double p2a, double p2b, double dB, double onFraction,
                       double periodSeconds, int repetitions) {
    active = true;
    onTime = int32_t(onFraction * periodSeconds * 1000.0);
    offTime = int32_t((1.0 - onFraction) * periodSeconds * 1000.0);
    inOnPart = true;
    pair1[0] = p1a;
    pair1[1] = p1b;
    pair2[0] = p2a;
    pair2[1] = p2b;
    level = dB;
    elapsed = 0;
    firstBlock = true;
    repetitionsLeft = repetitions;
}

bool DTMFEngine::soundPair(double a, double b, int16_t* block, int count) {
    if (a == 0 && b == 0) return false;
    if (a != 0 && b != 0) {
        GenerateDualTone(a, b, block, count, 2, firstBlock);
    } else {
        // One frequency of the pair: that tone alone, at the amplitude of one tone of a pair.
        const double f = a != 0 ? a : b;
        if (firstBlock) position = 0;
        for (int n = 0; n < count; ++n) {
            block[n] = int16_t(int32_t(16387.0 / 2 * std::cos(twoPi * f * position / sampleRate)));
            advancePhase();
        }
    }
    levelReference.ScaleToLevel(block, count, level);
    return true;
}

bool DTMFEngine::Generate(int16_t* block, int count) {
    if (!active) return false;
    bool sounded = false;
    if (inOnPart)
        sounded = soundPair(pair1[0], pair1[1], block, count);
    else
        sounded = soundPair(pair2[0], pair2[1], block, count);
    if (!sounded) std::memset(block, 0, size_t(std::max(count, 0)) * sizeof(int16_t));

    elapsed += int32_t(count * 1000.0 / sampleRate);
    if (inOnPart && elapsed > onTime) {
        inOnPart = false;
        elapsed = 0;
    }
    if (!inOnPart && elapsed >= offTime) {
        inOnPart = true;
        elapsed = 0;
        if (repetitionsLeft != -1 && --repetitionsLeft <= 0) active = false;
    }
    firstBlock = false;
    return true;
}

void DTMFEngine::advancePhase() {
    position += 1;
    if (position >= sampleRate) position = 0;
}

bool DTMFEngine::GenerateDigit(char key, int16_t* block, int count, int divisor, bool restart) {
    unsigned high = 0, low = 0;
    if (!ToneGenerator().GetDigitFrequencies(key, high, low)) {
        std::memset(block, 0, size_t(std::max(count, 0)) * sizeof(int16_t));
        return false;
    }
    GenerateDualTone(low, high, block, count, divisor, restart);
    return true;
}

void DTMFEngine::GenerateDualTone(double f1, double f2, int16_t* block, int count, int divisor, bool restart) {
    if (restart) position = 0;
    const double amplitude = 16387.0 / (divisor ? divisor : 1);
    for (int n = 0; n < count; ++n) {
        const int32_t a = int32_t(amplitude * std::cos(twoPi * f1 * position / sampleRate));
        const int32_t b = int32_t(amplitude * std::cos(twoPi * f2 * position / sampleRate));
        block[n] = clip16(double(a + b));
        advancePhase();
    }
}

void DTMFEngine::GenerateSingleTone(double f, int16_t* block, int count, int divisor, bool restart) {
    if (restart) position = 0;
    const double amplitude = 32767.0 / (divisor ? divisor : 1);
    for (int n = 0; n < count; ++n) {
        block[n] = clip16(double(int32_t(amplitude * std::cos(twoPi * f * position / sampleRate))));
        advancePhase();
    }
}

bool DTMFEngine::GeneratePulses(char key, int16_t* block, int count, bool restart) {
    if (restart) {
        clipsPlayed = 0;
        position = 0;
    }
    if (count <= 0) return false;
    std::memset(block, 0, size_t(count) * sizeof(int16_t));
    int pulses = 0;
    if (key >= '1' && key <= '9')
        pulses = key - '0';
    else if (key == '0')
        pulses = 10;
    else
        return false;
    if (clipsPlayed >= pulses) return true;
    if (position < 0 || position >= pulseClipLength) position = 0;
    const int n = std::min(pulseClipLength - position, count);
    std::memcpy(block, pulseClip().data() + position, size_t(n) * sizeof(int16_t));
    position += n;
    if (position >= pulseClipLength) {
        ++clipsPlayed;
        position = 0;
    }
    return true;
}

} // namespace vq
