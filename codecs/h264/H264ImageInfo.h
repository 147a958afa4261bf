#pragma once
// The decoder's picture size and its picture-order-count state.
#include <cstdint>

namespace vq {

struct CPocState {
    int32_t poc = 0;
    uint8_t mmco5Seen = 0;
    int32_t prevPocMsb = 0;
    int32_t prevTopPoc = 0;
    int32_t prevPocLsb = 0;
    int32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    int32_t frameNumOffset = 0;
    int32_t frameNum = 0;
    int32_t deltaPoc0 = 0;
};

class H264ImageInfo {
public:
    void SetSize(uint32_t widthMbs, uint32_t heightMbs) {
        this->widthMbs = widthMbs;
        this->heightMbs = heightMbs;
        widthSamples = widthMbs * 16;
        heightSamples = heightMbs * 16;
    }

    CPocState pocState;
    uint32_t widthSamples = 0;
    uint32_t heightSamples = 0;
    uint32_t widthMbs = 0;
    uint32_t heightMbs = 0;
};

} // namespace vq
