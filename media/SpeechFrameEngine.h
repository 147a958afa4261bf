#pragma once
// The coder behind a frame-based speech stack whose codec has no engine of its own in this
// system (G.723.1, G.728, G.722.1): until one is attached, such a stack does not start.
#include <cstdint>
#include <vector>

namespace vq {

class SpeechFrameEngine {
public:
    virtual ~SpeechFrameEngine() = default;
    // Sets up fresh encoder and decoder state (silenceFrames: the encoder may code silence
    // frames); false when the coder cannot start.
    virtual bool Start(int rateIndex, bool silenceFrames) = 0;
    virtual void Stop() = 0;
    // Codes one frame of samples into at most maxBytes octets; answers the octets of the coded
    // frame (for coders with silence frames: a silence frame is shorter than a speech frame).
    virtual int EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int rateIndex) = 0;
    // Decodes one frame of bytes octets into count samples.
    virtual void DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count) = 0;
    // The configuration the far end announced for what it sends (AAC: its AudioSpecificConfig),
    // for the decoder; coders that need none ignore it.
    virtual void SetDecoderConfig(const std::vector<uint8_t>& /*config*/) {}
    // False for a coder that only decodes: its EncodeFrame codes nothing.
    virtual bool CanEncode() const { return true; }
};

} // namespace vq
