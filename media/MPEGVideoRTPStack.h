#pragma once
// MPEG-1/MPEG-2 video stack (RFC 2250, payload type 32): each coded picture is cut at its start
// codes into packets of at most the payload limit (a slice longer than that in fragments), each
// behind the four-byte MPEG video-specific header: temporal reference counter, sequence header
// present, beginning and end of slice, picture type. The marker closes the picture and RTP
// timestamps run at 90 kHz from the wall clock. libavcodec's mpeg2video (or mpeg1video) codec
// encodes and decodes.
//
// Received payloads (the header skipped, and the MPEG-2 extension header when T says it follows)
// of one picture are joined and decoded at the marker (or when the next picture's timestamp
// shows up); a picture that lost a packet is dropped.
#include "media/VideoRTPStack.h"
#include "media/mpegVideoPackets.h"

#include <cstdint>
#include <vector>

namespace vq {

class MPEGVideoRTPStack : public VideoRTPStack {
public:
    MPEGVideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                      int height, int payloadType = 32, int debugLevel = 0, int interfaceIndex = 0);
    ~MPEGVideoRTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "MPEG"; }
    void SendFrame(const uint8_t* encoded, int32_t length) override;
    bool AddRedundancy(uint8_t*, int32_t&) override { return false; }
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    bool OpenDecoder() override;
    void OnRTPCallBack(const uint8_t*, int) override {}

    // The video-specific header on sent packets (on by default); received packets always carry it.
    void SetRFC2250(bool on) { rfc2250 = on; }
    bool GetRFC2250() const { return rfc2250; }
    // MPEG-1 instead of MPEG-2 video; takes effect at the next activation.
    void SetMPEG1(bool on) { mpeg1 = on; }
    bool GetMPEG1() const { return mpeg1; }

protected:
    void ConfigureEncoder(void* context) override;

private:
    void SendMpegPacket(const uint8_t* data, int length, bool marker, bool sequenceHeader, bool begins, bool ends,
                        int pictureType);

    bool rfc2250 = true;
    bool mpeg1 = false;
    uint8_t temporalReference = 0;
    int64_t lastPictureTime = 0;
    std::vector<uint8_t> sendBuffer;
    mpegvideo::pictureAssembly assembly;
};

} // namespace vq
