#include "media/G168AECEngine.h"

extern "C" {
#include <spandsp.h>
}

#include <algorithm>

namespace vq {

G168AECEngine::G168AECEngine(int tail, int frame, const char* name, int debugLevel, BasicObject* list)
    : AECEngine(tail, frame, name, debugLevel, list) {
    const int taps = tail * 8;
    if (taps <= 0) {
        Log(this, "G168AECEngine: tail %d ms refused", tail);
        return;
    }
    // Without the non-linear processor, which would silence near-end speech that arrives while the
    // far end is quiet.
    canceller = echo_can_init(taps, ECHO_CAN_USE_ADAPTION | ECHO_CAN_USE_CLIP | ECHO_CAN_USE_TX_HPF |
                                        ECHO_CAN_USE_RX_HPF);
}

G168AECEngine::~G168AECEngine() {
    if (canceller) echo_can_free(canceller);
}

void G168AECEngine::Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) {
    if (!canceller) {
        if (output != nearEnd) std::copy(nearEnd, nearEnd + frameSize, output);
        return;
    }
    for (int i = 0; i < frameSize; ++i) output[i] = echo_can_update(canceller, reference[i], nearEnd[i]);
}

} // namespace vq
