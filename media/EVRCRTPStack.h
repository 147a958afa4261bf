#pragma once
// EVRC and EVRC-B speech stack: 20-ms frames of 8000-Hz PCM in one of four payload layouts (the
// RFC 3558 header and table of contents, the header-free layout, the RFC 4788 compact bundle and
// a rate-byte bundle). EVRC frames are coded through slot 7 of the codec library, EVRC-B frames by
// an attached coder; without a coder the stack does not start. Without slot 7, an attached frame
// decoder receives EVRC (the stack then sends nothing).
#include "media/CodecLibHandle.h"
#include "media/EVRCBEngine.h"
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>
#include <vector>

namespace vq {

class EVRCRTPStack : public RTPStack {
public:
    // ptime in ms, at most 100 (0 or less: 20).
    EVRCRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int payloadType = 103,
                 double ptime = 20, int debugLevel = 0, int interfaceIndex = 0);
    ~EVRCRTPStack() override;

    bool Activate() override;
    const char* GetCodecName() override { return "EVRC"; }
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;

    // Encoding names evrc, evrc0, evrc1, evrcb, evrcb0, evrcb1 (any case, "/rate" allowed) pick
    // the layout and the coder; an fmtp with "maxinterleave" turns the RFC 3558 layout on.
    bool ProcessSDP(const char* encoding, const char* fmtp);

    void SetEVRCBEngine(std::unique_ptr<EVRCBEngine> coder) { evrcb = std::move(coder); }
    // The EVRC decoder used when slot 7 has no coder: one frame, its rate octet first, into 160
    // samples.
    void SetFrameDecoder(std::unique_ptr<SpeechFrameEngine> coder) { frameDecoder = std::move(coder); }
    // The stack's coder encodes (slot 7's, or the attached EVRC-B coder).
    bool CanEncode() const { return evrcbMode ? evrcb != nullptr : encoder != nullptr; }
    void SetEVRCB(bool on) { evrcbMode = on; }
    bool GetEVRCB() const { return evrcbMode; }
    void SetRequestMode(int mode) { requestMode = mode; }
    int GetRequestMode() const { return requestMode; }
    void SetHeaderFreeMode(bool on) { headerFree = on; }
    bool GetHeaderFreeMode() const { return headerFree; }
    void SetFrameCountSameAsTOC(bool on) { countSameAsToc = on; }
    bool GetFrameCountSameAsTOC() const { return countSameAsToc; }
    void SetRFC3558(bool on) { rfc3558 = on; }
    bool GetRFC3558() const { return rfc3558; }
    void SetRFC4788(bool on) { rfc4788 = on; }
    bool GetRFC4788() const { return rfc4788; }

    // Data bytes of a rate code: 0, 2, 5, 10, 22; -1 for no rate.
    static int DataBytes(int rate);

    static constexpr int CODEC_SLOT = 7;
    static constexpr int FRAME_SAMPLES = 160;
    static constexpr int MAX_FRAMES = 6;

private:
    void OpenHandles();
    // One frame of 160 samples: the rate code, the data bytes into data; -1 when nothing was coded.
    int EncodeFrame(const int16_t* samples, uint8_t* data);
    // Decodes one frame into out (room samples free); the samples written.
    int DecodeFrame(int rate, const uint8_t* data, int16_t* out, int room);

    bool evrcbMode = false;
    int requestMode = 4;
    bool headerFree = false;
    bool countSameAsToc = false;
    bool rfc3558 = true;
    bool rfc4788 = false;
    CodecLibHandle* encoder = nullptr;
    CodecLibHandle* decoder = nullptr;
    unsigned lowRateRun = 0;
    std::unique_ptr<EVRCBEngine> evrcb;
    std::unique_ptr<SpeechFrameEngine> frameDecoder;
    bool frameDecoderStarted = false;
};

} // namespace vq
