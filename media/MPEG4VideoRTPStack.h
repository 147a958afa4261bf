#pragma once
// MPEG-4 part 2 visual stack (RFC 3016, MP4V-ES): the elementary stream travels in RTP without
// a payload header. Each coded picture (with the configuration headers the encoder puts before
// key pictures) is cut at its start codes and resynchronisation markers into packets of at most
// the payload limit; the marker closes the picture and RTP timestamps run at 90 kHz from the
// wall clock. libavcodec's mpeg4 codec encodes and decodes.
//
// Received payloads of one picture are joined and decoded at the marker (or when the next
// picture's timestamp shows up); a picture that lost a packet is dropped.
#include "media/VideoRTPStack.h"
#include "media/mpegVideoPackets.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class MPEG4VideoRTPStack : public VideoRTPStack {
public:
    MPEG4VideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                       int height, int payloadType = 102, int debugLevel = 0, int interfaceIndex = 0);
    ~MPEG4VideoRTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "MPEG4"; }
    void SendFrame(const uint8_t* encoded, int32_t length) override;
    bool AddRedundancy(uint8_t*, int32_t&) override { return false; }
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    bool OpenDecoder() override;
    void OnRTPCallBack(const uint8_t*, int) override {}

    // The fmtp text of the session description: profile-level-id sets the level (its low four
    // bits) and profile 0; false for an empty text.
    bool ProcessSDP(const std::string& fmtp);

protected:
    void ConfigureEncoder(void* context) override;

private:
    void SendPacket(const uint8_t* data, int length, bool marker);

    int64_t lastPictureTime = 0;
    std::vector<uint8_t> sendBuffer;
    mpegvideo::pictureAssembly assembly;
};

} // namespace vq
