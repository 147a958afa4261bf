#pragma once
// Common base of the echo-canceller engines of a speech stream: one frame of the far end (the
// reference, the frame last played) and one frame of the near end per call, the near end
// returned with the echo removed. The base removes nothing.
#include "framework/BasicObject.h"

#include <cstdint>

namespace vq {

class AECEngine : public BasicObject {
public:
    // tailLength: the echo tail in milliseconds; frameSize: samples per call.
    AECEngine(int tailLength, int frameSize, const char* name, int debugLevel, BasicObject* list);

    // output may be nearEnd itself (in place). The base leaves output untouched.
    virtual void Process(const int16_t* reference, const int16_t* nearEnd, int16_t* output);

    int GetTailLength() const { return tailLength; }
    int GetFrameSize() const { return frameSize; }

protected:
    int32_t tailLength;
    int32_t frameSize;
};

} // namespace vq
