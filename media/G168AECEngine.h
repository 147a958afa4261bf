#pragma once
// A G.168 line echo canceller (spandsp's, adapting, with a tail of tail length x 8 taps) behind
// the engine interface: it runs sample by sample over each frame, the reference as the signal
// sent towards the echo path and the near end as the signal that returns with the echo.
// Debian's build of that canceller writes two debug lines to standard output for every sample.
#include "media/AECEngine.h"

struct echo_can_state_s;

namespace vq {

class G168AECEngine : public AECEngine {
public:
    G168AECEngine(int tailLength, int frameSize, const char* name, int debugLevel, BasicObject* list);
    ~G168AECEngine() override;

    void Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) override;
    bool IsReady() const { return canceller != nullptr; }

private:
    echo_can_state_s* canceller = nullptr;
};

} // namespace vq
