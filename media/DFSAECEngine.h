#pragma once
// The NLMS canceller with its double-talk detector behind the engine interface: each sample of
// the near end is cleaned against the same sample of the reference.
#include "media/AECEngine.h"
#include "media/NLMSCanceller.h"

#include <vector>

namespace vq {

class DFSAECEngine : public AECEngine {
public:
    // ambientLevel: the ambient noise in dB relative to full scale (the canceller's offset is
    // 10^(dB / 20) x 32767).
    DFSAECEngine(double ambientLevel, int frameSize, const char* name, int debugLevel, BasicObject* list);

    void Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) override;

private:
    NLMSCanceller canceller;
    std::vector<int16_t> outputFrame;
};

} // namespace vq
