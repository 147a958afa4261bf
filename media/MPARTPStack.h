#pragma once
// MPEG audio stack: 8000-Hz PCM blocks become MPEG-1 layer II frames at 44100 Hz (each sample
// pair repeated into 11 samples) and back (samples picked 5 and 6 apart), on the 90000-Hz RTP
// clock. Payloads: whole frames back to back, behind the RFC 2250 four-octet header when the
// fragmentation header option is on; or, with the RFC 3119 option off, each frame behind a
// 2-octet ADU descriptor (C 0, T 1, 14-bit size).
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>
#include <vector>

namespace vq {

class MPARTPStack : public RTPStack {
public:
    // ptime in ms, at most 52 (0 or less: 20).
    MPARTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                int payloadType = 14, int debugLevel = 0, int interfaceIndex = 0);
    ~MPARTPStack() override;

    // Starts the coder (rate index 3 with the MP3 option, else 2); without one logs "MPA: codec
    // not available" and answers false.
    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // The frames of the payload whose headers (frame header, ADU descriptor, fragmentation
    // header) fit its bytes, up to the output capacity. With the RFC 3119 option on, a payload
    // that does not begin with a frame is read behind the RFC 2250 header whatever the
    // fragmentation header option says; one with a fragment offset gives nothing.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "MPA"; }

    void SetMP3(bool on) { mp3 = on; }
    bool GetMP3() const { return mp3; }
    void SetRFC3119(bool on) { rfc3119 = on; }
    bool GetRFC3119() const { return rfc3119; }
    void SetFragmentationHeader(bool on) { fragmentationHeader = on; }
    bool GetFragmentationHeader() const { return fragmentationHeader; }

    // The coder: 1152 samples at 44100 Hz into one frame (its length), one frame into the samples
    // its header announces.
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

    static constexpr int FRAME_SAMPLES = 1152;
    // count 8000-Hz samples into out (room for count x 11 / 2 + 1 samples rounded up to whole
    // frames); the 44100-Hz count, snapped to 1152 or 2304 when within 20 of them.
    static int UpsampleTo44k(const int16_t* in, int count, int16_t* out);
    // count 44100-Hz samples picked into out (at most capacity samples); the 8000-Hz count.
    static int DownsampleTo8k(const int16_t* in, int count, int16_t* out, int capacity);
    // The length in octets of the MPEG audio frame at the start of bytes and its sample count;
    // 0 when no valid header starts there or the frame is longer than length.
    static int FrameLength(const uint8_t* bytes, int length, int* samples);

private:
    bool mp3 = false;
    bool rfc3119 = true;
    bool fragmentationHeader = false;
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
    // 44100-Hz samples of the block being coded and of the payload being decoded.
    std::vector<int16_t> wideIn;
    std::vector<int16_t> wideOut;
};

} // namespace vq
