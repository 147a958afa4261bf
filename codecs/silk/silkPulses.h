#pragma once
// Decoding of a frame's excitation pulses: rate level, per-block counts with escapes, the shell
// split code, least significant bits and signs.
#include <cstdint>

#include "codecs/silk/rangeDecoder.h"

namespace vq::silk {

struct pulseFrameInfo {
    int signalType;
    int quantOffsetType;
    int rateLevelIndex;  // out
};

void decodePulses(rangeDecoder* rc, pulseFrameInfo* info, int32_t pulses[], int frameLength);
void decodeShellBlock(int32_t pulses[16], rangeDecoder* rc, int count);
void decodeSigns(rangeDecoder* rc, int32_t pulses[], int length, int signalType,
    int quantOffsetType, int rateLevelIndex);

}  // namespace vq::silk
