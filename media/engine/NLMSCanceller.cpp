#include "media/NLMSCanceller.h"

#include <cmath>
#include <cstring>

namespace vq {

namespace {

constexpr float dcCoefficient = 0.01f;
constexpr float geigelThreshold = 0.5f;
constexpr float stepSize = 0.7f;
constexpr float residueAttenuation = 0.25f;
constexpr float whitenGain = 0.105831884f;
constexpr float whitenPole = 0.78833646f;
// The 300 Hz high-pass: 13 symmetric taps over a 14-place history (the last coefficient 0).
constexpr float highPassTaps[14] = {-0.043183226f, -0.046636667f, -0.049576525f, -0.051936015f, -0.053661242f,
                                    -0.054712527f, 0.82598513f,   -0.054712527f, -0.053661242f, -0.051936015f,
                                    -0.049576525f, -0.046636667f, -0.043183226f, 0.0f};

float removeDC(float& lowpass, float in) {
    lowpass += dcCoefficient * (in - lowpass);
    return in - lowpass;
}

float whiten(float& lastIn, float& lastOut, float in) {
    const float out = whitenGain * in - whitenGain * lastIn + whitenPole * lastOut;
    lastIn = in;
    lastOut = out;
    return out;
}

} // namespace

void NLMSCanceller::Reset() {
    micDC = speakerDC = 0;
    std::memset(highPassHistory, 0, sizeof highPassHistory);
    speakerWhiteIn = speakerWhiteOut = errorWhiteIn = errorWhiteOut = 0;
    windowMax = 0;
    hangCount = 0;
    std::memset(blockMax, 0, sizeof blockMax);
    blockCount = blockIndex = 0;
    std::memset(x, 0, sizeof x);
    std::memset(xf, 0, sizeof xf);
    std::memset(w, 0, sizeof w);
    j = slack;
    SetAmbient(defaultAmbient);
}

void NLMSCanceller::SetAmbient(double level) {
    power = ambientOffset = taps * level * level;
}

float NLMSCanceller::HighPass(float in) {
    std::memmove(highPassHistory + 1, highPassHistory, 13 * sizeof(float));
    highPassHistory[0] = in;
    float sum = 0;
    for (int i = 0; i < 14; ++i) sum += highPassTaps[i] * highPassHistory[i];
    return sum;
}

bool NLMSCanceller::DoubleTalk(float d, float xs) {
    const float a = std::fabs(xs);
    if (a > blockMax[blockIndex]) blockMax[blockIndex] = a;
    if (a > windowMax) windowMax = a;
    if (++blockCount == blockLength) {
        blockCount = 0;
        windowMax = 0;
        for (float m : blockMax)
            if (m > windowMax) windowMax = m;
        if (++blockIndex >= blocks) blockIndex = 0;
        blockMax[blockIndex] = 0;
    }
    if (std::fabs(d) >= geigelThreshold * windowMax) hangCount = hangOver;
    if (hangCount > 0) --hangCount;
    return hangCount > 0;
}

float NLMSCanceller::DotProduct(const float* a, const float* b) const {
    float even = 0, odd = 0;
    for (int i = 0; i < taps; i += 2) {
        even += a[i] * b[i];
        odd += a[i + 1] * b[i + 1];
    }
    return even + odd;
}

float NLMSCanceller::Filter(float d, float xs, bool adapt) {
    x[j] = xs;
    xf[j] = whiten(speakerWhiteIn, speakerWhiteOut, xs);
    const float e = d - DotProduct(w, x + j);
    const float ef = whiten(errorWhiteIn, errorWhiteOut, e);
    power += double(xf[j]) * xf[j] - double(xf[j + taps - 1]) * xf[j + taps - 1];
    if (adapt && power > 0) {
        // The ambient offset stays in the running power, so a silent far end never divides by 0;
        // an ambient level of 0 asked for by a caller holds adaptation off until power arrives.
        const float mu = float(stepSize * ef / power);
        const float* v = xf + j;
        for (int i = 0; i < taps; ++i) w[i] += mu * v[i];
    }
    if (--j < 0) {
        j = slack;
        std::memmove(x + j + 1, x, (taps - 1) * sizeof(float));
        std::memmove(xf + j + 1, xf, (taps - 1) * sizeof(float));
    }
    return e;
}

int16_t NLMSCanceller::Limit(float e) {
    if (e > 32767.0f) return 32767;
    if (e < -32767.0f) return -32767;
    return int16_t(std::ceil(e));
}

int16_t NLMSCanceller::Process(int16_t mic, int16_t speaker) {
    const float d = HighPass(removeDC(micDC, float(mic)));
    const float xs = removeDC(speakerDC, float(speaker));
    const bool doubleTalk = DoubleTalk(d, xs);
    float e = Filter(d, xs, !doubleTalk);
    if (!doubleTalk) e *= residueAttenuation;
    return Limit(e);
}

} // namespace vq
