#pragma once
// G.722 wide-band speech stack at 64 kbit/s: 16000-Hz samples, 20-ms frames of 320 samples in
// 160 octets, and the 8000-Hz RTP clock that RFC 3551 gives the format.
#include "media/RTPStack.h"

struct g722_encode_state_s;
struct g722_decode_state_s;

namespace vq {

class G722RTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20).
    G722RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                 int payloadType = 9, int debugLevel = 0, int interfaceIndex = 0);
    ~G722RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.722"; }
    uint32_t GetClockRate() override { return 8000; }
    // Ticks counted at 16000 Hz become 8000-Hz ticks.
    void AdvanceTimestamp(uint32_t samples) override { RTPStack::AdvanceTimestamp(samples / 2); }

    // Kept and listed with the codec's parameters; the engine has no such switch, so it changes
    // nothing in the coding.
    void SetQMF(int value) { qmf = value; }
    int GetQMF() const { return qmf; }

    static constexpr int FRAME_SAMPLES = 320;
    static constexpr int FRAME_BYTES = 160;

private:
    void Release();

    int qmf = 1;
    g722_encode_state_s* encoder = nullptr;
    g722_decode_state_s* decoder = nullptr;
};

} // namespace vq
