#pragma once
// The EVRC-B coder behind the EVRC stack. Debian packages none, so EVRC-B calls start only once
// one is attached.
#include <cstdint>

namespace vq {

class EVRCBEngine {
public:
    virtual ~EVRCBEngine() = default;
    // 160 samples into at most 22 data bytes; rate: in the largest rate allowed (4), out the rate
    // code chosen (4 full, 3 half, 2 quarter, 1 eighth, 0 blank). Answers the data bytes.
    virtual int Encode(const int16_t* samples, uint8_t* data, int& rate) = 0;
    // The data bytes of one frame (22 full, 10 half, 5 quarter, 2 eighth, 0 blank) into 160
    // samples; answers the samples written.
    virtual int Decode(const uint8_t* data, int length, int16_t* samples) = 0;
};

} // namespace vq
