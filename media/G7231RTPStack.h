#pragma once
// G.723.1 speech stack: 30-ms frames of 240 samples in 24 octets (6.3 kbit/s, rate index 0) or
// 20 octets (5.3 kbit/s, any other index), 4-octet silence frames with Annex A.
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>

namespace vq {

class G7231RTPStack : public RTPStack {
public:
    // ptime in ms, at most 60 (0 or less: 20).
    G7231RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex = 1,
                  double ptime = 30, int payloadType = 4, int debugLevel = 0, int interfaceIndex = 0);
    ~G7231RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.7231"; }

    // Key "annexa": "yes" turns silence compression on, any other value off (next Activate).
    bool ProcessSDP(const char* fmtp);

    void SetCompressionRate(int index) { rateIndex = index; }
    int GetCompressionRate() const { return rateIndex; }
    bool GetAnnexA() const { return annexA; }

    // The coder; without one Activate logs "G.7231: codec not available" and answers false.
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

    // Octets per frame of a payload of length octets: 24 or 20, 0 when it is no whole number of
    // either (a length that is both counts as 24-octet frames).
    static int FrameBytesOf(int length);

    static constexpr int FRAME_SAMPLES = 240;

private:
    int rateIndex;
    bool annexA = false;
    bool active = false;
    // Said once per start: the coder codes the 6.3 kbit/s rate in place of the asked one.
    bool higherRateLogged = false;
    std::unique_ptr<SpeechFrameEngine> engine;
};

} // namespace vq
