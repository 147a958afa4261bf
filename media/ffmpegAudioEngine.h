#pragma once
// A frame coder over the run-time bound codec library's audio encoder and decoder, for the speech
// stacks whose codec has no library of its own in this system: AAC-LC (AACRTPStack, one
// 1024-sample frame into one raw access unit; Start takes the bit rate) and MPEG audio
// (MPARTPStack, 1152 samples at 44100 Hz into one frame; Start takes the layer, 2 or 3), and
// the receive sides of iLBC (iLBCRTPStack: the library has its decoder and no encoder; Start takes
// the frame mode, 20 or 30) and of EVRC (EVRCRTPStack: one frame, its rate octet first, into 160
// samples). Single channel, 16-bit samples in and out; without the library, or without the coder
// asked for (for iLBC and EVRC the decoder alone), Start answers false and the stack does not
// start.
#include "core/util/systemLibrary.h"
#include "media/SpeechFrameEngine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vq {

class ffmpegAudioEngine : public SpeechFrameEngine {
public:
    enum kind { aacLowComplexity, mpegAudio, ilbcDecoding, evrcDecoding };

    ffmpegAudioEngine(kind coding, int sampleRate);
    ~ffmpegAudioEngine() override;
    ffmpegAudioEngine(const ffmpegAudioEngine&) = delete;
    ffmpegAudioEngine& operator=(const ffmpegAudioEngine&) = delete;

    static std::unique_ptr<SpeechFrameEngine> aac(int sampleRate)
    {
        return std::make_unique<ffmpegAudioEngine>(aacLowComplexity, sampleRate);
    }
    static std::unique_ptr<SpeechFrameEngine> mpeg() { return std::make_unique<ffmpegAudioEngine>(mpegAudio, 44100); }
    static std::unique_ptr<SpeechFrameEngine> ilbc() { return std::make_unique<ffmpegAudioEngine>(ilbcDecoding, 8000); }
    static std::unique_ptr<SpeechFrameEngine> evrc() { return std::make_unique<ffmpegAudioEngine>(evrcDecoding, 8000); }

    bool Start(int option, bool silenceFrames) override;
    void Stop() override;
    // The coded frame, or 0 while the encoder still gathers its look-ahead (or fails).
    int EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int option) override;
    // count samples; what the decoder does not give is silence. iLBC: no frame (a lost one) is
    // concealed by the decoder, as a frame whose empty-frame indicator is set (RFC 3951).
    void DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count) override;
    // AAC: the far end's AudioSpecificConfig replaces our own encoder's for the decoder (a
    // running decoder is opened again with it); an empty one goes back to our own.
    void SetDecoderConfig(const std::vector<uint8_t>& config) override;
    bool CanEncode() const override { return coding != ilbcDecoding && coding != evrcDecoding; }

    // The two-octet AudioSpecificConfig of AAC-LC, one channel, at a sample rate; empty for a rate
    // the format has no index for.
    static std::vector<uint8_t> aacConfig(int sampleRate);

private:
    void* openDecoder(int codecId);

    kind coding;
    int rate;
    // iLBC: the frame mode the decoder was opened in.
    int ilbcMode = 30;
    moduleHandle module = nullptr;
    void* encoder = nullptr;
    // AAC, iLBC and EVRC: one decoder; MPEG audio: layer II and layer III, chosen by each frame's
    // header.
    void* decoder = nullptr;
    void* layer3Decoder = nullptr;
    void* packet = nullptr;
    int64_t pts = 0;
    std::vector<uint8_t> coded;
    std::vector<uint8_t> input;
    std::vector<int16_t> decoded;
    int capacity = 0;
    // The far end's configuration and the decoders, which the call set-up reopens while the
    // receiving thread decodes.
    std::vector<uint8_t> peerConfig;
    std::mutex decoderLock;
};

} // namespace vq
