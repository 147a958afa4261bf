#pragma once
// The digit queue of an RTP stack: its thread plays one queued digit after the other with the
// stack's fixed timing (RTPStack::PlayDTMFDigit).
#include "framework/Queue.h"

namespace vq {

class RTPStack;

class DTMFQueue : public Queue {
public:
    DTMFQueue(RTPStack* stack, int debugLevel);
    ~DTMFQueue() override;
    // Id 0 plays the digit in the low 8 bits of payload; other ids are done at once.
    bool Process(int id, uintptr_t payload) override;

private:
    RTPStack* stack;
};

} // namespace vq
