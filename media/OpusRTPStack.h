#pragma once
// Opus speech stack (RFC 7587): one mono Opus packet per RTP payload, coded at the stack's sampling
// rate (8000, 12000, 16000, 24000 or 48000 Hz) and carried on the fixed 48000-Hz RTP clock.
#include "media/RTPStack.h"

#include <string>

struct OpusEncoder;
struct OpusDecoder;

namespace vq {

class OpusRTPStack : public RTPStack {
public:
    OpusRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int samplingRate = 8000,
                 double ptime = 20, int payloadType = 117, int debugLevel = 0, int interfaceIndex = 0);
    ~OpusRTPStack() override;

    // Creates the encoder and decoder at the sampling rate; false (with a log line) when they
    // exist already or the rate is one Opus does not code at.
    bool Activate() override;
    void Deactivate() override;
    // The block as one Opus frame (its sample count must be an Opus frame size: 2.5 to 120 ms).
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "Opus"; }
    uint32_t GetClockRate() override { return 48000; }

    // "maxplaybackrate" 8000, 16000, 24000 or 48000 sets the sampling rate (any other value 8000);
    // "usedtx" turns DTX on whatever its value. A new rate takes effect at the next Activate.
    bool ProcessSDP(const char* fmtp);

    void SetDTX(bool on) { dtx = on; }
    bool GetDTX() const { return dtx; }

private:
    void Release();

    bool dtx = false;
    OpusEncoder* encoder = nullptr;
    OpusDecoder* decoder = nullptr;
};

// The fmtp text of the codec object: "maxplaybackrate=<rate>; stereo=0; usedtx=<0|1>".
std::string opusFmtpString(int samplingRate, bool dtx);

} // namespace vq
