#pragma once
// H.265 video stack: coded pictures travel in the RFC 7798 layout, as single NAL unit packets,
// aggregation packets (transport 1) or fragmentation units of NAL units longer than the payload
// limit (transport 2); RTP timestamps run at 90 kHz from the wall clock and the marker closes
// each picture. x265 encodes, libde265 decodes. VPS, SPS and PPS go out before the first
// picture and then at most every 10 seconds.
//
// Received fragments are joined into their NAL unit (a fragment whose start was lost is dropped
// with the rest of it), aggregation packets are split, and each NAL unit goes to the decoder;
// the picture is decoded at the marker.
#include "media/VideoRTPStack.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vq {

// Parameter sets longer than this never reach the decoder.
constexpr int H265_PARAMETER_SET_LIMIT = 1024;

class H265RTPStack : public VideoRTPStack {
public:
    H265RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width, int height,
                 int payloadType = 96, int debugLevel = 0, int interfaceIndex = 0);
    ~H265RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "H.265"; }
    void SendFrame(const uint8_t*, int32_t) override {}
    bool AddRedundancy(uint8_t*, int32_t&) override { return false; }
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    // Encodes and sends one picture; always 0 (the packets are already sent).
    int EncodeVideo(const uint8_t* picture, int length, uint8_t* output) override;
    bool OpenEncoder(int width, int height) override;
    bool OpenDecoder() override;

    // Applies a remote fmtp: profile-id (1 to 3, else 1), level-id, tier-flag. False for an
    // empty text.
    bool ProcessSDP(const char* fmtp);
    void SetTransport(int value) { transport = value; }
    int GetTransport() const { return transport; }
    void SetHighTier(bool on) { highTier = on; }
    bool GetHighTier() const { return highTier; }
    int GetProfileId() const { return profileId; }
    int GetLevelId() const { return levelId; }
    int GetPayloadLimit() const { return payloadLimit; }

    // Sends NAL units (without start codes) by the transport; endsPicture puts the marker on
    // the last packet.
    void SendNALUnits(const std::vector<std::pair<const uint8_t*, int>>& nals, bool endsPicture);

private:
    void CloseEncoder();
    void CloseDecoder();
    void SendPacket(const uint8_t* payload, int length, bool marker);
    bool PushNal(const uint8_t* nal, int length);
    bool DecodePicture(uint8_t* picture, int* width, int* height);

    int profileId = 1, levelId = 31;
    bool highTier = false;
    int transport = 2;
    const void* api = nullptr;
    void* parameters = nullptr;
    void* encoder = nullptr;
    void* decoder = nullptr;
    int openedWidth = 0, openedHeight = 0;
    int64_t parameterSetTime = 0;
    int64_t lastPictureTime = 0;
    std::vector<uint8_t> sendBuffer;
    // The NAL unit being joined from fragments (empty when none) and the expected sequence number.
    std::vector<uint8_t> fragment;
    bool pushed = false;
    size_t pushedBytes = 0;
    int expectedSequence = -1;
};

} // namespace vq
