#pragma once
// The ring of decoded pictures. Ring order is decoding order: Get(0) is the current picture,
// Get(-d) the one decoded d pictures before it.
#include "codecs/h264/VED264DEC_CImage.h"

#include <array>
#include <cstdint>
#include <memory>

namespace vq {

class VED264DEC_CImagePoolH264 {
public:
    static constexpr int32_t kMaxImages = 31;

    VED264DEC_CImagePoolH264(int32_t count, uint32_t width, uint32_t height);

    // Moves to the next picture to decode into, prepared as a free picture.
    VED264DEC_CImage* Advance();
    void Grow(int32_t n, uint32_t width, uint32_t height);
    VED264DEC_CImage* Get(int32_t relative) const;
    void ResetAll();

    // Searches from the current picture backwards over pictures with the reference mark.
    VED264DEC_CImage* FindShortTerm(int32_t picNum) const;
    int32_t ShortTermDistance(int32_t picNum) const;
    VED264DEC_CImage* FindLongTerm(int32_t idx) const;
    int32_t LongTermDistance(int32_t idx) const;
    // Clears the reference mark of the matching picture and moves it to the slot after the
    // current one, so that it is the next picture Advance reuses.
    bool Unmark(int32_t value, bool longTerm);
    int32_t UnmarkLongTermAbove(int32_t maxIdx);

    int32_t count = 0;
    int32_t current = 0;
    // Set by Advance when every probed slot held a long-term reference and the oldest of them was
    // unmarked to make room.
    bool reclaimedLongTerm = false;

private:
    int32_t slotOfDistance(int32_t d) const {
        const int32_t slot = current - d;
        // Distances within one turn of the ring, the usual ones, need no division.
        if (slot >= 0 && slot < count) return slot;
        if (slot < 0 && slot >= -count) return slot + count;
        return (slot % count + count) % count;
    }
    int32_t distanceOf(bool longTerm, int32_t value) const;

    std::array<std::unique_ptr<VED264DEC_CImage>, kMaxImages> images_;
};

} // namespace vq
