#pragma once
// SILK speech stack over the system's own SILK codec: one 20-ms packet per RTP payload at the
// stack's sampling rate; the fmtp items "maxaveragebitrate", "useinbandfec" and "usedtx" set the
// encoder's options.
#include "codecs/silk/silkCodec.h"
#include "media/RTPStack.h"

#include <memory>
#include <string>

namespace vq {

class SILKRTPStack : public RTPStack {
public:
    SILKRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int samplingRate = 8000,
                 double ptime = 20, int payloadType = 115, int debugLevel = 0, int interfaceIndex = 0);
    ~SILKRTPStack() override;

    // Builds fresh encoder and decoder states with the current options.
    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // Every frame of the packet, up to the output capacity.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "SILK"; }

    // Options reach the encoder at the next Activate.
    bool ProcessSDP(const char* fmtp);
    void SetBitRateOption(int value) { bitRate = value; }
    int GetBitRateOption() const { return bitRate; }
    void SetInBandFEC(bool on) { inBandFec = on; }
    bool GetInBandFEC() const { return inBandFec; }
    void SetDTX(bool on) { dtx = on; }
    bool GetDTX() const { return dtx; }
    // The encoder's settings as the last Activate set them.
    const silkEncoderSettings& GetEncoderSettings() const { return encoderControl; }

private:
    void Release();

    int bitRate;
    bool inBandFec = false;
    bool dtx = false;
    std::unique_ptr<uint8_t[]> encoderMemory;
    std::unique_ptr<uint8_t[]> decoderMemory;
    silkEncoderSettings encoderControl{};
    silkDecoderSettings decoderControl{};
};

// "maxaveragebitrate=<rate>; useinbandfec=<0|1>; usedtx=<0|1>".
std::string silkFmtpString(int bitRate, bool inBandFec, bool dtx);

} // namespace vq
