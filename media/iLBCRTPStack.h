#pragma once
// iLBC speech stack (RFC 3952): 20-ms frames of 160 samples in 38 octets or 30-ms frames of 240
// samples in 50 octets. The encoder's mode follows the packet time; the decoder's follows what
// arrives (and the far end's "mode"), and a change of mode starts the coder afresh. With a coder
// that only decodes, the stack receives and sends nothing.
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <atomic>
#include <memory>

namespace vq {

class iLBCRTPStack : public RTPStack {
public:
    // ptime in ms, at most 30 (0 or less: 20); 20 gives the 20-ms mode, anything else 30.
    iLBCRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 30,
                 int payloadType = 97, int debugLevel = 0, int interfaceIndex = 0);
    ~iLBCRTPStack() override;

    // Without a coder: logs "iLBC: codec not available" and answers false.
    bool Activate() override;
    void Deactivate() override;
    // One frame of the encoder's mode (a short block is filled with silence); nothing when the
    // coder codes nothing.
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // A payload of whole 38-octet frames is read in the 20-ms mode, one of whole 50-octet frames
    // in the 30-ms mode (950 octets and its multiples, whole frames of both: the current mode);
    // any other length gives nothing. An empty payload conceals one frame of the current mode.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "iLBC"; }
    // The far end's "mode=20" or "mode=30" (RFC 3952) is the mode its frames arrive in until a
    // payload says otherwise; other fmtp text changes nothing.
    void ProcessSDP(const char* fmtp);
    // A coder is attached and it encodes.
    bool CanEncode() const { return engine && engine->CanEncode(); }

    // Restarts the coder: the decoder in the frame mode, the encoder in the packet time's mode
    // (the coder is given the decoder's mode at Start and the encoder's with every frame).
    bool InitCoder();

    int GetFrameMode() const { return frameMode; }
    int GetEncoderMode() const { return GetPacketTime() == 20 ? 20 : 30; }
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

    static int FrameBytes(int mode) { return mode == 20 ? 38 : 50; }
    static int FrameSamples(int mode) { return mode == 20 ? 160 : 240; }

private:
    int frameMode;
    // The far end's announced mode, 0 once taken.
    std::atomic<int> announcedMode{0};
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
};

} // namespace vq
