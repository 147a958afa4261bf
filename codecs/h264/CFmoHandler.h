#pragma once
// Slice-group maps (ITU-T H.264 clause 8.2.2): the slice group of every macroblock of a frame
// for the seven map types, written into a caller's map of one byte per macroblock, and checked.
#include <array>
#include <cstdint>

namespace vq {

class CFmoHandler {
public:
    void Clear();
    // Returns 0 when num_slice_groups_minus1 is above 7 (no map can be built); with one group
    // fills the map with 0.
    int32_t Init(uint32_t numSliceGroupsMinus1, uint32_t widthMbs, uint32_t heightMapUnits, uint8_t* map);

    // Each returns whether the map is valid (0 at once when unusable or with one group). Boxes and
    // runs that reach past the picture are clipped to it.
    bool BuildInterleaved(uint8_t* map, const int32_t* runLengthMinus1);
    bool BuildDispersed(uint8_t* map);
    bool BuildForeground(uint8_t* map, const int32_t* topLeft, const int32_t* bottomRight);
    bool BuildBoxOut(uint8_t* map, uint32_t directionFlag, uint32_t mapUnitsInSliceGroup0);
    bool BuildRasterScan(uint8_t* map, uint32_t directionFlag, uint32_t mapUnitsInSliceGroup0);
    bool BuildWipe(uint8_t* map, uint32_t directionFlag, uint32_t mapUnitsInSliceGroup0);
    bool BuildExplicit(uint8_t* map, const uint8_t* sliceGroupId, uint32_t count);
    bool Validate(const uint8_t* map);

    uint8_t mapValid = 0;
    uint8_t usable = 0;
    uint32_t numSliceGroupsMinus1 = 0;
    uint32_t widthMbs = 0;
    uint32_t heightMapUnits = 0;
    uint32_t mapUnits = 0;
    std::array<int32_t, 8> firstMb{};
    std::array<int32_t, 8> lastMb{};
    std::array<uint32_t, 8> mbCount{};
    int32_t mapType = 0;

private:
    bool buildable() const { return usable && numSliceGroupsMinus1 > 0; }
};

} // namespace vq
