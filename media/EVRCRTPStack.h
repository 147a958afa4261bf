#pragma once
// EVRC and EVRC-B speech stack: 20-ms frames of 8000-Hz PCM in one of four payload layouts (the
// RFC 3558 header and table of contents, the header-free layout, the RFC 4788 compact bundle and
// a rate-byte bundle). EVRC frames are coded through slot 7 of the codec library, EVRC-B frames by
// an attached coder; without a coder the stack does not start. Without slot 7, an attached frame
// decoder receives EVRC (the stack then sends nothing). Received RFC 3558 interleave groups are
// put back in order.
#include "media/CodecLibHandle.h"
#include "media/EVRCBEngine.h"
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <array>
#include <memory>
#include <utility>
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
    // The longest interleave (LLL) received: RFC 3558's default maxinterleave, which this side
    // never raises. A packet of a longer one is ignored.
    static constexpr int MAX_INTERLEAVE = 5;

private:
    void OpenHandles();
    // One frame of 160 samples: the rate code, the data bytes into data; -1 when nothing was coded.
    int EncodeFrame(const int16_t* samples, uint8_t* data);
    // Decodes one frame into out (room samples free); the samples written.
    int DecodeFrame(int rate, const uint8_t* data, int16_t* out, int room);
    // One RFC 3558 packet of interleave length and index (LLL, NNN), count frames announced and
    // the frames it holds whole (rate code and data each), into the group being put back in
    // order; the frames now in order are decoded into out. The samples written.
    int Deinterleave(int length, int index, int count, const std::vector<std::pair<int, const uint8_t*>>& frames,
                     int16_t* out, int room);
    // Decodes the open group's frames from the next one not yet played; with all, the frames
    // lost (never received) are played as erasures and the group is closed.
    int PlayGroup(bool all, int16_t* out, int room);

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

    // The interleave group being received (RFC 3558 section 7): packet n of a group of L + 1
    // carries the frames n, n + L + 1, n + 2(L + 1) ... of it, each packet as many.
    struct groupFrame {
        bool held = false;
        uint8_t rate = 0;
        uint8_t data[22] = {};
    };
    int groupLength = -1; // L of the open group; -1: none
    int groupIndex = -1;  // NNN of its latest packet
    int groupFrames = 0;  // frames per packet
    int groupPlayed = 0;  // frames of it decoded
    std::array<groupFrame, (MAX_INTERLEAVE + 1) * MAX_FRAMES> group{};
};

} // namespace vq
