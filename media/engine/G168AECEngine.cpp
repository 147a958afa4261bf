#include "media/G168AECEngine.h"

#include <speex/speex_echo.h>

#include <algorithm>

namespace vq {

namespace {
constexpr int lineRate = 8000;
}

G168AECEngine::G168AECEngine(int tail, int frame, const char* name, int debugLevel, BasicObject* list)
    : AECEngine(tail, frame, name, debugLevel, list), outputFrame(size_t(std::max(frameSize, 0)) + 1, 0) {
    const int taps = tail * lineRate / 1000;
    if (frameSize <= 0 || taps <= 0) {
        Log(this, "G168AECEngine: frame size %d or tail %d ms refused", frameSize, tail);
        return;
    }
    canceller = speex_echo_state_init(frameSize, taps);
    if (canceller) {
        int rate = lineRate;
        speex_echo_ctl(canceller, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
}

G168AECEngine::~G168AECEngine() {
    if (canceller) speex_echo_state_destroy(canceller);
}

void G168AECEngine::Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) {
    if (!canceller) {
        if (output != nearEnd) std::copy(nearEnd, nearEnd + frameSize, output);
        return;
    }
    speex_echo_cancellation(canceller, nearEnd, reference, outputFrame.data());
    std::copy(outputFrame.begin(), outputFrame.begin() + frameSize, output);
}

} // namespace vq
