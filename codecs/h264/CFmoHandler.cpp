#include "codecs/h264/CFmoHandler.h"

#include "codecs/h264/h264DecTrace.h"

#include <algorithm>

namespace vq {

namespace {
constexpr const char* kSource = "ved264dec_fmohandler";
}

void CFmoHandler::Clear() {
    mapValid = 0;
    usable = 0;
    numSliceGroupsMinus1 = 0;
    widthMbs = 0;
    heightMapUnits = 0;
    mapType = 0;
}

int32_t CFmoHandler::Init(uint32_t groupsMinus1, uint32_t width, uint32_t height, uint8_t* map) {
    firstMb.fill(-1);
    lastMb.fill(-1);
    mbCount.fill(0);
    numSliceGroupsMinus1 = groupsMinus1;
    widthMbs = width;
    heightMapUnits = height;
    mapUnits = width * height;
    usable = 1;
    mapValid = 0;
    if (groupsMinus1 > 7) {
        usable = 0;
        return 0;
    }
    if (groupsMinus1 == 0) {
        std::fill(map, map + mapUnits, uint8_t(0));
        mapValid = 1;
        mbCount[0] = mapUnits;
        firstMb[0] = 0;
        lastMb[0] = mapUnits ? int32_t(mapUnits) - 1 : -1;
    }
    return 1;
}

bool CFmoHandler::BuildInterleaved(uint8_t* map, const int32_t* runLengthMinus1) {
    mapType = 0;
    if (!buildable()) return false;
    uint32_t i = 0;
    do {
        for (uint32_t group = 0; group <= numSliceGroupsMinus1 && i < mapUnits; ++group) {
            const uint32_t run = static_cast<uint32_t>(std::max(runLengthMinus1[group], 0)) + 1;
            for (uint32_t j = 0; j < run && i + j < mapUnits; ++j) map[i + j] = static_cast<uint8_t>(group);
            i = run > mapUnits - i ? mapUnits : i + run;
        }
    } while (i < mapUnits);
    return Validate(map);
}

bool CFmoHandler::BuildDispersed(uint8_t* map) {
    mapType = 1;
    if (!buildable()) return false;
    const uint32_t groups = numSliceGroupsMinus1 + 1;
    for (uint32_t i = 0; i < mapUnits; ++i)
        map[i] = static_cast<uint8_t>(((i % widthMbs) + (((i / widthMbs) * groups) / 2)) % groups);
    return Validate(map);
}

bool CFmoHandler::BuildForeground(uint8_t* map, const int32_t* topLeft, const int32_t* bottomRight) {
    mapType = 2;
    if (!buildable()) return false;
    std::fill(map, map + mapUnits, static_cast<uint8_t>(numSliceGroupsMinus1));
    for (int32_t group = int32_t(numSliceGroupsMinus1) - 1; group >= 0; --group) {
        const uint32_t tl = static_cast<uint32_t>(std::max(topLeft[group], 0));
        const uint32_t br = static_cast<uint32_t>(std::max(bottomRight[group], 0));
        const uint32_t yTop = tl / widthMbs, xLeft = tl % widthMbs;
        const uint32_t yBottom = std::min(br / widthMbs, heightMapUnits - 1), xRight = br % widthMbs;
        for (uint32_t y = yTop; y <= yBottom; ++y)
            for (uint32_t x = xLeft; x <= xRight; ++x) map[y * widthMbs + x] = static_cast<uint8_t>(group);
    }
    return Validate(map);
}

bool CFmoHandler::BuildBoxOut(uint8_t* map, uint32_t directionFlag, uint32_t units0) {
    mapType = 3;
    if (!buildable()) return false;
    const int32_t w = int32_t(widthMbs), h = int32_t(heightMapUnits), d = directionFlag ? 1 : 0;
    std::fill(map, map + mapUnits, uint8_t(1));
    int32_t x = (w - d) / 2, y = (h - d) / 2;
    int32_t leftBound = x, topBound = y, rightBound = x, bottomBound = y;
    int32_t xDir = d - 1, yDir = d;
    units0 = std::min(units0, mapUnits);
    for (uint32_t k = 0; k < units0;) {
        uint8_t& unit = map[y * w + x];
        const bool vacant = unit == 1;
        if (vacant) unit = 0;
        if (xDir == -1 && x == leftBound) {
            leftBound = std::max(leftBound - 1, 0);
            x = leftBound;
            xDir = 0;
            yDir = 2 * d - 1;
        } else if (xDir == 1 && x == rightBound) {
            rightBound = std::min(rightBound + 1, w - 1);
            x = rightBound;
            xDir = 0;
            yDir = 1 - 2 * d;
        } else if (yDir == -1 && y == topBound) {
            topBound = std::max(topBound - 1, 0);
            y = topBound;
            xDir = 1 - 2 * d;
            yDir = 0;
        } else if (yDir == 1 && y == bottomBound) {
            bottomBound = std::min(bottomBound + 1, h - 1);
            y = bottomBound;
            xDir = 2 * d - 1;
            yDir = 0;
        } else {
            x += xDir;
            y += yDir;
        }
        k += vacant;
    }
    return Validate(map);
}

bool CFmoHandler::BuildRasterScan(uint8_t* map, uint32_t directionFlag, uint32_t units0) {
    mapType = 4;
    if (!buildable()) return false;
    units0 = std::min(units0, mapUnits);
    const uint8_t d = directionFlag ? 1 : 0;
    const uint32_t upperLeft = d ? mapUnits - units0 : units0;
    for (uint32_t i = 0; i < mapUnits; ++i) map[i] = i < upperLeft ? d : uint8_t(1 - d);
    return Validate(map);
}

bool CFmoHandler::BuildWipe(uint8_t* map, uint32_t directionFlag, uint32_t units0) {
    mapType = 5;
    if (!buildable()) return false;
    units0 = std::min(units0, mapUnits);
    const uint8_t d = directionFlag ? 1 : 0;
    const uint32_t upperLeft = d ? mapUnits - units0 : units0;
    uint32_t k = 0;
    for (uint32_t x = 0; x < widthMbs; ++x)
        for (uint32_t y = 0; y < heightMapUnits; ++y) map[y * widthMbs + x] = k++ < upperLeft ? d : uint8_t(1 - d);
    return Validate(map);
}

bool CFmoHandler::BuildExplicit(uint8_t* map, const uint8_t* sliceGroupId, uint32_t count) {
    mapType = 6;
    if (!buildable()) return false;
    for (uint32_t i = 0; i < mapUnits; ++i) map[i] = i < count ? sliceGroupId[i] : uint8_t(0);
    return Validate(map);
}

bool CFmoHandler::Validate(const uint8_t* map) {
    firstMb.fill(-1);
    lastMb.fill(-1);
    mbCount.fill(0);
    for (uint32_t i = 0; i < mapUnits; ++i) {
        const uint8_t g = map[i];
        if (g > 7) continue;
        if (firstMb[g] < 0) firstMb[g] = int32_t(i);
        lastMb[g] = int32_t(i);
        ++mbCount[g];
    }
    uint32_t sum = 0;
    for (uint32_t g = 0; g <= numSliceGroupsMinus1 && g < 8; ++g) {
        if (mapType == 2 && mbCount[g] == 0) {
            h264DecTrace(kSource, __LINE__, 1, "Slice Group %d does not contain any MB, violates 8.2.2.3 !", g);
            mapValid = 0;
            return false;
        }
        sum += mbCount[g];
    }
    mapValid = sum == mapUnits;
    return mapValid;
}

} // namespace vq
