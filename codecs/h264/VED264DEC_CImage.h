#pragma once
// One decoded picture: a single buffer with the three 8-bit planes of a 4:2:0 picture and their
// margins, plus what reference management and output need to know of it.
#include "codecs/h264/CVideoImageFormatH264.h"

#include <cstdint>
#include <memory>

namespace vq {

class VED264DEC_CImage {
public:
    // width and height are the luma dimensions with margins; 0 x 0 allocates nothing.
    VED264DEC_CImage(uint32_t width, uint32_t height);

    void resize(uint32_t width, uint32_t height);
    void copyFrom(const VED264DEC_CImage* other);

    CVideoImageFormatH264 format;
    uint8_t* samples = nullptr;
    int32_t frameNum = -1;
    int32_t picNum = -1;
    int32_t longTermFrameIdx = -1;
    uint32_t longTerm = 0;
    int32_t poc = -1;
    uint32_t allocWidth = 0;
    uint32_t allocHeight = 0;
    uint32_t reference = 0;
    uint32_t delivered = 0;
    int32_t damage = 0;

    size_t sampleBytes() const { return size_t(allocWidth) * allocHeight * 3 / 2; }

private:
    bool place(bool logShift);
    std::unique_ptr<uint8_t[]> allocation_;
};

// Replicates the edge samples of a finished picture into its margins: 24 luma samples and rows,
// 16 chroma ones.
void extendBorders(VED264DEC_CImage* picture);
// The same for the samples of one band of 16 luma rows (and its 8 chroma rows), with the copies
// above the picture for the first band and below it for the last: once every band's samples are
// final and extended, the picture is extended as extendBorders does it. False when the picture's
// layout has no room for the borders.
bool extendBorderBand(VED264DEC_CImage* picture, int32_t band);
// Fills the margin of `margin` samples around a plane's width x height samples at first with
// copies of the nearest edge sample (the corners with the corner samples).
void extendPlane(uint8_t* first, int32_t stride, int32_t width, int32_t height, int32_t margin);

} // namespace vq
