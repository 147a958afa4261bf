#pragma once
// The Speex echo canceller followed by the Speex preprocessor (which also suppresses the residual
// echo), at 8000 Hz, with a filter of tail length x 8 samples.
#include "media/AECEngine.h"

#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace vq {

class SpeexAECEngine : public AECEngine {
public:
    SpeexAECEngine(int tailLength, int frameSize, const char* name, int debugLevel, BasicObject* list);
    ~SpeexAECEngine() override;

    void Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) override;
    // False when the library refused the frame size or tail.
    bool IsReady() const { return echo != nullptr && preprocess != nullptr; }

private:
    SpeexEchoState_* echo = nullptr;
    SpeexPreprocessState_* preprocess = nullptr;
    std::vector<int16_t> outputFrame;
};

} // namespace vq
