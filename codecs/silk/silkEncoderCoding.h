#pragma once
// Writing one frame into a packet: the frame's parameter indices in the decoder's reading order and
// its excitation pulses (rate level, per-block counts with escapes, shell split code, least
// significant bits and signs), including the choice of the rate level.
#include <cstdint>

#include "codecs/silk/rangeEncoder.h"

namespace vq::silk {

// The coded indices of one frame as the analysis and quantisers leave them.
struct frameIndices {
    int lagIndex;
    int contourIndex;
    int periodicityIndex;
    int ltpIndex[4];
    int nlsfIndices[10];  // one per codebook stage
    int nlsfInterpCoefQ2;
    int gainIndices[4];  // [0] absolute on the first frame of a packet, else a delta; [1..3] deltas
    int seed;
    int ltpScaleIndex;
    int rateLevelIndex;  // out of encodePulses
    int quantOffsetType;
    int signalType;  // 0 voiced, 1 unvoiced
};

// Where the frame sits in its packet and what the coder remembers between frames.
struct frameCodingContext {
    int rateKHz;         // 8, 12, 16 or 24
    int framesInPacket;  // frames of this packet already coded
    int prevTypeOffset;  // in/out: the previous frame's signal-type/offset symbol
    int vadFlag;
};

// Codes everything of a frame but its termination symbol.
void encodeFrameParameters(rangeEncoder* rc, frameIndices* indices, frameCodingContext* context,
    const int8_t* pulses, int frameLength);
void encodePulses(rangeEncoder* rc, int signalType, int quantOffsetType, const int8_t* pulses,
    int frameLength, int* rateLevelIndex);
void encodeShellBlock(rangeEncoder* rc, const int absPulses[16]);
void encodeSigns(rangeEncoder* rc, const int8_t* pulses, int length, int signalType,
    int quantOffsetType, int rateLevelIndex);

}  // namespace vq::silk
