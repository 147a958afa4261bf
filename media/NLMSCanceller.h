#pragma once
// Removes the echo of the loudspeaker signal from the microphone signal, one sample at a time at
// 8000 Hz: both signals lose their DC, the microphone signal is high-pass filtered above about
// 300 Hz, a Geigel double-talk detector decides whether the 640-tap (80 ms) normalised-LMS
// filter with pre-whitened adaptation may learn, and while no double talk is detected the residue
// is attenuated by 12 dB. Single precision except the running power (double).
//
// No allocation after construction; one thread at a time.
#include <cstdint>

namespace vq {

class NLMSCanceller {
public:
    static constexpr int taps = 640;
    static constexpr int slack = 80;
    static constexpr int blockLength = 16;
    static constexpr int blocks = 40;
    static constexpr int hangOver = 240;
    static constexpr double defaultAmbient = 6.0;

    NLMSCanceller() { Reset(); }

    // Every state, history, tap and maximum to 0, then the default ambient level.
    void Reset();
    // Running power = ambient offset = 640 x level^2.
    void SetAmbient(double level);
    // The echo-cancelled microphone sample.
    int16_t Process(int16_t mic, int16_t speaker);

    // ---- steps, public for their tests
    // Geigel detector: true while a microphone sample of at least half the largest loudspeaker
    // magnitude of the last 640 samples was seen within the hang-over.
    bool DoubleTalk(float d, float x);
    // Subtracts the estimated echo of x from d; adapts the taps when asked.
    float Filter(float d, float x, bool adapt);
    // The output limit: +-32767, otherwise the value rounded up to the next integer.
    static int16_t Limit(float e);
    int WriteIndex() const { return j; }
    const float* Taps() const { return w; }

private:
    float DotProduct(const float* a, const float* b) const;
    float HighPass(float in);

    float micDC = 0, speakerDC = 0;
    float highPassHistory[14] = {};
    float speakerWhiteIn = 0, speakerWhiteOut = 0;
    float errorWhiteIn = 0, errorWhiteOut = 0;
    float windowMax = 0;
    int32_t hangCount = 0;
    float blockMax[blocks] = {};
    int32_t blockCount = 0;
    int32_t blockIndex = 0;
    float x[taps + slack] = {};
    float xf[taps + slack] = {};
    float w[taps] = {};
    int32_t j = slack;
    double power = 0;
    double ambientOffset = 0;
};

} // namespace vq
