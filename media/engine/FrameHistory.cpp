#include "media/FrameHistory.h"

#include "media/radix2FFT.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq {

namespace {

constexpr double twoPi = 6.2831853;

// Moduli of bins 0 to m / 2 of the m values in re (im is overwritten).
void magnitudeSpectrum(FrameHistory& h) {
    const int m = h.blockLength;
    if (h.fft) {
        std::fill(h.im.begin(), h.im.end(), 0.0);
        h.fft->forward(h.re.data(), h.im.data());
        for (int k = 0; k < h.spectrumLength; ++k) {
            const uint32_t r = h.fft->reverse(uint32_t(k));
            h.current[size_t(k)] = float(std::sqrt(h.re[r] * h.re[r] + h.im[r] * h.im[r]));
        }
        return;
    }
    // A block length that is no power of two: the transform bin by bin.
    for (int k = 0; k < h.spectrumLength; ++k) {
        double sr = 0, si = 0;
        for (int i = 0; i < m; ++i) {
            const double angle = twoPi * double(k) * double(i) / double(m);
            sr += h.re[size_t(i)] * std::cos(angle);
            si -= h.re[size_t(i)] * std::sin(angle);
        }
        h.current[size_t(k)] = float(std::hypot(sr, si));
    }
}

} // namespace

FrameHistory::FrameHistory() = default;
FrameHistory::~FrameHistory() = default;

int16_t* FrameHistory::frame(int k) {
    return frames.data() + size_t((head + k) % entries) * size_t(frameSize);
}

float* FrameHistory::spectrum(int k) {
    return spectra.data() + size_t((head + k) % entries) * size_t(spectrumLength);
}

double hammingWindow(int i, int n) {
    return 0.54 - 0.46 * std::cos(i * twoPi / (n - 1));
}

float spectralDistance(const float* a, const float* b, int length) {
    float sum = 0;
    for (int i = 0; i < length; ++i) sum += std::fabs(std::fabs(a[i]) - std::fabs(b[i]));
    return sum;
}

bool frameHistoryInit(FrameHistory& h, float threshold, int frameSize) {
    if (frameSize < 5 || frameSize > FrameHistory::maxFrameSize || frameSize % 5 != 0) return false;
    h.threshold = threshold;
    h.frameSize = frameSize;
    h.blockLength = frameSize * 8 / 5;
    h.spectrumLength = h.blockLength / 2 + 1;
    h.fft = radix2FFT::isPowerOfTwo(h.blockLength) ? std::make_unique<radix2FFT>(h.blockLength) : nullptr;
    h.spectra.assign(size_t(FrameHistory::entries) * size_t(h.spectrumLength), 0.0f);
    h.frames.assign(size_t(FrameHistory::entries) * size_t(frameSize), 0);
    h.re.assign(size_t(h.blockLength), 0.0);
    h.im.assign(size_t(h.blockLength), 0.0);
    h.current.assign(size_t(h.spectrumLength), 0.0f);
    h.head = 0;
    h.framesAnalysed = h.samplesAnalysed = h.samplesSent = 0;
    return true;
}

int frameHistoryMatch(FrameHistory& h, const int16_t* samples, int count, int16_t* output) {
    if (h.frameSize == 0 || count != h.frameSize) {
        if (output && count > 0 && output != samples) std::memmove(output, samples, size_t(count) * sizeof(int16_t));
        return count;
    }
    const int m = h.blockLength;
    // Up-sampling by 8/5 through repetition: s0 s1 s2 s3 s4 -> s0 s0 s1 s2 s2 s3 s4 s4.
    static constexpr int pick[8] = {0, 0, 1, 2, 2, 3, 4, 4};
    for (int g = 0, at = 0; g < count; g += 5)
        for (int p : pick) {
            h.re[size_t(at)] = double(samples[g + p]) * hammingWindow(at, m);
            ++at;
        }
    // The histories move by one entry: the oldest place becomes entry 0.
    h.head = (h.head + FrameHistory::entries - 1) % FrameHistory::entries;
    magnitudeSpectrum(h);

    h.framesAnalysed += 1;
    const int n = int(std::min<uint32_t>(h.framesAnalysed, FrameHistory::entries));
    double level = 0;
    float least = 4294967296.0f;
    int best = -1;
    for (int q = 1; q < n; ++q) {
        const float* s = h.spectrum(q);
        double sum = 0;
        for (int i = 0; i < h.spectrumLength; ++i) sum += std::fabs(s[i]);
        level += sum / h.spectrumLength;
        const float distance = spectralDistance(h.current.data(), s, h.spectrumLength);
        if (distance < least) {
            least = distance;
            best = q;
        }
    }
    level /= n;
    h.samplesAnalysed += uint32_t(count);

    const double ratio = (1.0 - h.threshold) * level / (0.5 * least);
    if (best < 0 || ratio < 250) {
        std::memcpy(h.spectrum(0), h.current.data(), size_t(h.spectrumLength) * sizeof(float));
        // samples may be output (in place): the history copy is taken first.
        std::memmove(h.frame(0), samples, size_t(count) * sizeof(int16_t));
        if (output && output != samples) std::memmove(output, samples, size_t(count) * sizeof(int16_t));
        h.samplesSent += uint32_t(count);
        return count;
    }
    // A match, also where the ratio is no number (silence against silence).
    std::memcpy(h.spectrum(0), h.spectrum(best), size_t(h.spectrumLength) * sizeof(float));
    std::memcpy(h.frame(0), h.frame(best), size_t(count) * sizeof(int16_t));
    if (output) output[0] = int16_t(best);
    h.samplesSent += 1;
    return 1;
}

int frameHistoryDecode(FrameHistory& h, const int16_t* input, int inputCount, int16_t* output) {
    if (h.frameSize == 0) return 0;
    if (inputCount != 1) {
        frameHistoryMatch(h, input, inputCount, nullptr);
        return h.frameSize;
    }
    const int a = int(uint16_t(input[0]));
    if (a < 1 || a > FrameHistory::entries || !output) return 0;
    std::memcpy(output, h.frame(a - 1), size_t(h.frameSize) * sizeof(int16_t));
    // The rebuilt frame enters the history as every received frame does.
    frameHistoryMatch(h, output, h.frameSize, nullptr);
    const int16_t* previous = h.frame(1);
    for (int i = 0; i < h.frameSize; ++i) output[i] = int16_t((int32_t(output[i]) + previous[i]) / 2);
    return h.frameSize;
}

bool frameHistoryReadIndex(const uint8_t* payload, int length, uint16_t& index) {
    if (!payload || length < frameHistoryIndexBytes) return false;
    index = uint16_t(payload[0] | (payload[1] << 8));
    return true;
}

void frameHistoryWriteIndex(uint16_t index, uint8_t* payload) {
    payload[0] = uint8_t(index & 0xFF);
    payload[1] = uint8_t(index >> 8);
}

} // namespace vq
