#pragma once
// A decoder over a planar 4:2:2 frame buffer (Y, then U and V of width/2 x height each).
#include "media/Decoder.h"

namespace vq {

class PlaneDecoder : public Decoder {
public:
    explicit PlaneDecoder(int argument = 0) : Decoder(argument) {}
    void ColourHistogram(uint32_t* counters) const override;
    // A new frame buffer filled with 128, then the base's resize.
    void Resize(int width, int height) override;
    void Redraw() override { RedrawAll(); }
    uint8_t* GetFrame() { return frame.data(); }

private:
    std::vector<uint8_t> frame;
};

} // namespace vq
