#pragma once
// The coder behind the EVS stack. Debian packages no EVS coder, so the stack starts only once
// one is attached (tests attach a stand-in).
#include <cstdint>

namespace vq {

struct EVSEngineSettings {
    int sampleRate = 8000;   // encoder input and decoder output
    int bitRate = 24400;     // total bit rate
    bool dtx = true;         // SID every 8 frames
    bool channelAware = false;
    int fecOffset = 3;
    int maxBandwidth = 0;    // 0 nb, 1 wb, 2 swb, 3 fb
    bool amrwbIO = false;
    int codecMode = 1;       // 1 or 2
};

class EVSEngine {
public:
    virtual ~EVSEngine() = default;
    // Fresh encoder and decoder state with these settings; false when the coder cannot start.
    virtual bool Configure(const EVSEngineSettings& settings) = 0;
    virtual void Release() = 0;
    // One 20-ms frame into bits, most significant first (at most 2560 bits, 320 octets). The
    // number of bits: speech bits, or the class bits of an AMR-WB IO frame; 0 for none, below 0
    // when the coder failed.
    virtual int EncodeFrame(const int16_t* samples, int count, uint8_t* bits, const EVSEngineSettings& settings) = 0;
    // One frame of bits (its bit rate and table-of-contents code) into count samples; false when
    // the coder failed.
    virtual bool DecodeFrame(const uint8_t* frame, int bits, int bitRate, int tocCode, bool amrwbIO, int16_t* samples,
                             int count) = 0;
};

} // namespace vq
