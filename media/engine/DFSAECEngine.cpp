#include "media/DFSAECEngine.h"

#include <algorithm>
#include <cmath>

namespace vq {

DFSAECEngine::DFSAECEngine(double ambientLevel, int frame, const char* name, int debugLevel, BasicObject* list)
    : AECEngine(0, frame, name, debugLevel, list), outputFrame(size_t(frameSize) + 1, 0) {
    canceller.Reset();
    canceller.SetAmbient(std::pow(10.0, ambientLevel / 20.0) * 32767.0);
}

void DFSAECEngine::Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output) {
    for (int i = 0; i < frameSize; ++i) outputFrame[size_t(i)] = canceller.Process(nearEnd[i], reference[i]);
    std::copy(outputFrame.begin(), outputFrame.begin() + frameSize, output);
}

} // namespace vq
