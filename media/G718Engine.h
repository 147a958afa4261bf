#pragma once
// The coder behind the G.718 stack, exchanging frames in the ITU-T G.192 soft-bit format. Debian
// packages no G.718 coder, so the stack starts only once one is attached.
#include <cstdint>

namespace vq {

// G.192: word 0 the sync word, word 1 the bit count, then one word per bit.
constexpr uint16_t G192_SYNC_GOOD = 0x6B21;
constexpr uint16_t G192_BIT_0 = 0x007F;
constexpr uint16_t G192_BIT_1 = 0x0081;
constexpr int G192_MAX_BITS = 640;

class G718Engine {
public:
    virtual ~G718Engine() = default;
    // interoperable: 2 for the AMR-WB interoperable rates, -1 otherwise.
    virtual bool Start(int sampleRate, int frameBits, int interoperable, bool dtx) = 0;
    virtual void Stop() = 0;
    // One 20-ms frame into a G.192 frame of at most G192_MAX_BITS bits (2 + 640 words).
    virtual void Encode(const int16_t* samples, int count, uint16_t* g192) = 0;
    // One G.192 frame into count samples.
    virtual void Decode(const uint16_t* g192, int16_t* samples, int count) = 0;
};

} // namespace vq
