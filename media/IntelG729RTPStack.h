#pragma once
// G.729 Annex A speech stack with the Annex B silence frames: 10-ms frames of 80 samples in 10
// octets, 2-octet SID frames and empty blocks during silence. Annexes D and E have no engine here:
// with either option on the stack does not start.
#include "media/RTPStack.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

namespace vq {

class IntelG729RTPStack : public RTPStack {
public:
    // ptime in ms, at most 60 (0 or less: 20); vad switches Annex B on.
    IntelG729RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                      int payloadType = 18, int debugLevel = 0, int interfaceIndex = 0, uint8_t vad = 0,
                      uint8_t vadEveryFrame = 0);
    ~IntelG729RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.729"; }

    // Key "annexb": "yes" turns the VAD on, any other value off (from the next Activate).
    bool ProcessSDP(const char* fmtp);

    void SetAnnexD(uint8_t on) { annexD = on; }
    uint8_t GetAnnexD() const { return annexD; }
    void SetAnnexE(uint8_t on) { annexE = on; }
    uint8_t GetAnnexE() const { return annexE; }
    void SetVAD(uint8_t on) { vad = on; }
    uint8_t GetVAD() const { return vad; }
    // Kept for the codec object; the engine's VAD runs on every frame whatever it says.
    uint8_t GetVADEveryFrame() const { return vadEveryFrame; }

    static constexpr int FRAME_SAMPLES = 80;
    static constexpr int FRAME_BYTES = 10;
    static constexpr int SID_BYTES = 2;

private:
    void Release();
    const char* ModeName() const { return annexE ? "IG729E" : annexD ? "IG729D" : "IG729A"; }

    uint8_t vad;
    uint8_t vadEveryFrame;
    uint8_t annexD = 0;
    uint8_t annexE = 0;
    int vadInForce = 0;
    bcg729EncoderChannelContextStruct_struct* encoder = nullptr;
    bcg729DecoderChannelContextStruct_struct* decoder = nullptr;
};

} // namespace vq
