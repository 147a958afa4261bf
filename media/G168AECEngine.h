#pragma once
// A line echo canceller with a tail of tail length x 8 taps behind the engine interface: the
// reference is the signal sent towards the echo path, the near end the signal that returns with
// the echo. It runs speexdsp's adaptive echo canceller alone, without the preprocessor that the
// Speex engine adds, so near-end speech passes unsuppressed as a line canceller passes it.
// (Debian's build of spandsp's line canceller writes two debug lines to standard output for every
// sample: a stream would flood the agent's output, so that canceller serves as a test peer only.)
#include "media/AECEngine.h"

#include <vector>

struct SpeexEchoState_;

namespace vq {

class G168AECEngine : public AECEngine {
public:
    G168AECEngine(int tailLength, int frameSize, const char* name, int debugLevel, BasicObject* list);
    ~G168AECEngine() override;

    void Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) override;
    bool IsReady() const { return canceller != nullptr; }

private:
    SpeexEchoState_* canceller = nullptr;
    std::vector<int16_t> outputFrame;
};

} // namespace vq
