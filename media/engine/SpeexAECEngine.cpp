#include "media/SpeexAECEngine.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>

namespace vq {

namespace {
constexpr int speexRate = 8000;
}

SpeexAECEngine::SpeexAECEngine(int tail, int frame, const char* name, int debugLevel, BasicObject* list)
    : AECEngine(tail, frame, name, debugLevel, list), outputFrame(size_t(frameSize) + 1, 0) {
    const int filterLength = tail * speexRate / 1000;
    if (frameSize <= 0 || filterLength <= 0) {
        Log(this, "SpeexAECEngine: frame size %d or tail %d ms refused", frameSize, tail);
        return;
    }
    echo = speex_echo_state_init(frameSize, filterLength);
    preprocess = speex_preprocess_state_init(frameSize, speexRate);
    if (echo) {
        int rate = speexRate;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
    if (echo && preprocess) speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
}

SpeexAECEngine::~SpeexAECEngine() {
    if (preprocess) speex_preprocess_state_destroy(preprocess);
    if (echo) speex_echo_state_destroy(echo);
}

void SpeexAECEngine::Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) {
    if (!IsReady()) {
        if (output != nearEnd) std::copy(nearEnd, nearEnd + frameSize, output);
        return;
    }
    speex_echo_cancellation(echo, nearEnd, reference, outputFrame.data());
    speex_preprocess_run(preprocess, outputFrame.data());
    std::copy(outputFrame.begin(), outputFrame.begin() + frameSize, output);
}

} // namespace vq
